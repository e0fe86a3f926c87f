// The cache-backed device: created from the template in a folder of its own,
// written and read through its caches, closed, and resumed with the same answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "recovery-service/kext/cache/interval-cache.h"
#include "recovery-service/kext/cache/lru-cache.h"
#include "recovery-service/kext/cache/small-write-cache.h"
#include "recovery-service/kext/device.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
// The largest offset used below is 60 MiB, so every range the tests touch lies inside the disk.
constexpr uint64_t kDiskSize = 64 * MiB;

// A file that cannot be opened gives an empty string, so callers that need the content check its
// size or search it for text.
std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so a shorter replacement leaves no tail of the old file. The stream closes on
// return, and the bytes are in the file before the caller goes on.
void writeFile(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Byte i is seed + i * 13, cut to eight bits, so neighbouring bytes differ and the sequence
// repeats every 256 bytes. Different seeds give different bytes at the same index, which lets a
// test tell whose data it read back.
std::string pattern(size_t length, char seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>(seed + i * 13);
    return s;
}

class CacheBackedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the name must be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/cache-device-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        // Set before the daemon folder's path is asked for, because the template is written below
        // to whatever path comes back.
        setenv(Paths::ROOT_ENV, root.c_str(), 1);
        const std::string resources = Paths::getInstance().getDaemonFolderPath();
        std::filesystem::create_directories(resources);
        const char* source = getenv("TARV_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        templateBytes = readFile(std::string(source) + "/recovery-service/kext/resources/gpt_header");
        // This also stops the test when the template is missing, since readFile then returns an
        // empty string.
        ASSERT_EQ(templateBytes.size(), 4096u);
        writeFile(resources + "/gpt_header", templateBytes);
        // Only the name is chosen here. The device has to create the folder itself, and the
        // symlink test needs the path to be free.
        folder = root + "/cache/device1";
        log = root + "/device.log";
        // The temporary stream closes at the end of this statement, so the levels file is complete
        // before the logger is given its path.
        std::ofstream(root + "/levels") << "default_component=7\n";
        ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, root + "/levels"), 0);
    }
    void TearDown() override {
        unsetenv(Paths::ROOT_ENV);
        std::filesystem::remove_all(root);
    }

    // A new device with the caches of a first start, or -1.
    int createDevice(KextDevice& device) {
        // The folder and image come first, then the caches. A failure in the first step is
        // returned without trying the second.
        if (device.initialize(folder, kDiskSize) != 0) return -1;
        return device.initializeCache(kDiskSize, "14.4", MAC_14_128G_INTERVALS);
    }

    // Reads (offset, length) through the device; the answer's bytes or "" when no cache held it.
    static std::string readThrough(KextDevice& device, uint64_t offset, uint64_t length, int& rc) {
        std::vector<char> buffer(length);
        uint64_t got = 0;
        // The return code goes out separately because an empty string alone does not tell a miss
        // (0) from an error. Only 1 means that a cache answered, and then just the reported number
        // of bytes is kept.
        rc = device.readContent(offset, length, length, got, buffer.data());
        return rc == 1 ? std::string(buffer.data(), got) : std::string();
    }

    std::string root, folder, log, templateBytes;
};

TEST_F(CacheBackedDeviceTest, CreatesAPrivateFolderWithAnImageOfTheDiskSize) {
    KextDevice device;
    ASSERT_EQ(device.initialize(folder, kDiskSize), 0);
    EXPECT_FALSE(device.isCacheless());
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask keeps the nine permission bits: the folder is open to its owner alone, and the
    // image below has no execute bit either.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder + "/image").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kDiskSize);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so the product is
    // the space really allocated. It stays under 64 MiB only if the image has holes.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kDiskSize);  // sparse
    EXPECT_EQ(device.deinitialize(), 0);
}

TEST_F(CacheBackedDeviceTest, ATemplateWithAnotherDigestIsRefused) {
    std::string changed = templateBytes;
    // Flipping one bit keeps the length at 4096 bytes, so the digest is what gives the change
    // away.
    changed[100] ^= 1;
    writeFile(Paths::getInstance().getDaemonFolderPath() + "/gpt_header", changed);
    KextDevice device;
    ASSERT_EQ(device.initialize(folder, kDiskSize), 0);
    EXPECT_EQ(device.initializeCache(kDiskSize, "14.4", MAC_14_128G_INTERVALS), -1);
    // A refused template leaves no cache behind, not even a partly built one, and the device can
    // still be deinitialized.
    EXPECT_TRUE(device.caches().empty());
    EXPECT_EQ(device.deinitialize(), 0);
    EXPECT_NE(readFile(log).find("template file md5 not correct '"), std::string::npos);
    // The log reports the mismatch but must not contain the expected digest.
    EXPECT_EQ(readFile(log).find(KextDevice::kTemplateMD5), std::string::npos);
}

TEST_F(CacheBackedDeviceTest, WrittenReadClosedAndResumedWithTheSameAnswers) {
    const std::string small = pattern(4096, 's');
    const std::string big = pattern(64 * 1024, 'b');
    struct Probe {
        uint64_t offset, length;
    };
    const Probe probes[] = {
        {0, 512},                // template, in the interval cache
        {8192, 4096},            // small write inside the first 10 MiB: the interval cache answers
        {20 * MiB, 4096},        // small write beyond: the small-write cache answers
        {20 * MiB + 1024, 100},  // inside it
        {30 * MiB, 4096},        // large write beyond: nothing holds it
        {11 * MiB, 512},         // never written
    };
    // Return code and bytes of each probe, in probe order. They outlive the first device, so the
    // resumed one can be compared with them.
    std::vector<std::pair<int, std::string>> first;
    {
        KextDevice device;
        ASSERT_EQ(createDevice(device), 0);
        ASSERT_EQ(device.caches().size(), 2u);
        ASSERT_NE(device.intervalCache(), nullptr);
        ASSERT_NE(device.smallWriteCache(), nullptr);
        // 0x40000000 is 1073741824 bytes, or 1 GiB, the same number the dump prints as the limit
        // further down.
        EXPECT_EQ(device.smallWriteCache()->getMaxUsage(), 0x40000000u);
        EXPECT_TRUE(std::filesystem::is_directory(folder + "/lru_data_folder"));
        ASSERT_EQ(device.writeContent(1, 8192, small.size(), const_cast<char*>(small.data())), 0);
        ASSERT_EQ(device.writeContent(2, 20 * MiB, small.size(), const_cast<char*>(small.data())), 0);
        // At 64 KiB this write is not kept by the small-write cache, and 30 MiB lies beyond the
        // interval cache's 10 MiB, so the probe there must miss.
        ASSERT_EQ(device.writeContent(3, 30 * MiB, big.size(), const_cast<char*>(big.data())), 0);
        for (const auto& p : probes) {
            int rc = 0;
            std::string bytes = readThrough(device, p.offset, p.length, rc);
            first.emplace_back(rc, bytes);
        }
        EXPECT_EQ(first[0].first, 1);
        EXPECT_EQ(first[0].second, templateBytes.substr(0, 512));
        EXPECT_EQ(first[1].second, small);
        EXPECT_EQ(first[2].second, small);
        // The probe starts 1024 bytes into the 4096-byte write, so a cached range must also answer
        // a read of a part of it.
        EXPECT_EQ(first[3].second, small.substr(1024, 100));
        EXPECT_EQ(first[4].first, 0);
        EXPECT_EQ(first[5].first, 0);
        // Each of the six probes is one counted read. The first four hit and the last two miss,
        // which gives 4 of 6.
        EXPECT_EQ(device.stat().total_count, 6);
        EXPECT_EQ(device.stat().hit_count, 4);
        device.cacheStatDump();
        EXPECT_EQ(device.deinitialize(), 0);
        EXPECT_TRUE(device.caches().empty());
    }
    const std::string text = readFile(log);
    EXPECT_NE(text.find("Overall stat:\t(total_count, total_length): (6, "), std::string::npos);
    // The interval runs from 0 for 10485760 bytes, which is 10 * 1024 * 1024, the first 10 MiB
    // named in the probe table.
    EXPECT_NE(text.find("*******************IntervalCache\n0\t10485760\t0\n-write_stat:"), std::string::npos);
    // Three writes were made but two records are listed, in line with the 64 KiB write being left
    // out.
    EXPECT_NE(text.find("*******************SmallWriteCache\nLimit: 1073741824\nrecord count: 2\n-"),
              std::string::npos);

    // A second object on the same folder, made after the first was deinitialized and destroyed, so
    // its answers can come only from what was left on disk.
    KextDevice resumed;
    ASSERT_EQ(resumed.initializeCbt(folder, kDiskSize), 0);
    ASSERT_EQ(resumed.caches().size(), 2u);
    EXPECT_EQ(resumed.lruCache(), nullptr);  // its index was never written
    for (size_t i = 0; i < std::size(probes); ++i) {
        SCOPED_TRACE(i);
        int rc = 0;
        // Misses are compared too: a range no cache held before must still return 0 and not stale
        // or invented bytes.
        EXPECT_EQ(readThrough(resumed, probes[i].offset, probes[i].length, rc), first[i].second);
        EXPECT_EQ(rc, first[i].first);
    }
    EXPECT_EQ(resumed.deinitialize(), 0);
}

TEST_F(CacheBackedDeviceTest, ResumesEveryCacheWhoseFilesExist) {
    {
        KextDevice device;
        ASSERT_EQ(createDevice(device), 0);
        ASSERT_EQ(device.deinitialize(), 0);
    }
    // Dynamic interval and LRU caches as another start would have left them.
    {
        // Built directly on the device's folder with the file names it looks for on resume. The
        // inner scope ends both caches before the device opens the same files.
        IntervalCache dynamic(folder + "/dynamic_interval_index", folder + "/dynamic_interval_data");
        dynamic.setIntervals({{40 * MiB, 8192}});
        ASSERT_EQ(dynamic.initDataFile(), 0);
        ASSERT_EQ(dynamic.flushIndexFile(), 0);
        LRUCache lru(folder + "/lru_index", folder + "/lru_data_folder");
        const std::string piece = pattern(4096, 'L');
        ASSERT_EQ(lru.update(0, 50 * MiB, piece.size(), piece.data()), 0);
        ASSERT_EQ(lru.flushIndexFile(), 0);
    }
    KextDevice device;
    ASSERT_EQ(device.initializeCbt(folder, kDiskSize), 0);
    // The interval and small-write caches from the first start, plus the two added above. The
    // checks below fix the places of those two, second and last.
    ASSERT_EQ(device.caches().size(), 4u);
    EXPECT_EQ(device.caches()[1], static_cast<MacCache*>(device.dynamicIntervalCache()));
    EXPECT_EQ(device.caches()[3], static_cast<MacCache*>(device.lruCache()));
    EXPECT_EQ(device.lruCache()->getMaxUsage(), 0x40000000u);
    int rc = 0;
    // Nothing was written to the device at 50 MiB, so these bytes come from the piece stored by
    // the earlier LRU cache object.
    EXPECT_EQ(readThrough(device, 50 * MiB, 4096, rc), pattern(4096, 'L'));
    EXPECT_EQ(rc, 1);
    // Updates reach the LRU cache; a write then refreshes the slot.
    const std::string fetched = pattern(4096, 'F');
    ASSERT_EQ(device.updateContent(0, 60 * MiB, fetched.size(), const_cast<char*>(fetched.data())), 0);
    EXPECT_EQ(readThrough(device, 60 * MiB, 4096, rc), fetched);
    const std::string w = pattern(100, 'W');
    // The write covers the first 100 bytes of the 4096 just fetched. The read that follows must
    // return the new bytes, not the older fetched ones.
    ASSERT_EQ(device.writeContent(9, 60 * MiB, w.size(), const_cast<char*>(w.data())), 0);
    EXPECT_EQ(readThrough(device, 60 * MiB, 100, rc), w);
    EXPECT_EQ(device.deinitialize(), 0);
}

// A torn LRU index: its slot files are removed, so the cache keeps no slot
// whose file is gone (a read of it would fail instead of missing).
TEST_F(CacheBackedDeviceTest, ATornLruIndexOnResumeStartsTheLruCacheEmpty) {
    {
        KextDevice device;
        ASSERT_EQ(createDevice(device), 0);
        ASSERT_EQ(device.deinitialize(), 0);
        LRUCache lru(folder + "/lru_index", folder + "/lru_data_folder");
        const std::string piece = pattern(4096, 'L');
        ASSERT_EQ(lru.update(0, 50 * MiB, piece.size(), piece.data()), 0);
        ASSERT_EQ(lru.flushIndexFile(), 0);
    }
    // Eight extra bytes after a valid index stand for a torn record. The whole index is then given
    // up, including the good entry before them.
    writeFile(folder + "/lru_index", readFile(folder + "/lru_index") + std::string(8, '\1'));
    KextDevice device;
    ASSERT_EQ(device.initializeCbt(folder, kDiskSize), 0);
    ASSERT_NE(device.lruCache(), nullptr);
    EXPECT_TRUE(device.lruCache()->slots().empty());
    EXPECT_EQ(device.lruCache()->stat().usage, 0);
    // The slot file is named by offset and length: 50 MiB is 50 * 1048576 = 52428800, followed by
    // the 4096 bytes of the piece.
    EXPECT_FALSE(std::filesystem::exists(folder + "/lru_data_folder/52428800_4096"));
    int rc = -1;
    readThrough(device, 50 * MiB, 4096, rc);
    // The result must be a plain miss, 0, as for a range that was never cached.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(device.deinitialize(), 0);
}

TEST_F(CacheBackedDeviceTest, ACorruptIndexOnResumeStartsThatCacheEmpty) {
    const std::string small = pattern(512, 'c');
    {
        KextDevice device;
        ASSERT_EQ(createDevice(device), 0);
        ASSERT_EQ(device.writeContent(0, 20 * MiB, small.size(), const_cast<char*>(small.data())), 0);
        ASSERT_EQ(device.deinitialize(), 0);
    }
    struct {
        const char* name;
        const char* file;
        // The first case is 30 bytes of filler. The second is two identical 16-byte halves, so the
        // ranges they describe coincide.
        std::string bytes;
    } cases[] = {
        {"interval index cut short", "interval_index", std::string(30, '\7')},
        {"small-write index overlapping", "small_write_index", std::string(16, '\0') + std::string(16, '\0')},
    };
    // The cases share one folder and run in order, each overwriting one index before a fresh
    // device resumes from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(folder + "/" + c.file, c.bytes);
        KextDevice device;
        ASSERT_EQ(device.initializeCbt(folder, kDiskSize), 0);
        ASSERT_EQ(device.caches().size(), 2u);
        int rc = 0;
        if (std::string(c.file) == "interval_index") {
            EXPECT_TRUE(device.intervalCache()->intervals().empty());
            // Offset 0 lies in the interval cache's range and no small write was made there, so
            // only the emptied cache could have answered.
            readThrough(device, 0, 512, rc);
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_TRUE(device.smallWriteCache()->getIntervals().empty());
            // The disk size is still right although the index was rejected.
            EXPECT_EQ(device.smallWriteCache()->getDiskSize(), kDiskSize);
            // 20 MiB was written before and would hit with an intact index. It is beyond the first
            // 10 MiB, so the interval cache cannot hide the loss.
            readThrough(device, 20 * MiB, 512, rc);
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(device.deinitialize(), 0);
    }
    EXPECT_NE(readFile(log).find("openIndexFile inteval cache failed"), std::string::npos);
    EXPECT_NE(readFile(log).find("openIndexFile small cache failed"), std::string::npos);
}

TEST_F(CacheBackedDeviceTest, ImageReadsWritesAndTheCheckAgainstIt) {
    KextDevice device;
    ASSERT_EQ(createDevice(device), 0);
    // The image holds the template and the written bytes: the caches agree with it.
    std::string head = templateBytes;
    // The template bytes go into the image as well, because the interval cache holds them and the
    // check compares the two.
    device.writeImage(0, head.size(), head.data());
    const std::string small = pattern(4096, 'k');
    ASSERT_EQ(device.writeContent(0, 4 * MiB, small.size(), const_cast<char*>(small.data())), 0);
    device.writeImage(4 * MiB, small.size(), const_cast<char*>(small.data()));
    std::vector<char> back(4096);
    device.readImage(4 * MiB, back.size(), back.data());
    EXPECT_EQ(std::string(back.data(), back.size()), small);
    EXPECT_EQ(device.checkCache(), 0);
    // A cached byte that the image does not have is found.
    const char other = 'X';
    // Byte 7 of the pattern is 107 + 7 * 13 = 198, while 'X' is 88, so this single byte differs
    // and is enough to make the check fail.
    device.writeImage(4 * MiB + 7, 1, const_cast<char*>(&other));
    EXPECT_EQ(device.checkCache(), -1);
    EXPECT_EQ(device.deinitialize(), 0);
}

TEST_F(CacheBackedDeviceTest, AFolderThatIsASymlinkIsRefused) {
    std::filesystem::create_directories(root + "/elsewhere");
    // Only the parent is made, so that the link itself can take the folder's name.
    std::filesystem::create_directories(root + "/cache");
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), folder.c_str()), 0);
    KextDevice device;
    EXPECT_EQ(device.initialize(folder, kDiskSize), -1);
    // The refusal must come before anything is created through the link; an image in the target
    // would mean it was followed.
    EXPECT_FALSE(std::filesystem::exists(root + "/elsewhere/image"));
    // Deinitializing succeeds even though initialize failed.
    EXPECT_EQ(device.deinitialize(), 0);
}

}  // namespace
