/*
 * Turns fixed Unix locations into paths under the folder named by BREVALD_SYSROOT, or leaves them
 * as they are when it is unset, reading the variable afresh on each call so that no path is cached
 * here.
 */
#include "systempaths.h"

#include "userfolders.h"

#include <QDir>
#include <QFile>

namespace Platform {

QString systemRoot()
{
    const QString root = QFile::decodeName(qgetenv("BREVALD_SYSROOT"));
    if (root.isEmpty())
        return QString();
    // A relative folder is resolved against the current directory.
    return QDir::cleanPath(QDir(root).absolutePath());
}

QString systemPath(const QString &absolutePath)
{
    const QString root = systemRoot();
    if (root.isEmpty())
        return absolutePath;
    return QDir::cleanPath(root + QLatin1Char('/') + absolutePath);
}

QString systemProgramsFolder()
{
    return systemPath(QStringLiteral("/usr/bin"));
}
QString hostsFile()
{
    return systemPath(QStringLiteral("/etc/hosts"));
}

QString installationConfigFolder()
{
    return systemPath(QStringLiteral("/etc/brevald"));
}

QString registryRoot(const QString &hive)
{
    // The match is exact, so callers pass the canonical long name. userConfigFolder is already
    // inside the sandbox; systemPath here would add the root twice.
    if (hive == QLatin1String("HKEY_CURRENT_USER"))
        return userConfigFolder() + QStringLiteral("/brevald/registry/") + hive;
    return installationConfigFolder() + QStringLiteral("/registry/") + hive;
}

QString modprobeFolder()
{
    return systemPath(QStringLiteral("/etc/modprobe.d"));
}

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

QString nativePath(const QString &path)
{
    // "HKCU\Software" becomes "HKCU/Software", which registryKeyFile then splits at "/".
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

} // namespace Platform
