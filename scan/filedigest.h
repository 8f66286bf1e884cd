#pragma once

#include <QString>
#include <QtGlobal>

// MD5 of a file's whole content as 32 lowercase hexadecimal characters, read in bounded
// chunks so memory stays flat whatever the file's size.
namespace FileDigest {

struct Result
{
    bool ok = false;     // false: not a regular file, or it could not be opened or read
    QString hex;         // 32 lowercase hexadecimal characters when ok
    qint64 size = 0;     // bytes digested
};

// Opens only regular files (a pipe, socket or device is refused without being opened for
// reading, so it can never block).
Result ofFile(const QString &path);
// Digests from the descriptor's current position to its end; the descriptor stays open.
Result ofDescriptor(int fd);

} // namespace FileDigest
