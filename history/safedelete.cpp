// POSIX on purpose: openat()/unlinkat() delete the very file checked, whatever its path does.
#include "safedelete.h"

#include "quarantine.h"

#include "platform/nativename.h"
#include "scan/filedigest.h"

#include <QList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SafeDelete {

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    { }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Size and change times together tell whether the content was rewritten in place.
bool sameContentStamp(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Outcome outcomeOfFailedOpen(int dirFd, const char *name, int error)
{
    if (error == ENOENT)
        return Outcome::Missing;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return Outcome::LinkInPath;
        if (error == ENOTDIR)
            return Outcome::Missing; // a file where the path expects a folder
    }
    return Outcome::Failed;
}

} // namespace

Outcome deleteThreat(const QString &path, const ThreatTest &isThreat, Quarantine::Store &store,
                     const QString &threatName, QString *notKept)
{
    return deleteThreat(Platform::nameToBytes(path), isThreat, store, threatName, notKept);
}

QString realLocation(const QString &path)
{
    char *resolved = ::realpath(Platform::nameToBytes(path).constData(), nullptr);
    if (!resolved)
        return path;
    const QString real = Platform::nameFromBytes(QByteArray(resolved));
    std::free(resolved);
    return real;
}

Outcome deleteThreat(const QByteArray &native, const ThreatTest &isThreat, Quarantine::Store &store,
                     const QString &threatName, QString *notKept)
{
    if (native.isEmpty())
        return Outcome::Missing;
    if (native.endsWith('/'))
        return Outcome::NotRegularFile;

    QList<QByteArray> folders = native.split('/');
    const QByteArray name = folders.takeLast();
    if (name == "." || name == "..")
        return Outcome::NotRegularFile;

    Descriptor dir(::open(native.startsWith('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isValid())
        return Outcome::Failed;
    for (const QByteArray &folder : qAsConst(folders)) {
        if (folder.isEmpty() || folder == ".")
            continue;
        const int next = ::openat(dir.get(), folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return outcomeOfFailedOpen(dir.get(), folder.constData(), errno);
        dir.reset(next);
    }

    // Look before opening: opening a device or a pipe can have effects of its own.
    struct stat named;
    if (::fstatat(dir.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Outcome::Missing : Outcome::Failed;
    if (S_ISLNK(named.st_mode))
        return Outcome::LinkInPath;
    if (!S_ISREG(named.st_mode))
        return Outcome::NotRegularFile;

    Descriptor file(::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid())
        return outcomeOfFailedOpen(dir.get(), name.constData(), errno);
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0)
        return Outcome::Failed;
    if (!S_ISREG(opened.st_mode))
        return Outcome::NotRegularFile;
    if (!sameFile(named, opened))
        return Outcome::Replaced;

    const FileDigest::Result digest = FileDigest::ofDescriptor(file.get());
    if (!digest.ok)
        return Outcome::Failed;

    struct stat afterRead;
    if (::fstat(file.get(), &afterRead) != 0)
        return Outcome::Failed;
    if (!sameContentStamp(opened, afterRead))
        return Outcome::Replaced;

    if (!isThreat || !isThreat(digest.hex))
        return Outcome::NotAThreat;

    // Kept before it goes; the copy kept must be the content that was judged.
    QString keptDigest;
    const Quarantine::Kept kept = store.keepOpenFile(file.get(), {native, threatName}, &keptDigest);
    if (!kept.ok) {
        if (notKept)
            *notKept = kept.error;
        return Outcome::NotKept;
    }
    const auto dropKept = [&store, &kept](Outcome outcome) {
        store.remove(kept.id);
        return outcome;
    };
    if (keptDigest != digest.hex)
        return dropKept(Outcome::Replaced);

    // The check above took time (and the test may run other code): the name must still
    // refer to the file whose content was judged, and that content must be unchanged.
    struct stat now;
    if (::fstatat(dir.get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return dropKept(errno == ENOENT ? Outcome::Missing : Outcome::Failed);
    if (!sameFile(opened, now) || !sameContentStamp(opened, now))
        return dropKept(Outcome::Replaced);
    if (::unlinkat(dir.get(), name.constData(), 0) != 0)
        return dropKept(errno == ENOENT ? Outcome::Missing : Outcome::Failed);
    return Outcome::Deleted;
}

const char *describe(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Deleted:
        return "deleted";
    case Outcome::Missing:
        return "no such file";
    case Outcome::LinkInPath:
        return "symbolic link on the path, left alone";
    case Outcome::NotRegularFile:
        return "not a regular file, left alone";
    case Outcome::NotAThreat:
        return "no longer a threat, left alone";
    case Outcome::Replaced:
        return "changed while it was checked, left alone";
    case Outcome::Failed:
        return "could not be checked or deleted";
    case Outcome::NotKept:
        return "could not be kept in the quarantine, left alone";
    }
    return "";
}

} // namespace SafeDelete
