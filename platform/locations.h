#pragma once

#include <QString>
#include <QStringList>

// Where the operating system keeps things. Every location the program touches outside its
// own application folder comes from here, so a Windows face can replace this file and tests
// can move the whole system into a sandbox.
//
// Setting the environment variable BREVALD_SYSROOT to a folder moves every location below
// under that folder (registry root, /home, /etc/hosts, /usr/bin, the autostart folder, the
// user folders, the runtime folder). Tests always set it.
namespace Platform {

// The sandbox folder, or an empty string when the real system is used.
QString systemRoot();

// A system path as seen through the sandbox: "/etc/hosts" -> "<root>/etc/hosts".
QString systemPath(const QString &absolutePath);

// The login name of the user running the program.
QString userName();
// The user's home folder (inside the sandbox: <root>/home/<user>).
QString homeFolder();
// The folder holding every user's home ("R\Users" on Windows, /home here).
QString usersRoot();
// The per-user application settings folder ("R\Users\U\AppData" on Windows, ~/.local here).
QString userAppDataRoot();
// Folder of the system's programs ("R\Windows\System32" on Windows, /usr/bin here).
QString systemProgramsFolder();
// The system hosts file.
QString hostsFile();
// The user's Startup folder (the autostart folder here).
QString startupFolder();
QString desktopFolder();
QString downloadsFolder();
QString documentsFolder();
QString tempFolder();
// A private folder for the user's sockets: the session's runtime folder (XDG_RUNTIME_DIR;
// in the sandbox <root>/run/user/<uid>, created with mode 0700 when missing), or, in a
// session without one, a folder of a random name in the temporary folder, recorded in the
// user's state folder (~/.local/state/brevald). Empty when the session's folder is not a
// folder of this user (it could not be kept private) or no private folder could be made.
QString runtimeFolder();
// Root of the file-backed registry store for one hive, by its canonical name
// ("HKEY_CURRENT_USER" in the user's configuration folder, every other hive in the
// machine's configuration folder).
QString registryRoot(const QString &hive);
// Folder where system-wide driver configuration lives (/etc/modprobe.d here).
QString modprobeFolder();
// The kernel's mount table.
QString mountTable();
// The kernel's table of this process's mounts with their ids (/proc/self/mountinfo).
QString mountInfoTable();

// The candidate application folders of a program (by default the running one), in order:
// user data, machine data, the executable's folder, its "data" subfolder.
QStringList appDataCandidates(const QString &programName = QString());
// The folder holding a program's data, with "/" appended; empty when no candidate exists.
// It is the first candidate that exists, unless the user cannot write that one (an
// installed copy): then it is the user's data folder (the first candidate), made with its
// config/ subfolder when missing. A user's data folder in front of a folder the user cannot
// write is kept complete: every data file of that folder (regular, not executable, at its
// top level or in config/) that the user's folder lacks is copied in; nothing the user has
// is replaced. Programs are never copied: they are run from companionFolder().
QString appLocation(const QString &programName = QString());
// Where the program and its companions are installed: the executable's own folder.
QString companionFolder();
// The window program's name, which names the data folders that its companions and the
// console scanner share with it.
QString windowProgramName();

// Spelling helper: paths that the Windows code writes with "\" separators. On Unix every
// "\" becomes "/" so the same files are reached.
QString nativePath(const QString &path);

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
