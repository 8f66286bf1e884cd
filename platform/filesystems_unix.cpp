#include "filesystems.h"

#include "blockdevices.h"
#include "systempaths.h"

#include <QDir>

namespace Platform {

bool isVirtualFileSystem(const QString &type)
{
    static const QStringList virtualTypes = {QStringLiteral("proc"),
                                             QStringLiteral("sysfs"),
                                             QStringLiteral("devtmpfs"),
                                             QStringLiteral("devpts"),
                                             QStringLiteral("securityfs"),
                                             QStringLiteral("cgroup"),
                                             QStringLiteral("cgroup2"),
                                             QStringLiteral("pstore"),
                                             QStringLiteral("efivarfs"),
                                             QStringLiteral("bpf"),
                                             QStringLiteral("debugfs"),
                                             QStringLiteral("tracefs"),
                                             QStringLiteral("configfs"),
                                             QStringLiteral("fusectl"),
                                             QStringLiteral("mqueue"),
                                             QStringLiteral("hugetlbfs"),
                                             QStringLiteral("autofs"),
                                             QStringLiteral("rpc_pipefs"),
                                             QStringLiteral("binfmt_misc"),
                                             QStringLiteral("nsfs"),
                                             QStringLiteral("overlay_proc"),
                                             QStringLiteral("selinuxfs"),
                                             QStringLiteral("fuse.gvfsd-fuse"),
                                             QStringLiteral("fuse.portal"),
                                             QStringLiteral("squashfs")};
    return virtualTypes.contains(type);
}

namespace {

struct Mount
{
    QString point; // as seen through the sandbox
    bool isVirtual = false;
};

bool isUnder(const QString &path, const QString &folder)
{
    if (path == folder)
        return true;
    return path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// The kernel's mount table, in its order, plus the system's own virtual folders, which are
// never disk-backed whatever the table says (and are known even when it cannot be read).
QList<Mount> mounts()
{
    QList<Mount> result;
    const QStringList fixed
        = {QStringLiteral("/proc"), QStringLiteral("/sys"), QStringLiteral("/dev"), QStringLiteral("/run")};
    QStringList fixedPoints;
    for (const QString &folder : fixed)
        fixedPoints << systemPath(folder);

    QList<MountEntry> entries;
    bool kernelPaths = false;
    readMountTable(&entries, &kernelPaths);
    for (const MountEntry &entry : qAsConst(entries)) {
        Mount mount;
        mount.point = QDir::cleanPath(kernelPaths ? entry.mountPoint : systemPath(entry.mountPoint));
        mount.isVirtual = isVirtualFileSystem(entry.type) || fixedPoints.contains(mount.point);
        // A memory file system inside the kernel's own trees masks kernel objects there.
        const bool inMemory = entry.type == QLatin1String("tmpfs") || entry.type == QLatin1String("ramfs");
        if (inMemory && (isUnder(mount.point, fixedPoints.at(0)) || isUnder(mount.point, fixedPoints.at(1))))
            mount.isVirtual = true;
        result << mount;
    }
    for (const QString &point : qAsConst(fixedPoints))
        result << Mount {point, true};
    return result;
}

bool isOnVirtualMount(const QList<Mount> &all, const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // The innermost mount holding the path decides; among equal points a virtual one wins.
    int bestLength = -1;
    bool isVirtual = false;
    for (const Mount &mount : all) {
        if (!isUnder(clean, mount.point))
            continue;
        const int length = mount.point.size();
        if (length > bestLength || (length == bestLength && mount.isVirtual)) {
            bestLength = length;
            isVirtual = mount.isVirtual;
        }
    }
    return isVirtual;
}

} // namespace

QStringList virtualMountPoints()
{
    QStringList points;
    const QList<Mount> all = mounts();
    for (const Mount &mount : all) {
        if (mount.isVirtual && !points.contains(mount.point))
            points << mount.point;
    }
    return points;
}

bool isOnVirtualFileSystem(const QString &path)
{
    return isOnVirtualMount(mounts(), path);
}

QStringList scanRoots()
{
    const QList<Mount> all = mounts();
    QStringList pruned;
    QStringList disks;
    for (const Mount &mount : all) {
        if (mount.isVirtual) {
            pruned << mount.point;
        } else if (!disks.contains(mount.point)) {
            disks << mount.point;
        }
    }
    // A disk-backed file system counts as a drive unless it sits inside a virtual one that
    // is not itself a drive's place (a removable medium under /run is its own drive), and
    // unless the walk of another drive already reaches it (a separate /home is walked as
    // part of /, not twice).
    QStringList roots;
    for (const QString &disk : qAsConst(disks)) {
        if (isOnVirtualMount(all, disk))
            continue;
        bool reached = false;
        for (const QString &other : qAsConst(disks)) {
            if (other == disk || !isUnder(disk, other) || isOnVirtualMount(all, other))
                continue;
            bool blocked = false;
            for (const QString &wall : qAsConst(pruned)) {
                if (wall != other && isUnder(wall, other) && isUnder(disk, wall))
                    blocked = true;
            }
            const QString between = QLatin1Char('/') + disk.mid(other.size());
            if (between.contains(QLatin1String("/.")))
                blocked = true; // hidden folders are not entered
            if (!blocked)
                reached = true;
        }
        if (!reached)
            roots << disk;
    }
    if (roots.isEmpty())
        roots << systemPath(QStringLiteral("/"));
    return roots;
}

} // namespace Platform
