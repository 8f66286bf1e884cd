#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// MD5 of a file's whole content as 32 lowercase hexadecimal characters, read in bounded
// chunks so memory stays flat whatever the file's size.
namespace FileDigest {

struct Result
{
    bool ok = false;          // false: not a regular file, could not be opened or read, or too large
    QString hex;              // 32 lowercase hexadecimal characters when ok
    qint64 size = 0;          // bytes digested
    bool tooLarge = false;    // a regular file refused by the size limit, without being read
    unsigned char md5[16] = {};
};

// Opens only regular files: a pipe, socket or device is refused without being read (and a
// pipe is opened without waiting for a writer), so it can never block.
// sizeLimit >= 0 refuses a file of that many bytes or more before reading it.
Result ofFile(const QString &path, qint64 sizeLimit = -1);
// The same for a path in the file system's own encoding (names that are not valid in the
// locale's encoding are still reached).
Result ofNativePath(const QByteArray &path, qint64 sizeLimit = -1);
// Digests from the descriptor's current position to its end; the descriptor stays open.
Result ofDescriptor(int fd);

// MD5 of bytes in memory, same form.
QString ofBytes(const QByteArray &bytes);

// The 16 bytes of an MD5 in the same form.
QString toHex(const unsigned char *md5);

} // namespace FileDigest
