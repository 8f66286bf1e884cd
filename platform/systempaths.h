#pragma once

#include <QString>

// Where the operating system keeps its own things. Every system location the program
// touches comes from the platform layer, so a Windows face can replace these files and
// tests can move the whole system into a sandbox.
//
// Setting the environment variable BREVALD_SYSROOT to a folder moves every location of the
// platform layer under that folder (registry root, /home, /etc/hosts, /usr/bin, the
// autostart folder, the user folders, the runtime folder). Tests always set it.
namespace Platform {

// The sandbox folder, or an empty string when the real system is used.
QString systemRoot();

// A system path as seen through the sandbox: "/etc/hosts" -> "<root>/etc/hosts".
QString systemPath(const QString &absolutePath);

// Folder of the system's programs ("R\Windows\System32" on Windows, /usr/bin here).
QString systemProgramsFolder();
// The system hosts file.
QString hostsFile();
// Root of the file-backed registry store for one hive, by its canonical name
// ("HKEY_CURRENT_USER" in the user's configuration folder, every other hive in the
// machine's configuration folder).
QString registryRoot(const QString &hive);
// The installation's settings folder (/etc/brevald here): the administrator's brevald.conf
// and the machine part of the registry store.
QString installationConfigFolder();
// Folder where system-wide driver configuration lives (/etc/modprobe.d here).
QString modprobeFolder();
// The kernel's mount table.
QString mountTable();
// The kernel's table of this process's mounts with their ids (/proc/self/mountinfo).
QString mountInfoTable();

// Spelling helper: paths that the Windows code writes with "\" separators. On Unix every
// "\" becomes "/" so the same files are reached.
QString nativePath(const QString &path);

} // namespace Platform
