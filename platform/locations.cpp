#include "locations.h"

#include "blockdevices.h"
#include "atomicfile.h"
#include "logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QTextStream>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

QString envPath(const char *name)
{
    return QFile::decodeName(qgetenv(name));
}

QString executableBaseName()
{
    const QString exe = QCoreApplication::applicationFilePath();
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
    return QStringLiteral("brevald");
}

// XDG folders that the real system resolves from the environment; inside the sandbox they
// always sit at their default place under the sandboxed home.
QString xdgFolder(const char *variable, const QString &fallbackUnderHome)
{
    if (systemRoot().isEmpty()) {
        const QString value = envPath(variable);
        if (!value.isEmpty() && QDir::isAbsolutePath(value))
            return QDir::cleanPath(value);
    }
    return homeFolder() + QLatin1Char('/') + fallbackUnderHome;
}

// Reads ~/.config/user-dirs.dirs, the file in which desktops record the user's folders.
QString userDir(const char *key, const QString &fallback)
{
    QFile file(xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/user-dirs.dirs"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString prefix = QLatin1String(key) + QLatin1Char('=');
        QTextStream in(&file);
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (!line.startsWith(prefix))
                continue;
            QString value = line.mid(prefix.size());
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            value.replace(QStringLiteral("$HOME"), homeFolder());
            if (QDir::isAbsolutePath(value))
                return QDir::cleanPath(value);
        }
    }
    return homeFolder() + QLatin1Char('/') + fallback;
}

} // namespace

QString systemRoot()
{
    const QString root = envPath("BREVALD_SYSROOT");
    if (root.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(root).absolutePath());
}

QString systemPath(const QString &absolutePath)
{
    const QString root = systemRoot();
    if (root.isEmpty())
        return absolutePath;
    return QDir::cleanPath(root + QLatin1Char('/') + absolutePath);
}

QString userName()
{
    if (const passwd *pw = ::getpwuid(::geteuid()))
        return QFile::decodeName(pw->pw_name);
    const QString fromEnv = envPath("USER");
    return fromEnv.isEmpty() ? QString::number(::geteuid()) : fromEnv;
}

QString homeFolder()
{
    if (!systemRoot().isEmpty())
        return systemPath(QStringLiteral("/home/") + userName());
    return QDir::homePath();
}

QString usersRoot() { return systemPath(QStringLiteral("/home")); }
QString userAppDataRoot() { return homeFolder() + QStringLiteral("/.local"); }
QString systemProgramsFolder() { return systemPath(QStringLiteral("/usr/bin")); }
QString hostsFile() { return systemPath(QStringLiteral("/etc/hosts")); }
QString startupFolder() { return xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/autostart"); }
QString desktopFolder() { return userDir("XDG_DESKTOP_DIR", QStringLiteral("Desktop")); }
QString downloadsFolder() { return userDir("XDG_DOWNLOAD_DIR", QStringLiteral("Downloads")); }
QString documentsFolder() { return userDir("XDG_DOCUMENTS_DIR", QStringLiteral("Documents")); }

QString tempFolder()
{
    if (!systemRoot().isEmpty())
        return systemPath(QStringLiteral("/tmp"));
    return QDir::tempPath();
}

namespace {

// A folder of this user alone: a folder itself (no link), owned by the user, mode 0700.
// Whoever else owned it could reach or replace our socket.
bool keepPrivate(const QString &folder)
{
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return (info.st_mode & 077) == 0 || ::chmod(encoded.constData(), 0700) == 0;
}

// For a session without a runtime folder of its own. A fixed name in the shared temporary
// folder could be made first by another user, and then the channel would be theirs or
// nobody's; a random name made by mkdtemp is ours from the start. The name is recorded in
// the user's state folder, where only the user can write, so that every later launch finds
// the same folder; one recorded that is gone or no longer private is replaced.
QString recordedTempFolder()
{
    const QString state = xdgFolder("XDG_STATE_HOME", QStringLiteral(".local/state")) + QStringLiteral("/brevald");
    if (!QDir().mkpath(state))
        return QString();
    const QString record = state + QStringLiteral("/runtime-folder");
    // Two launches at the same moment must agree on one folder.
    QLockFile lock(record + QStringLiteral(".lock"));
    lock.tryLock(5000);

    const QString prefix = tempFolder() + QStringLiteral("/brevald-") + QString::number(::geteuid()) + QLatin1Char('-');
    QFile in(record);
    if (in.open(QIODevice::ReadOnly)) {
        const QString recorded = QFile::decodeName(in.read(4096).trimmed());
        if (recorded.startsWith(prefix) && recorded.indexOf(QLatin1Char('/'), prefix.size()) < 0
            && keepPrivate(recorded))
            return recorded;
        in.close();
    }

    QByteArray name = QFile::encodeName(prefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(name.data()))
        return QString();
    if (!writeFileAtomically(record, name + '\n')) {
        ::rmdir(name.constData());
        return QString();
    }
    QFile::setPermissions(record, QFile::ReadOwner | QFile::WriteOwner);
    return QFile::decodeName(name);
}

} // namespace

QString runtimeFolder()
{
    QString folder;
    if (!systemRoot().isEmpty()) {
        folder = systemPath(QStringLiteral("/run/user/") + QString::number(::geteuid()));
        QDir().mkpath(QFileInfo(folder).absolutePath());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    } else {
        // The session's own folder may be reached through a link; the check below is on
        // the folder itself.
        folder = QFileInfo(envPath("XDG_RUNTIME_DIR")).canonicalFilePath();
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            return recordedTempFolder();
    }
    folder = QDir::cleanPath(folder);
    return keepPrivate(folder) ? folder : QString();
}

QString registryRoot(const QString &hive)
{
    if (hive == QLatin1String("HKEY_CURRENT_USER"))
        return xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/brevald/registry/") + hive;
    return systemPath(QStringLiteral("/etc/brevald/registry")) + QLatin1Char('/') + hive;
}

QString modprobeFolder() { return systemPath(QStringLiteral("/etc/modprobe.d")); }

QString mountTable()
{
    if (!systemRoot().isEmpty())
        return systemPath(QStringLiteral("/proc/self/mounts"));
    return QStringLiteral("/proc/self/mounts");
}

QString mountInfoTable()
{
    if (!systemRoot().isEmpty())
        return systemPath(QStringLiteral("/proc/self/mountinfo"));
    return QStringLiteral("/proc/self/mountinfo");
}

QStringList appDataCandidates(const QString &programName)
{
    const QString name = programName.isEmpty() ? executableBaseName() : programName;
    QStringList candidates;
    candidates << xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share")) + QLatin1Char('/') + name;
    QStringList dataDirs;
    if (systemRoot().isEmpty())
        dataDirs = envPath("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dataDirs.isEmpty())
        dataDirs << QStringLiteral("/usr/local/share") << QStringLiteral("/usr/share");
    for (const QString &dir : qAsConst(dataDirs))
        candidates << systemPath(dir) + QLatin1Char('/') + name;
    const QString exeDir = companionFolder();
    candidates << exeDir << exeDir + QStringLiteral("/data");
    return candidates;
}

namespace {

bool isWritableFolder(const QString &folder)
{
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

// Data files only: a link or a pipe in the installed folder is not followed, and programs
// stay where they are installed.
bool isDataFile(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
        && (info.st_mode & 0111) == 0;
}

// Copies what the user's folder lacks; the copies belong to the user, who alone reads them
// (the history and the settings are kept beside them).
void seedFrom(const QString &defaults, const QString &target)
{
    for (const QString &sub : {QString(), QStringLiteral("config")}) {
        const QDir from(QDir(defaults).filePath(sub));
        const QDir to(QDir(target).filePath(sub));
        const QStringList names = from.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString &name : names) {
            const QString source = from.filePath(name);
            const QString copy = to.filePath(name);
            if (!isDataFile(source) || QFileInfo::exists(copy) || QFileInfo(copy).isSymLink())
                continue;
            if (!QFile::copy(source, copy)) {
                qCWarning(lcPlatform) << "cannot copy" << source << "to" << copy;
                continue;
            }
            QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    }
}

} // namespace

QString appLocation(const QString &programName)
{
    const QStringList candidates = appDataCandidates(programName);
    int found = -1;
    for (int i = 0; i < candidates.size() && found < 0; ++i) {
        if (QFileInfo(candidates.at(i)).isDir())
            found = i;
    }
    if (found < 0)
        return QString();
    const QString userFolder = QDir::cleanPath(candidates.first());
    if (found > 0 && isWritableFolder(candidates.at(found)))
        return QDir::cleanPath(candidates.at(found)) + QLatin1Char('/');

    // The user's own folder: the defaults are those of the first folder behind it.
    QString defaults;
    for (int i = 1; i < candidates.size() && defaults.isEmpty(); ++i) {
        if (QFileInfo(candidates.at(i)).isDir())
            defaults = QDir::cleanPath(candidates.at(i));
    }
    // Made private: it will hold the user's settings and the paths of the threats found.
    if (!QFileInfo::exists(userFolder)) {
        QDir().mkpath(QFileInfo(userFolder).absolutePath());
        ::mkdir(QFile::encodeName(userFolder).constData(), 0700);
    }
    if (!QDir().mkpath(userFolder + QStringLiteral("/config"))) {
        qCWarning(lcPlatform) << "cannot make the data folder" << userFolder;
        if (found == 0)
            return userFolder + QLatin1Char('/');
        return QDir::cleanPath(candidates.at(found)) + QLatin1Char('/');
    }
    // A folder the user can write is theirs to fill (the build's own folder, say).
    if (!defaults.isEmpty() && !isWritableFolder(defaults))
        seedFrom(defaults, userFolder);
    return userFolder + QLatin1Char('/');
}

QString companionFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString windowProgramName()
{
    return QStringLiteral("brevald");
}

QString nativePath(const QString &path)
{
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

bool isVirtualFileSystem(const QString &type)
{
    static const QStringList virtualTypes = {
        QStringLiteral("proc"), QStringLiteral("sysfs"), QStringLiteral("devtmpfs"), QStringLiteral("devpts"),
        QStringLiteral("securityfs"), QStringLiteral("cgroup"), QStringLiteral("cgroup2"),
        QStringLiteral("pstore"), QStringLiteral("efivarfs"), QStringLiteral("bpf"), QStringLiteral("debugfs"),
        QStringLiteral("tracefs"), QStringLiteral("configfs"), QStringLiteral("fusectl"), QStringLiteral("mqueue"),
        QStringLiteral("hugetlbfs"), QStringLiteral("autofs"), QStringLiteral("rpc_pipefs"), QStringLiteral("binfmt_misc"),
        QStringLiteral("nsfs"), QStringLiteral("overlay_proc"), QStringLiteral("selinuxfs"),
        QStringLiteral("fuse.gvfsd-fuse"), QStringLiteral("fuse.portal"), QStringLiteral("squashfs")};
    return virtualTypes.contains(type);
}

namespace {

struct Mount
{
    QString point;  // as seen through the sandbox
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
    const QStringList fixed = {QStringLiteral("/proc"), QStringLiteral("/sys"), QStringLiteral("/dev"),
                               QStringLiteral("/run")};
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
        result << Mount{point, true};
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
                blocked = true;  // hidden folders are not entered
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
