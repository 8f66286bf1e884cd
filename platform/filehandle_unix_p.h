#pragma once

// The descriptor behind a FileHandle, for the Unix code that works by descriptor. Not a
// portable interface, like filestatus_unix_p.h.
#include "platform/filehandle.h"

namespace Platform::Unix {

class FileHandleAccess
{
public:
    static FileHandle wrap(int fd) { return FileHandle(fd < 0 ? -1 : fd); }
    static int descriptor(FileHandle handle) { return int(handle.m_native); }
};

inline FileHandle handleOf(int fd)
{
    return FileHandleAccess::wrap(fd);
}

inline int descriptorOf(FileHandle handle)
{
    return FileHandleAccess::descriptor(handle);
}

} // namespace Platform::Unix
