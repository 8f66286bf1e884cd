#pragma once

#include <QtGlobal>

// An open file as the code above the platform layer hands it on: to be read, asked for its
// status, or used as the folder in which a name is looked up, but never opened or closed
// through it. Whoever opened the file owns it and keeps it open while the handle is in use.
// What the system calls the open file stays with the platform layer's faces (for Unix,
// filehandle_unix_p.h): a portable header names no descriptor.
namespace Platform {

namespace Unix {
class FileHandleAccess;
}

class FileHandle
{
public:
    FileHandle() = default;

    bool isValid() const { return m_native >= 0; }
    bool operator==(const FileHandle &o) const { return m_native == o.m_native; }
    bool operator!=(const FileHandle &o) const { return !(*this == o); }

private:
    friend class Unix::FileHandleAccess;
    explicit FileHandle(qintptr native)
        : m_native(native)
    { }

    qintptr m_native = -1; // opaque here: wide enough for any system's handle
};

} // namespace Platform
