#pragma once

#include <QString>
#include <QStringList>

// Which mounted file systems hold files a scan may enter, and which hold kernel objects.
namespace Platform {

// Mount points of file systems a full scan may enter: those holding files (disks, and
// memory file systems such as tmpfs), never /proc, /sys, /dev, /run themselves or other
// virtual file systems.
QStringList scanRoots();
// True when the file system type names a virtual file system, one that holds kernel
// objects rather than files (tmpfs and ramfs hold files and are not virtual).
bool isVirtualFileSystem(const QString &type);
// Folders a walk must never enter: mount points of virtual file systems, and always /proc,
// /sys, /dev and /run.
QStringList virtualMountPoints();
// True when the path lies on a virtual file system (its innermost mount is one of the above).
bool isOnVirtualFileSystem(const QString &path);

} // namespace Platform
