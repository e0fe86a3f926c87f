/*
 * Registers a logger that writes to a file in a temporary folder and answers questions about the
 * log by reading that file again on each call. The destructor destroys the logger only if the
 * constructor registered it, and the folder, being a member, goes after that.
 */
#include "testbed/support/log-capture.h"

#include "testbed/support/wait.h"

namespace testbed {

LogCapture::LogCapture(const std::string& levels, const std::string& name, int rotateCount)
    : m_dir("log-capture"), m_name(name) {
    if (!m_dir.ok()) {
        return;
    }
    m_path = m_dir.file("log.txt");
    const std::string levelFile = levels.empty() ? std::string() : m_dir.write("levels", levels);
    m_ok = Logger::Initialize(Logger::TYPE_FILE, m_path, levelFile, "", rotateCount, Logger::SCOPE_THREAD, m_name) == 0;
}

LogCapture::~LogCapture() {
    if (m_ok) {
        Logger::Destroy(m_name);
    }
}

std::string LogCapture::text() const { return readFile(m_path); }

size_t LogCapture::count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    // Matches do not overlap: "aa" counts once in "aaa". An empty needle counts 0; find would
    // match it at the same place forever.
    for (size_t pos = all.find(needle); !needle.empty() && pos != std::string::npos;
         pos = all.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return text().find(needle) != std::string::npos; }, limit);
}

}  // namespace testbed
