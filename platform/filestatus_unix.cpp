/*
 * Turns what the kernel reports of a file into a FileStatus. The public functions reject unusable
 * input with an errno value of their own, then go through one of two calls: fstat for an open
 * descriptor, fstatat for a name. Both fill the result in statusFrom, so statuses of one file
 * compare equal field by field however it was reached.
 */
#include "filestatus.h"
#include "filehandle_unix_p.h"
#include "filestatus_unix_p.h"

#include <QFile>
#include <QFileDevice>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

namespace {

// 2 s and 5 ns give 2000000005.
qint64 nanoseconds(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000000000LL + qint64(t.tv_nsec);
}

// The number comes in by value, so errno is read before any call made here can change it.
FileStatus failure(int error)
{
    FileStatus status;
    status.errorCode = error;
    status.error = QString::fromLocal8Bit(std::strerror(error));
    return status;
}

} // namespace

bool sameStamp(const FileStatus &a, const FileStatus &b)
{
    // A failed status matches nothing, not even itself.
    return a.ok && b.ok && a.id == b.id && a.size == b.size && a.modifiedNs == b.modifiedNs
        && a.changedNs == b.changedNs;
}

FileStatus statusOf(const QString &path, Links links)
{
    return statusOfNative(QFile::encodeName(path), links);
}

FileStatus statusOfNative(const QByteArray &nativePath, Links links)
{
    if (nativePath.isEmpty())
        return failure(ENOENT);
    // AT_FDCWD makes a relative path start at the working directory.
    return Unix::statusAt(AT_FDCWD, nativePath.constData(), links);
}

FileStatus statusOf(const QFileDevice &file)
{
    if (!file.isOpen() || file.handle() < 0)
        return failure(EBADF);
    return Unix::statusOfDescriptor(file.handle());
}

FileStatus statusOf(FileHandle file)
{
    if (!file.isValid())
        return failure(EBADF);
    return Unix::statusOfDescriptor(Unix::descriptorOf(file));
}

FileStatus statusIn(FileHandle folder, const QByteArray &name, Links links)
{
    if (!folder.isValid())
        return failure(EBADF);
    // The system call stops at the first zero byte, so a name of "a", a zero byte and "b" would
    // otherwise be looked up as "a".
    if (name.isEmpty() || name.contains('\0'))
        return failure(ENOENT);
    return Unix::statusAt(Unix::descriptorOf(folder), name.constData(), links);
}

namespace Unix {

FileStatus statusFrom(const struct stat &st)
{
    FileStatus status;
    status.ok = true;
    status.type = S_ISREG(st.st_mode) ? FileType::Regular
        : S_ISDIR(st.st_mode)         ? FileType::Folder
        : S_ISLNK(st.st_mode)         ? FileType::Link
                                      : FileType::Other;
    status.id = {quint64(st.st_dev), quint64(st.st_ino)};
    status.size = qint64(st.st_size);
    status.modifiedNs = nanoseconds(st.st_mtim);
    status.changedNs = nanoseconds(st.st_ctim);
    // Drops the file type bits: 0100644 becomes 0644.
    status.mode = quint32(st.st_mode & 07777);
    status.owner = quint32(st.st_uid);
    status.group = quint32(st.st_gid);
    return status;
}

FileStatus statusOfDescriptor(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return failure(errno);
    return statusFrom(st);
}

FileStatus statusAt(int dirFd, const char *name, Links links)
{
    struct stat st;
    if (::fstatat(dirFd, name, &st, links == Links::NoFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return failure(errno);
    return statusFrom(st);
}

} // namespace Unix

} // namespace Platform
