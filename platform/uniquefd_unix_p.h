#pragma once

// A descriptor with one owner, closed when that owner goes: for the Unix code that works by
// descriptor (the deletion that proves the name it removes, the quarantine's store). Not a
// portable interface, like filestatus_unix_p.h.
#include "platform/filehandle_unix_p.h"

#include <unistd.h>

namespace Platform::Unix {

class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1)
        : m_fd(fd)
    { }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    FileHandle handle() const { return handleOf(m_fd); }
    bool isValid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

} // namespace Platform::Unix
