// A private temporary folder per test and small file helpers for the cache tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Base fixture that gives each cache test its own folder, created in SetUp and removed with its
// contents in TearDown, so files and modes can be checked without tests meeting each other. The
// static helpers build raw index bytes and recognisable data, and read results back past the cache
// under test.
class CacheFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/devcache-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static void writeFile(const std::string& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Writes each value as its eight in-memory bytes with no separators, so a row of three gives
    // 24 bytes and a row of two gives 16.
    static std::string records(const std::vector<std::vector<uint64_t>>& rows) {
        std::string out;
        for (const auto& row : rows)
            for (uint64_t v : row)
                out.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return out;
    }
    // The step of 7 repeats only after 256 bytes, so data copied from a slightly wrong position
    // does not compare equal.
    static std::string pattern(size_t length, char seed) {
        std::string s(length, '\0');
        for (size_t i = 0; i < length; ++i)
            s[i] = static_cast<char>(seed + i * 7);
        return s;
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    std::string dir;
};
