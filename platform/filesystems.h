#pragma once

#include <QString>
#include <QStringList>

#include "platform/filehandle.h"

// Which mounted file systems hold files a scan may enter, and which hold kernel objects.
namespace Platform {

// Mount points of file systems a full scan may enter: those holding files (disks, and
// memory file systems such as tmpfs), never /proc, /sys, /dev, /run themselves or other
// virtual file systems.
QStringList scanRoots();
// What the scans may do with one kind of file system; the one list of the kinds that differ
// from a disk, each with its reason, is in filesystems_unix.cpp.
struct FileSystemRules
{
    bool entered = true; // a walk goes in (false: kernel objects, devices, remote places)
    bool read = true; // its regular files are read (false: a size that bounds nothing)
    // A clean verdict of one of its files may be remembered: false where content can change
    // with no time of the file moving for good (memory file systems) or where the inode
    // number of a file does not stay its own (FAT, network and FUSE mounts).
    bool remembered = true;
};
// By the name the mount table gives the type ("tmpfs", "fuse.sshfs").
FileSystemRules rulesOfType(const QString &type);
// By what the system tells of the file system an open file lies on; those of a disk when it
// cannot tell (a handle that is not valid among them).
FileSystemRules rulesOfOpenFile(FileHandle file);
// True when the file system type names a virtual file system, one whose folders a walk never
// enters (tmpfs and ramfs hold files and are not virtual, nor are squashfs and other images).
bool isVirtualFileSystem(const QString &type);
// Folders a walk must never enter: mount points of virtual file systems, and always /proc,
// /sys, /dev and /run.
QStringList virtualMountPoints();
// True when the path lies on a virtual file system (its innermost mount is one of the above).
bool isOnVirtualFileSystem(const QString &path);

} // namespace Platform
