#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "platform/filehandle.h"
#include "platform/status.h"

class QFileDevice;

// What the file system says of one file at one moment: which file it is and when it last
// changed. The one reading of a file's identity and times for the code above the platform
// layer (the derived index's binding, the verdict memory's key, the walk's folders, the
// deletion's proof that a name still leads to the recorded threat).
namespace Platform {

// Which file a name or an open file leads to. Two equal ids are one file while it exists (a
// hard link is the same file); a file made after another was deleted may get its numbers.
struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;

    bool operator==(const FileId &o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

enum class FileType { Regular, Folder, Link, Other };

// Not ok when the file could not be asked (error says why, errorCode is the system's
// number: ENOENT for a name that leads nowhere).
struct FileStatus : Status
{
    int errorCode = 0;
    FileType type = FileType::Other;
    FileId id;
    qint64 size = 0;
    qint64 modifiedNs = 0; // the content's last change, in ns since the epoch
    qint64 changedNs = 0; // the last change of the content or the status (mode, owner, links)
    quint32 mode = 0; // the permission bits (07777)
    quint32 owner = 0; // the owning user's number
    quint32 group = 0; // the owning group's number

    bool isRegular() const { return ok && type == FileType::Regular; }
    bool isFolder() const { return ok && type == FileType::Folder; }
    bool isLink() const { return ok && type == FileType::Link; }
};

// The same file with the same content stamp: size and both times to the nanosecond. A write
// moves the change time even when it keeps the size and sets the content time back.
bool sameStamp(const FileStatus &a, const FileStatus &b);

enum class Links { Follow, NoFollow };

// The file a path names; with NoFollow a symbolic link is described itself.
FileStatus statusOf(const QString &path, Links links = Links::Follow);
// The same by the name's bytes (see nativename.h), for names that are not UTF-8.
FileStatus statusOfNative(const QByteArray &nativePath, Links links = Links::Follow);
// The file an open file device holds: the very file it reads or writes, wherever its name
// leads now. Not ok for a device that is not open on a file.
FileStatus statusOf(const QFileDevice &file);
// The file an open handle holds. Not ok for a handle that is not valid.
FileStatus statusOf(FileHandle file);
// The file a name in an open folder leads to (the name's bytes, see nativename.h): the
// folder stays the one that was opened, wherever its path leads now.
FileStatus statusIn(FileHandle folder, const QByteArray &name, Links links = Links::NoFollow);

} // namespace Platform
