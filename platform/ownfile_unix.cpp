/*
 * Opens a file first and judges it afterwards, by what the open descriptor reports. openOwnFile
 * checks type and size with fstat on that descriptor, so swapping the path in between cannot
 * change which file was judged. readOwnFile builds on it and counts the bytes again as they
 * arrive. Failures after the open close the descriptor before returning through fail(); only a
 * successful openOwnFile hands it on.
 */
#include "ownfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("something else");
}

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

bool openOwnFile(const QString &path, int *fdOut, qint64 *size, QString *error, OwnFileLinks links, qint64 maxBytes,
                 bool *missing)
{
    *fdOut = -1;
    *size = 0;
    if (missing)
        *missing = false;
    const QByteArray native = QFile::encodeName(path);
    // The type is known only after the open, so the open itself must not wait: O_NONBLOCK makes it
    // return at once on a pipe without a writer. O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_NOFOLLOW covers only the last part of the path; links among its parent folders are still
    // followed.
    if (links == OwnFileLinks::Refuse)
        flags |= O_NOFOLLOW;
    int fd;
    do
        fd = ::open(native.constData(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int openError = errno;
        // ENOENT also means a missing parent folder or, when links are followed, a link whose
        // target is gone.
        if (missing && openError == ENOENT)
            *missing = true;
        if (openError == ELOOP && links == OwnFileLinks::Refuse)
            return fail(error, QStringLiteral("it is a symbolic link, not a regular file"));
        return fail(error, QString::fromLocal8Bit(std::strerror(openError)));
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        const int statError = errno;
        ::close(fd);
        return fail(error, QString::fromLocal8Bit(std::strerror(statError)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(error, QStringLiteral("it is %1, not a regular file").arg(kindOf(st.st_mode)));
    }
    // The bound is inclusive: with maxBytes 10, a file of 10 bytes passes and one of 11 is
    // refused.
    if (maxBytes >= 0 && st.st_size > maxBytes) {
        ::close(fd);
        return fail(error, QStringLiteral("it is larger than %1 bytes").arg(maxBytes));
    }
    *fdOut = fd;
    *size = qint64(st.st_size);
    return true;
}

bool readOwnFile(const QString &path, QByteArray *content, QString *error, OwnFileLinks links, qint64 maxBytes,
                 bool *missing)
{
    content->clear();
    int fd = -1;
    qint64 size = 0;
    if (!openOwnFile(path, &fd, &size, error, links, maxBytes, missing))
        return false;
    const auto tooLarge = [&] { return fail(error, QStringLiteral("it is larger than %1 bytes").arg(maxBytes)); };
    // The cap of 1 MiB keeps a huge reported size from claiming memory before any byte is read.
    content->reserve(int(qMin<qint64>(size, 1024 * 1024)));
    // The size at open is a hint only: the file may grow while it is read, so the bound is
    // kept on what arrives.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int readError = errno;
            ::close(fd);
            // What was read so far is dropped, so a failed read leaves no partial content.
            content->clear();
            return fail(error, QString::fromLocal8Bit(std::strerror(readError)));
        }
        if (got == 0)
            break;
        if (maxBytes >= 0 && content->size() + got > maxBytes) {
            ::close(fd);
            content->clear();
            return tooLarge();
        }
        content->append(buffer, int(got));
    }
    ::close(fd);
    return true;
}

} // namespace Platform
