#include "volumeops.h"

#include "platform/blockdevices.h"
#include "platform/locations.h"

#include <QDir>
#include <QFile>

#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
int reopen(int dirFd, const QByteArray &name, const struct stat &seen, int extraFlags)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (fd < 0)
        return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template<typename Visit>
void walk(int dirFd, dev_t device, bool recursive, int depth, Visit &visit)
{
    const std::vector<QByteArray> names = entryNames(dirFd);
    for (const QByteArray &name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Another file system mounted inside the volume is not part of it.
        if (st.st_dev != device)
            continue;
        visit(dirFd, name, st);
        if (!recursive || !S_ISDIR(st.st_mode) || depth >= kMaxDepth)
            continue;
        const int child = reopen(dirFd, name, st, O_DIRECTORY);
        if (child < 0)
            continue;
        walk(child, device, recursive, depth + 1, visit);
        ::close(child);
    }
}

bool isMountPoint(const QString &path)
{
    QFile table(Platform::mountTable());
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QString wanted = QDir::cleanPath(path);
    const QList<Platform::MountEntry> entries = Platform::parseMountTable(table.readAll());
    for (const Platform::MountEntry &entry : entries) {
        if (QDir::cleanPath(Platform::systemPath(entry.mountPoint)) == wanted)
            return true;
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
    if (!QDir::isAbsolutePath(mountPoint) || !isMountPoint(mountPoint)) {
        *error = QStringLiteral("The system cannot find the drive specified.");
        return false;
    }
    const QByteArray path = QFile::encodeName(QDir::cleanPath(mountPoint));
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        *error = QStringLiteral("The system cannot find the drive specified.");
        return false;
    }
    if (volume->m_fd >= 0)
        ::close(volume->m_fd);
    volume->m_fd = fd;
    volume->m_device = st.st_dev;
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
        return;  // not a FAT volume: there are no such attributes to change

    auto visit = [&](int dirFd, const QByteArray &name, const struct stat &st) {
        const bool folder = S_ISDIR(st.st_mode);
        if (!(S_ISREG(st.st_mode) || (folder && includeFolders)))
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

int Volume::deleteFiles(const QString &pattern, bool recursive) const
{
    int deleted = 0;
    auto visit = [&](int dirFd, const QByteArray &name, const struct stat &st) {
        if (!S_ISREG(st.st_mode) || !matches(pattern, QFile::decodeName(name)))
            return;
        // unlinkat never follows the last component, and dirFd is a folder of this volume.
        if (::unlinkat(dirFd, name.constData(), 0) == 0)
            ++deleted;
    };
    walk(m_fd, m_device, recursive, 0, visit);
    return deleted;
}

} // namespace VolumeOps
