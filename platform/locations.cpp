#include "locations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include <pwd.h>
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

QString runtimeFolder()
{
    QString folder;
    if (!systemRoot().isEmpty()) {
        folder = systemPath(QStringLiteral("/run/user/") + QString::number(::geteuid()));
    } else {
        folder = envPath("XDG_RUNTIME_DIR");
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            folder = QDir::tempPath() + QStringLiteral("/brevald-") + QString::number(::geteuid());
    }
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

QString registryRoot(const QString &hive)
{
    if (hive == QLatin1String("HKEY_LOCAL_MACHINE"))
        return systemPath(QStringLiteral("/etc/brevald/registry/HKEY_LOCAL_MACHINE"));
    return xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/brevald/registry/") + hive;
}

QString modprobeFolder() { return systemPath(QStringLiteral("/etc/modprobe.d")); }

QString mountTable()
{
    if (!systemRoot().isEmpty())
        return systemPath(QStringLiteral("/proc/self/mounts"));
    return QStringLiteral("/proc/self/mounts");
}

QStringList appDataCandidates()
{
    const QString name = executableBaseName();
    QStringList candidates;
    candidates << xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share")) + QLatin1Char('/') + name;
    QStringList dataDirs;
    if (systemRoot().isEmpty())
        dataDirs = envPath("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dataDirs.isEmpty())
        dataDirs << QStringLiteral("/usr/local/share") << QStringLiteral("/usr/share");
    for (const QString &dir : qAsConst(dataDirs))
        candidates << systemPath(dir) + QLatin1Char('/') + name;
    const QString exeDir = QCoreApplication::applicationDirPath();
    candidates << exeDir << exeDir + QStringLiteral("/data");
    return candidates;
}

QString appLocation()
{
    const QStringList candidates = appDataCandidates();
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isDir())
            return QDir::cleanPath(candidate) + QLatin1Char('/');
    }
    return QString();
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
        QStringLiteral("tmpfs"), QStringLiteral("securityfs"), QStringLiteral("cgroup"), QStringLiteral("cgroup2"),
        QStringLiteral("pstore"), QStringLiteral("efivarfs"), QStringLiteral("bpf"), QStringLiteral("debugfs"),
        QStringLiteral("tracefs"), QStringLiteral("configfs"), QStringLiteral("fusectl"), QStringLiteral("mqueue"),
        QStringLiteral("hugetlbfs"), QStringLiteral("autofs"), QStringLiteral("rpc_pipefs"), QStringLiteral("binfmt_misc"),
        QStringLiteral("nsfs"), QStringLiteral("ramfs"), QStringLiteral("overlay_proc"), QStringLiteral("selinuxfs"),
        QStringLiteral("fuse.gvfsd-fuse"), QStringLiteral("fuse.portal"), QStringLiteral("squashfs")};
    return virtualTypes.contains(type);
}

QStringList scanRoots()
{
    static const QStringList excludedPrefixes = {
        QStringLiteral("/proc"), QStringLiteral("/sys"), QStringLiteral("/dev"), QStringLiteral("/run")};
    QStringList roots;
    QFile table(mountTable());
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringList{systemPath(QStringLiteral("/"))};
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().split(' ');
        if (fields.size() < 3)
            continue;
        // The mount table escapes blanks and other bytes as octal (\040).
        QByteArray rawPoint = fields.at(1);
        QByteArray point;
        for (int i = 0; i < rawPoint.size(); ++i) {
            if (rawPoint.at(i) == '\\' && i + 3 < rawPoint.size()) {
                bool ok = false;
                const int value = rawPoint.mid(i + 1, 3).toInt(&ok, 8);
                if (ok) {
                    point.append(char(value));
                    i += 3;
                    continue;
                }
            }
            point.append(rawPoint.at(i));
        }
        const QString mountPoint = QFile::decodeName(point);
        const QString type = QString::fromLatin1(fields.at(2));
        if (isVirtualFileSystem(type))
            continue;
        bool excluded = false;
        for (const QString &prefix : excludedPrefixes) {
            if (mountPoint == prefix || mountPoint.startsWith(prefix + QLatin1Char('/')))
                excluded = true;
        }
        if (excluded)
            continue;
        const QString path = systemPath(mountPoint);
        if (!roots.contains(path))
            roots << path;
    }
    if (roots.isEmpty())
        roots << systemPath(QStringLiteral("/"));
    return roots;
}

} // namespace Platform
