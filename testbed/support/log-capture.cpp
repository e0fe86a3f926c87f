#include "testbed/support/log-capture.h"

#include "testbed/support/wait.h"

namespace testbed {

LogCapture::LogCapture(const std::string &levels, const std::string &name, int rotateCount)
    : dir_("log-capture"), name_(name)
{
    if (!dir_.ok()) {
        return;
    }
    path_ = dir_.file("log.txt");
    const std::string levelFile = levels.empty() ? std::string() : dir_.write("levels", levels);
    ok_ = Logger::Initialize(Logger::TYPE_FILE, path_, levelFile, "", rotateCount, Logger::SCOPE_THREAD, name_) == 0;
}

LogCapture::~LogCapture()
{
    if (ok_) {
        Logger::Destroy(name_);
    }
}

std::string LogCapture::text() const
{
    return readFile(path_);
}

size_t LogCapture::count(const std::string &needle) const
{
    const std::string all = text();
    size_t n = 0;
    for (size_t pos = all.find(needle); !needle.empty() && pos != std::string::npos;
         pos = all.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

bool LogCapture::waitFor(const std::string &needle, std::chrono::milliseconds limit) const
{
    return waitUntil([&] { return text().find(needle) != std::string::npos; }, limit);
}

}  // namespace testbed
