#include "atomicfile.h"

#include "filehandle_unix_p.h"
#include "logging.h"
#include "nativename.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// Temporary files are ".NAME.tmp-PID-RANDOM": hidden, beside the file they replace, and
// telling which process made them, so a later writer can tell a crashed writer's leftover
// from a file another process is still writing.
QByteArray tempPrefix(const QByteArray &name)
{
    return '.' + name + ".tmp-";
}

// name empty: the leftovers of every file of the folder.
void removeStaleTemporaries(int dirFd, const QByteArray &name)
{
    const int scanFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanFd < 0)
        return;
    DIR *dir = ::fdopendir(scanFd);
    if (!dir) {
        ::close(scanFd);
        return;
    }
    const QByteArray prefix = tempPrefix(name);
    const pid_t self = ::getpid();
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray entryName(entry->d_name);
        const int mark = name.isEmpty() ? entryName.indexOf(".tmp-") : -1;
        if (name.isEmpty() ? (!entryName.startsWith('.') || mark < 0) : !entryName.startsWith(prefix))
            continue;
        const QByteArray rest = entryName.mid(name.isEmpty() ? mark + 5 : prefix.size());
        bool ok = false;
        const long pid = rest.left(rest.indexOf('-')).toLong(&ok);
        if (!ok || pid <= 0 || pid == self)
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue; // its writer still runs (or may: it belongs to someone else)
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            qCInfo(lcPlatform) << "removed a temporary file left by a crashed writer:" << entryName;
    }
    ::closedir(dir);
}

// The file a chain of links ends at (the path itself when it is no link).
QByteArray followLinks(QByteArray path)
{
    // The limit ends the walk when links form a circle; the path reached by then is returned.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        QByteArray target(4096, '\0');
        const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
        // A target that fills the buffer may have been cut short, so the link itself is returned
        // rather than a wrong path.
        if (length <= 0 || length >= target.size())
            return path;
        target.truncate(int(length));
        if (!target.startsWith('/')) {
            // A relative target counts from the folder of its link: "/etc/hosts" pointing to
            // "../run/hosts" becomes "/etc/../run/hosts".
            const int slash = path.lastIndexOf('/');
            target = (slash < 0 ? QByteArray() : path.left(slash + 1)) + target;
        }
        path = target;
    }
    return path;
}

} // namespace

// The Unix face's state of a write in progress: the folder and the temporary file, held
// open by descriptor so that a rename of the folder meanwhile cannot redirect the write.
class AtomicFilePrivate
{
public:
    int givenFolder = -1; // setFolder's copy, kept until the writer goes
    int dirFd = -1;
    int fd = -1;
    QByteArray name; // of the file replaced, in its folder
    QByteArray tempName; // of the temporary file, in the same folder
};

AtomicFile::AtomicFile(const QString &path, LinkPolicy links)
    : m_path(path)
    , m_links(links)
    , d(std::make_unique<AtomicFilePrivate>())
{ }

FileHandle AtomicFile::handle() const
{
    return Unix::handleOf(d->fd);
}

AtomicFile::~AtomicFile()
{
    cancelWriting();
    if (d->givenFolder >= 0)
        ::close(d->givenFolder);
}

void AtomicFile::setFolder(FileHandle folder)
{
    if (d->givenFolder >= 0)
        ::close(d->givenFolder);
    d->givenFolder = folder.isValid() ? ::fcntl(Unix::descriptorOf(folder), F_DUPFD_CLOEXEC, 0) : -1;
}

// Takes the error number as an argument, so a caller that cleans up first must save errno before
// doing so. Returning false lets callers end with "return fail(...)".
bool AtomicFile::fail(const QString &what, int error)
{
    setErrorString(QStringLiteral("%1 %2: %3").arg(what, m_path, QString::fromLocal8Bit(std::strerror(error))));
    m_failed = true;
    return false;
}

bool AtomicFile::open(OpenMode mode)
{
    if (isOpen() || (mode & ReadOnly) || !(mode & WriteOnly)) {
        setErrorString(QStringLiteral("an atomic file is opened once, for writing only"));
        return false;
    }
    QByteArray native = nameToBytes(m_path);
    if (m_links == LinkPolicy::WriteTarget)
        native = followLinks(native);
    const int slash = native.lastIndexOf('/');
    d->name = native.mid(slash + 1);
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
    if (d->name.isEmpty() || d->name == "." || d->name == "..")
        return fail(QStringLiteral("cannot write"), EISDIR);

    d->dirFd = d->givenFolder >= 0 ? ::fcntl(d->givenFolder, F_DUPFD_CLOEXEC, 0)
                                   : ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->dirFd < 0)
        return fail(QStringLiteral("cannot open the folder of"), errno);
    if (!m_keepLeftovers)
        removeStaleTemporaries(d->dirFd, d->name);

    for (int attempt = 0; attempt < 16 && d->fd < 0; ++attempt) {
        d->tempName = tempPrefix(d->name) + QByteArray::number(::getpid()) + '-'
            + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        d->fd = ::openat(d->dirFd, d->tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (d->fd < 0 && errno != EEXIST)
            break;
    }
    if (d->fd < 0) {
        const int error = errno;
        ::close(d->dirFd);
        d->dirFd = -1;
        return fail(QStringLiteral("cannot create a temporary file for"), error);
    }

    struct stat old;
    if (::fstatat(d->dirFd, d->name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0))
            (void)::fchown(d->fd, old.st_uid, old.st_gid);
        ::fchmod(d->fd, old.st_mode & 07777);
    }
    if (m_mode >= 0)
        ::fchmod(d->fd, mode_t(m_mode));
    m_failed = false;
    return QIODevice::open(mode | Unbuffered);
}

qint64 AtomicFile::readData(char *, qint64)
{
    return -1;
}

qint64 AtomicFile::writeData(const char *data, qint64 size)
{
    if (d->fd < 0 || m_failed)
        return -1;
    qint64 done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(d->fd, data + done, size_t(size - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            fail(QStringLiteral("cannot write"), wrote < 0 ? errno : ENOSPC);
            return -1;
        }
        done += wrote;
    }
    return done;
}

bool AtomicFile::commit()
{
    if (d->fd < 0 || m_failed) {
        if (errorString().isEmpty() || !m_failed)
            setErrorString(QStringLiteral("nothing was written to %1").arg(m_path));
        cancelWriting();
        return false;
    }
    // Without the fsync a power cut after the rename can leave an empty file on some file
    // systems; without the folder's, the rename itself can be lost.
    if (!m_deferFlush && ::fsync(d->fd) != 0) {
        fail(QStringLiteral("cannot flush"), errno);
        cancelWriting();
        return false;
    }
    const int fd = d->fd;
    d->fd = -1;
    if (::close(fd) != 0) {
        fail(QStringLiteral("cannot store"), errno);
        cancelWriting();
        return false;
    }
    const int moved = m_createOnly
        ? ::renameat2(d->dirFd, d->tempName.constData(), d->dirFd, d->name.constData(), RENAME_NOREPLACE)
        : ::renameat(d->dirFd, d->tempName.constData(), d->dirFd, d->name.constData());
    if (moved != 0) {
        fail(m_createOnly ? QStringLiteral("cannot create") : QStringLiteral("cannot replace"), errno);
        cancelWriting();
        return false;
    }
    d->tempName.clear();
    if (!m_deferFlush)
        ::fsync(d->dirFd);
    ::close(d->dirFd);
    d->dirFd = -1;
    QIODevice::close();
    return true;
}

void AtomicFile::cancelWriting()
{
    if (d->fd >= 0) {
        ::close(d->fd);
        d->fd = -1;
    }
    if (d->dirFd >= 0) {
        if (!d->tempName.isEmpty())
            ::unlinkat(d->dirFd, d->tempName.constData(), 0);
        ::close(d->dirFd);
        d->dirFd = -1;
    }
    d->tempName.clear();
    if (isOpen()) {
        const QString error = errorString(); // closing would forget why
        QIODevice::close();
        setErrorString(error);
    }
}

void removeLeftovers(FileHandle folder)
{
    if (folder.isValid())
        removeStaleTemporaries(Unix::descriptorOf(folder), QByteArray());
}

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error, LinkPolicy links)
{
    AtomicFile out(path, links);
    if (out.open(QIODevice::WriteOnly) && out.write(content) == content.size() && out.commit())
        return true;
    if (error)
        *error = out.errorString();
    out.cancelWriting();
    return false;
}

bool moveIntoPlace(const QString &written, const QString &path, QString *error)
{
    const auto fail = [&](const QString &what, int code) {
        if (error)
            *error = QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code)));
        return false;
    };
    const QByteArray from = QFile::encodeName(written);
    const QByteArray to = QFile::encodeName(path);
    const int slash = to.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : to.left(slash);
    // As in commit(): unflushed, a power cut after the rename can leave a torn or empty
    // file under the old name; without the folder's flush, the rename itself can be lost.
    const int fd = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot open the new content of"), errno);
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(QStringLiteral("cannot flush"), code);
    }
    ::close(fd);
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::rename(from.constData(), to.constData()) != 0) {
        const int code = errno;
        if (dirFd >= 0)
            ::close(dirFd);
        return fail(QStringLiteral("cannot replace"), code);
    }
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace Platform
