// A private temporary folder for one test, removed with everything in it when
// the object ends (std::filesystem, no shell); and an environment variable
// set for the life of an object.
#pragma once

#include <optional>
#include <string>

namespace testbed {

class TempRoot {
public:
    // Makes "/tmp/<prefix>-XXXXXX"; ok() is false when that failed. Keep the
    // prefix short where the folder holds a Unix socket (103 characters).
    explicit TempRoot(const std::string& prefix = "tarv-test");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    // path() + "/" + relative.
    std::string file(const std::string& relative) const;
    // Writes `text` to file(relative), making its folders; returns the path.
    std::string write(const std::string& relative, const std::string& text) const;
    // Removes the folder now rather than at the end; true when it is gone.
    bool remove();

private:
    std::string m_path;
};

// Text of a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Sets (or with std::nullopt unsets) one environment variable and restores its
// former value, or its absence, when the object ends.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace testbed
