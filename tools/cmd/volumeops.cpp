#include "volumeops.h"

#include "history/quarantine.h"
#include "platform/blockdevices.h"
#include "platform/filehandle_unix_p.h"
#include "platform/filestatus_unix_p.h"
#include "platform/systempaths.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Older C libraries know statx but not the mount id it can report.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace VolumeOps {

namespace {

bool wildcardMatch(const QString &pattern, const QString &name)
{
    int p = 0;
    int n = 0;
    int star = -1;
    int resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern.at(p) == QLatin1Char('?') || pattern.at(p) == name.at(n))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            star = p++;
            resume = n;
        } else if (star >= 0) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

std::vector<QByteArray> entryNames(int dirFd)
{
    std::vector<QByteArray> names;
    const int copy = ::dup(dirFd);
    if (copy < 0)
        return names;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    // The copy shares its position with dirFd, which earlier commands may have read.
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Opens a folder entry found by walk() again, making sure it is still the entry that was seen
// (a folder swapped for a link or another folder in between is not entered).
int reopen(int dirFd, const QByteArray &name, const Platform::FileStatus &seen, int extraFlags)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (fd < 0)
        return -1;
    const Platform::FileStatus now = Platform::Unix::statusOfDescriptor(fd);
    if (!now.ok || now.id != seen.id) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// visit(folder fd, entry name, its status, the folder's path below the top ("" or "a/b/")).
template<typename Visit>
void walk(int dirFd, quint64 device, bool recursive, int depth, Visit &visit, const QByteArray &below = QByteArray())
{
    const std::vector<QByteArray> names = entryNames(dirFd);
    for (const QByteArray &name : names) {
        const Platform::FileStatus st = Platform::Unix::statusAt(dirFd, name.constData(), Platform::Links::NoFollow);
        if (!st.ok)
            continue;
        // Another file system mounted inside the volume is not part of it.
        if (st.id.device != device)
            continue;
        visit(dirFd, name, st, below);
        if (!recursive || !st.isFolder() || depth >= kMaxDepth)
            continue;
        const int child = reopen(dirFd, name, st, O_DIRECTORY);
        if (child < 0)
            continue;
        walk(child, device, recursive, depth + 1, visit, below + name + '/');
        ::close(child);
    }
}

// The kernel's own name for what a descriptor refers to (empty when it cannot be told).
QByteArray descriptorPath(int fd)
{
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    QByteArray target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.constData(), target.data(), size_t(target.size()));
    if (length <= 0 || length >= target.size())
        return QByteArray();
    target.resize(int(length));
    return target;
}

// True when the open folder fd is the top folder of the file system mounted at path: the
// descriptor lies in a mount that the mount table lists at exactly that path, with the
// same device, and the kernel places the descriptor itself at that path. Checked on the
// descriptor, after it was opened, so a device that goes away between a look at the table
// and the open cannot send us to the folder left behind under the mount point.
bool isMountRoot(int fd, const QString &path)
{
    struct statx stx
    {
    };
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &stx) != 0)
        return false;
    if (!(stx.stx_mask & STATX_MNT_ID) || !S_ISDIR(stx.stx_mode))
        return false;
    if (descriptorPath(fd) != QFile::encodeName(path))
        return false;

    QFile table(Platform::mountInfoTable());
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QList<Platform::MountInfoEntry> entries = Platform::parseMountInfo(table.readAll());
    const quint64 device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    for (const Platform::MountInfoEntry &entry : entries) {
        if (quint64(entry.id) != stx.stx_mnt_id)
            continue;
        return entry.device == device && QDir::cleanPath(Platform::systemPath(entry.mountPoint)) == path;
    }
    return false;
}

} // namespace

bool matches(const QString &pattern, const QString &name)
{
    QString wanted = pattern.toCaseFolded();
    const QString candidate = name.toCaseFolded();
    if (wanted.endsWith(QLatin1Char('.'))) {
        if (candidate.contains(QLatin1Char('.')))
            return false;
        wanted.chop(1);
    }
    return wildcardMatch(wanted, candidate);
}

bool Volume::open(const QString &mountPoint, Volume *volume, QString *error)
{
    *error = QStringLiteral("The system cannot find the drive specified.");
    if (!QDir::isAbsolutePath(mountPoint))
        return false;
    const QString path = QDir::cleanPath(mountPoint);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const Platform::FileStatus st = Platform::Unix::statusOfDescriptor(fd);
    if (!st.ok || !isMountRoot(fd, path)) {
        ::close(fd);
        return false;
    }
    error->clear();
    if (volume->m_fd >= 0)
        ::close(volume->m_fd);
    volume->m_fd = fd;
    volume->m_device = st.id.device;
    volume->m_path = QFile::encodeName(path);
    return true;
}

Volume::~Volume()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Volume::list(FILE *out) const
{
    const std::vector<QByteArray> names = entryNames(m_fd);
    for (const QByteArray &name : names)
        std::fprintf(out, "%s\n", name.constData());
}

void Volume::setAttributes(const QString &pattern, unsigned setMask, unsigned clearMask, bool recursive,
                           bool includeFolders) const
{
    __u32 probe = 0;
    if (::ioctl(m_fd, FAT_IOCTL_GET_ATTRIBUTES, &probe) != 0)
        return; // not a FAT volume: there are no such attributes to change

    auto visit = [&](int dirFd, const QByteArray &name, const Platform::FileStatus &st, const QByteArray &) {
        const bool folder = st.isFolder();
        if (!(st.isRegular() || (folder && includeFolders)))
            return;
        if (!matches(pattern, QFile::decodeName(name)))
            return;
        const int fd = reopen(dirFd, name, st, folder ? O_DIRECTORY : 0);
        if (fd < 0)
            return;
        __u32 attributes = 0;
        if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0) {
            __u32 wanted = (attributes | setMask) & ~clearMask;
            if (wanted != attributes)
                ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &wanted);
        }
        ::close(fd);
    };
    walk(m_fd, m_device, recursive, 0, visit);
}

int Volume::deleteFiles(const QString &pattern, bool recursive, Quarantine::Store &quarantine,
                        QList<KeptBack> *keptBack) const
{
    int deleted = 0;
    auto visit = [&](int dirFd, const QByteArray &name, const Platform::FileStatus &st, const QByteArray &below) {
        if (!st.isRegular() || !matches(pattern, QFile::decodeName(name)))
            return;
        // Kept, then unlinked relative to dirFd, a folder of this volume; never through a link.
        const QByteArray path = (m_path == "/" ? QByteArray() : m_path) + '/' + below + name;
        const Quarantine::Kept kept
            = quarantine.moveInAt(Platform::Unix::handleOf(dirFd), name, {path, QStringLiteral("Device cleaning")});
        if (kept.ok)
            ++deleted;
        else if (keptBack)
            keptBack->append({path, kept.error});
    };
    walk(m_fd, m_device, recursive, 0, visit);
    return deleted;
}

} // namespace VolumeOps
