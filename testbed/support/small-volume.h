// A real, nearly empty file system of a few pages on which a test can run out
// of room: a tmpfs of `bytes` mounted in the private mount namespace of a
// helper child process, so that nothing outside the test ever sees it and it
// goes away with the child. This process reaches its files through the
// child's root ("/proc/<pid>/root/..."). Where this host lets no such
// namespace be made (a non-root user without user namespaces, or a
// container without mount rights), ok() is false and why() says so: the
// test skips.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "testbed/support/temp-root.h"

namespace testbed {

class SmallVolume {
public:
    explicit SmallVolume(size_t bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool ok() const { return m_child > 0; }
    const std::string& why() const { return m_why; }
    // The path under which this process opens `name` on the volume.
    std::string file(const std::string& name) const;

private:
    TempRoot m_mountPoint{"small-volume"};
    pid_t m_child = -1;
    int m_hold = -1;  // closing it lets the child end
    std::string m_why;
};

}  // namespace testbed
