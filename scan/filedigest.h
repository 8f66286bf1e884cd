#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

#include "platform/filehandle.h"
#include "platform/filestatus.h"
#include "platform/status.h"

// MD5 of a file's content as 32 lowercase hexadecimal characters, read in bounded chunks so
// memory stays flat whatever the file's size.
//
// A digest reads at most the size the open file reported when it was opened: a file
// that grows while it is read is judged as it was, and one whose size says nothing about
// its content (a sparse file is still read, but only to its size; a kernel object is never
// read) cannot keep a reader busy without end.
namespace FileDigest {

constexpr int kHeadBytes = 512;
// Where file systems of optical discs mark their first volume descriptor ("CD001").
constexpr qint64 kVolumeMarkOffset = 32769;
constexpr int kVolumeMarkBytes = 5;

// Not ok: not a regular file, could not be opened or read, or too large; error says which in
// plain words, the fields below let a caller tell them apart.
struct Result : Platform::Status
{
    QString hex; // 32 lowercase hexadecimal characters when ok
    qint64 size = 0; // bytes digested (or, when tooLarge, the file's size)
    bool tooLarge = false; // a regular file refused by the size limit, without being read
    bool notRegular = false; // a pipe, socket, device, folder, or a file of a kernel file system
    bool unread = false; // ok, but left unread when asked (Opened): no digest, size is the file's
    int errorNumber = 0; // the errno of a failed open or read
    unsigned char md5[16] = {};
};

// The first bytes of a content and those at kVolumeMarkOffset, as far as it reaches: what
// tells an archive from another file without a second read. Kept apart from Result, which
// a scan moves around for every file.
struct Head
{
    unsigned char bytes[kHeadBytes];
    int length = 0;
    unsigned char volumeMark[kVolumeMarkBytes];
    int volumeMarkLength = 0;
};

// Called between reads, at most every kPauseIntervalMs, while a large file is digested (a
// window keeps answering).
using Pause = std::function<void()>;
constexpr qint64 kPauseIntervalMs = 50;

// Opens only regular files: a pipe, socket or device is refused without being read (and a
// pipe is opened without waiting for a writer), so it can never block. Nor is a file of a
// kernel file system (/proc, /sys, ...) read, reached through a link or not: its size tells
// nothing about what a read returns.
// sizeLimit >= 0 refuses a file of that many bytes or more before reading it.
Result ofFile(const QString &path, qint64 sizeLimit = -1, const Pause &pause = Pause());
// Told of the opened regular file, below the size limit, and its status as the open file
// reports it, before any of it is read; false leaves it unread. What it is told describes the
// content then read. The handle is the digest's: valid during the call only.
using Opened = std::function<bool(Platform::FileHandle file, const Platform::FileStatus &)>;
// Told of a whole digest made (ok and read), with the file still open, the size it had when
// opened and its head; it may read the file again (without moving the position).
using Digested = std::function<void(Platform::FileHandle file, qint64 size, const Result &, const Head &)>;

// The same for a path in the file system's own encoding (names that are not valid in the
// locale's encoding are still reached), of any length.
Result ofNativePath(const QByteArray &path, qint64 sizeLimit = -1, const Pause &pause = Pause(),
                    const Opened &opened = Opened(), const Digested &digested = Digested());
// Digests an open file from its current position to the end it reports now, under the same
// rules; the file stays open. Not ok for a handle that is not valid.
Result ofOpenFile(Platform::FileHandle file);

// MD5 of bytes in memory, same form.
QString ofBytes(const QByteArray &bytes);

// The 16 bytes of an MD5 in the same form.
QString toHex(const unsigned char *md5);
// The same 32 characters into out, without a string: for writers of millions of rows.
void toHex(const unsigned char *md5, char *out);

} // namespace FileDigest
