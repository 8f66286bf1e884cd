#include "userfolders.h"

#include "atomicfile.h"
#include "systempaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTextStream>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// XDG folders that the real system resolves from the environment; inside the sandbox they
// always sit at their default place under the sandboxed home.
QString xdgFolder(const char *variable, const QString &fallbackUnderHome)
{
    if (systemRoot().isEmpty()) {
        const QString value = QFile::decodeName(qgetenv(variable));
        if (!value.isEmpty() && QDir::isAbsolutePath(value))
            return QDir::cleanPath(value);
    }
    return homeFolder() + QLatin1Char('/') + fallbackUnderHome;
}

// Reads ~/.config/user-dirs.dirs, the file in which desktops record the user's folders.
QString userDir(const char *key, const QString &fallback)
{
    QFile file(userConfigFolder() + QStringLiteral("/user-dirs.dirs"));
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

QString userName()
{
    if (const passwd *pw = ::getpwuid(::geteuid()))
        return QFile::decodeName(pw->pw_name);
    const QString fromEnv = QFile::decodeName(qgetenv("USER"));
    return fromEnv.isEmpty() ? QString::number(::geteuid()) : fromEnv;
}

QString homeFolder()
{
    if (!systemRoot().isEmpty())
        return systemPath(QStringLiteral("/home/") + userName());
    return QDir::homePath();
}

QString usersRoot()
{
    return systemPath(QStringLiteral("/home"));
}
QString userAppDataRoot()
{
    return homeFolder() + QStringLiteral("/.local");
}
QString userConfigFolder()
{
    return xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config"));
}
QString userDataFolder()
{
    return xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share"));
}
QString userStateFolder()
{
    return xdgFolder("XDG_STATE_HOME", QStringLiteral(".local/state"));
}
QString startupFolder()
{
    return userConfigFolder() + QStringLiteral("/autostart");
}
QString desktopFolder()
{
    return userDir("XDG_DESKTOP_DIR", QStringLiteral("Desktop"));
}
QString downloadsFolder()
{
    return userDir("XDG_DOWNLOAD_DIR", QStringLiteral("Downloads"));
}
QString documentsFolder()
{
    return userDir("XDG_DOCUMENTS_DIR", QStringLiteral("Documents"));
}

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
    struct stat info
    {
    };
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
    const QString state = userStateFolder() + QStringLiteral("/brevald");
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
        folder = QFileInfo(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"))).canonicalFilePath();
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            return recordedTempFolder();
    }
    folder = QDir::cleanPath(folder);
    return keepPrivate(folder) ? folder : QString();
}

} // namespace Platform
