#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Mounted volumes and the block devices under them, as the kernel describes them in the
// mount table and in /sys/block. Both go through the sandbox like every other location.
namespace Platform {

struct MountEntry
{
    QString source; // "/dev/sdb1", "tmpfs", "server:/share" ...
    QString mountPoint; // as the kernel wrote it (octal escapes decoded), not sandboxed
    QString type; // "vfat", "ext4" ...
};

// The folder the kernel describes its block devices in (/sys/block here).
QString sysBlockFolder();

// Parses mount table text ("source mountpoint type options dump pass" per line).
QList<MountEntry> parseMountTable(const QByteArray &text);

// Reads and parses the whole mount table (mountTable()). False when it cannot be read.
// kernelPaths: set when the table is the kernel's own (a file of procfs, also when the
// sandbox links to it): its mount points are real paths, which the sandbox does not move.
bool readMountTable(QList<MountEntry> *entries, bool *kernelPaths = nullptr);
// One line of /proc/self/mountinfo: the mount's id, the device number of its file system
// and where it is mounted (escapes decoded, not sandboxed).
struct MountInfoEntry
{
    int id = -1;
    quint64 device = 0; // makedev(major, minor)
    QString mountPoint;
};

// Parses mountinfo text ("id parent major:minor root mountpoint options ... - type source
// options" per line); malformed lines are left out.
QList<MountInfoEntry> parseMountInfo(const QByteArray &text);

// The kernel name of the block device a mount source refers to ("sdb1" for "/dev/sdb1" or
// for a /dev/disk/by-* link to it); empty when the source is not a device node path.
QString blockDeviceName(const QString &source);

// The whole disk a block device belongs to: itself for a disk, the parent for a partition;
// empty when /sys/block knows neither.
QString parentDisk(const QString &deviceName);

// True when the disk holding this device reports itself removable (USB sticks, card readers).
bool isRemovableBlockDevice(const QString &deviceName);

} // namespace Platform
