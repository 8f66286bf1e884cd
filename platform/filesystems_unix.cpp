#include "filesystems.h"

#include "blockdevices.h"
#include "filehandle_unix_p.h"
#include "systempaths.h"

#include <QDir>

#include <sys/vfs.h>

namespace Platform {

namespace {

struct Kind
{
    const char *type; // as the mount table names it
    unsigned long magic; // f_type of statfs(2); 0: told by the name only
    FileSystemRules rules;
};

constexpr FileSystemRules kKernel {false, false, false};
constexpr FileSystemRules kNotEntered {false, true, false};
constexpr FileSystemRules kForgetful {true, true, false};

// Every kind of file system a scan treats otherwise than a disk. Left out on purpose, so
// walked and read like any disk: squashfs (snap packages, mounted images), erofs, iso9660,
// udf and cramfs, which hold ordinary files of fixed content, and overlay, whose files are
// those of the layers below it.
const Kind kKinds[] = {
    // Kernel objects dressed as files: a read's length has nothing to do with the size
    // (/proc/self/pagemap reads for minutes), some reads block or change the system, and
    // none holds anyone's program.
    {"proc", 0x9fa0UL, kKernel},
    {"sysfs", 0x62656572UL, kKernel},
    {"debugfs", 0x64626720UL, kKernel},
    {"tracefs", 0x74726163UL, kKernel},
    {"securityfs", 0x73636673UL, kKernel},
    {"configfs", 0x62656570UL, kKernel},
    {"efivarfs", 0xde5e81e4UL, kKernel}, // a write there can brick a machine; a read is no better
    {"cgroup", 0x27e0ebUL, kKernel},
    {"cgroup2", 0x63677270UL, kKernel},
    {"bpf", 0xcafe4a11UL, kKernel},
    {"pstore", 0x6165676cUL, kKernel},
    {"binfmt_misc", 0x42494e4dUL, kKernel},
    {"mqueue", 0x19800202UL, kKernel}, // message queues: a read takes a message
    {"fusectl", 0x65735543UL, kKernel},
    {"selinuxfs", 0xf97cff8cUL, kKernel},
    {"nsfs", 0x6e736673UL, kKernel},
    // Device nodes and terminals: nothing but special files, which are never read anyway.
    {"devtmpfs", 0, kNotEntered}, // its magic is tmpfs's: known by the name only
    {"devpts", 0x1cd1UL, kNotEntered},
    {"hugetlbfs", 0x958458f6UL, kNotEntered}, // shared memory of running programs
    {"rpc_pipefs", 0x67596969UL, kNotEntered}, // pipes of the NFS daemons
    {"overlay_proc", 0, kNotEntered},
    // Entering mounts what it names: a walk would mount every network share it lists.
    {"autofs", 0x0187UL, kNotEntered},
    // Each folder is a remote place (a desktop's network shares, phones, cloud accounts) or
    // other programs' files lent through the document portal: a walk would reach the network
    // or count the same files twice.
    {"fuse.gvfsd-fuse", 0, kNotEntered},
    {"fuse.portal", 0, kNotEntered},
    // Every file system served by a program (sshfs, ntfs-3g, ...): each read is answered by
    // that program, which may be anyone's and may never answer; its files are not read.
    // (The mount table names them "fuse.NAME" or "fuseblk"; the kernel knows one magic.)
    {"fuse", 0x65735546UL, {true, false, false}},
    {"fuseblk", 0x65735546UL, {true, false, false}},
    // Files in memory: a page written through a shared mapping is never written back, so
    // the file's times never move again; a remembered verdict could hide what is there now.
    {"tmpfs", 0x01021994UL, kForgetful},
    {"ramfs", 0x858458f6UL, kForgetful},
    // No inode numbers of their own (FAT: made from the place of the entry) or another
    // machine's files whose times this one does not see change (network mounts): a file's
    // key does not stay its own.
    {"vfat", 0x4d44UL, kForgetful},
    {"msdos", 0x4d44UL, kForgetful},
    {"exfat", 0x2011bab0UL, kForgetful},
    {"nfs", 0x6969UL, kForgetful},
    {"nfs4", 0x6969UL, kForgetful},
    {"cifs", 0xff534d42UL, kForgetful},
    {"smb3", 0xff534d42UL, kForgetful},
    {"smb2", 0xfe534d42UL, kForgetful},
    {"smbfs", 0x517bUL, kForgetful},
    {"9p", 0x01021997UL, kForgetful},
    {"afs", 0x6b414653UL, kForgetful},
    {"ceph", 0x00c36400UL, kForgetful},
    {"coda", 0x73757245UL, kForgetful},
};

} // namespace

FileSystemRules rulesOfType(const QString &type)
{
    const QByteArray name = type.toLatin1();
    for (const Kind &kind : kKinds) {
        if (name == kind.type)
            return kind.rules;
    }
    // Every other program-served file system is read no more than "fuse" itself.
    if (name.startsWith("fuse."))
        return rulesOfType(QStringLiteral("fuse"));
    return FileSystemRules();
}

FileSystemRules rulesOfOpenFile(FileHandle file)
{
    struct statfs fs
    {
    };
    if (!file.isValid() || ::fstatfs(Unix::descriptorOf(file), &fs) != 0)
        return FileSystemRules();
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    for (const Kind &kind : kKinds) {
        if (kind.magic != 0 && kind.magic == magic)
            return kind.rules;
    }
    return FileSystemRules();
}

bool isVirtualFileSystem(const QString &type)
{
    return !rulesOfType(type).entered;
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
