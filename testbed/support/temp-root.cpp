/*
 * Makes a uniquely named folder under /tmp that is deleted with its object, and changes an
 * environment variable for the life of another. If the folder cannot be made, m_path stays empty,
 * which ok() reports and which keeps remove() from deleting anything. Nested ScopedEnv objects on
 * one name must end in reverse order, since each puts back what it found.
 */
#include "testbed/support/temp-root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testbed {

TempRoot::TempRoot(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs this writable buffer.
    if (mkdtemp(tmpl.data()) != nullptr) {
        m_path = tmpl;
    }
}

TempRoot::~TempRoot() {
    remove();  // a test that failed half-way may have left anything here
}

bool TempRoot::remove() {
    std::error_code ec;
    if (!m_path.empty()) {
        std::filesystem::remove_all(m_path, ec);
    }
    // ec is tested first because exists() overwrites it.
    return !ec && !std::filesystem::exists(m_path, ec);
}

std::string TempRoot::file(const std::string& relative) const { return m_path + "/" + relative; }

std::string TempRoot::write(const std::string& relative, const std::string& text) const {
    const std::string path = file(relative);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    // Copied before the change below, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(m_name.c_str())) {
        m_old = old;
    }
    if (value) {
        setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

}  // namespace testbed
