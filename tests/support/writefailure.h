#pragma once

#include <csignal>
#include <sys/resource.h>

// Makes every write of this process that would grow a file past a few kilobytes fail, as a
// full disk would (root is not exempt). Restores the previous limit when it goes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        m_active = ::getrlimit(RLIMIT_FSIZE, &m_previous) == 0;
        if (m_active) {
            struct rlimit limit = m_previous;
            limit.rlim_cur = bytes;
            m_active = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
    }
    ~FileSizeLimit()
    {
        if (m_active)
            ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isActive() const { return m_active; }

private:
    struct rlimit m_previous
    {
    };
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};
