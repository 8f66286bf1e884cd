#include "appfolder.h"

#include "companions.h"
#include "logging.h"
#include "systempaths.h"
#include "userfolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

QString executableBaseName()
{
    const QString exe = QCoreApplication::applicationFilePath();
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
    return QStringLiteral("brevald");
}

} // namespace

QString installationMarkerName()
{
    return QStringLiteral("installation");
}

bool isInstallation(const QString &folder)
{
    return QFileInfo(QDir(folder).filePath(installationMarkerName())).isFile();
}

QStringList appDataCandidates(const QString &programName)
{
    const QString name = programName.isEmpty() ? executableBaseName() : programName;
    QStringList candidates;
    candidates << userDataFolder() + QLatin1Char('/') + name;
    QStringList dataDirs;
    if (systemRoot().isEmpty())
        dataDirs = QFile::decodeName(qgetenv("XDG_DATA_DIRS")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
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

// Data files only: a link or a pipe in the installed folder is not followed, programs stay
// where they are installed, and settings are read in place.
bool isDataFile(const QString &path)
{
    const QFileInfo file(path);
    if (file.suffix() == QLatin1String("conf") || file.fileName() == installationMarkerName())
        return false;
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
        && (info.st_mode & 0111) == 0;
}

// The data files an installation ships, as its marker lists them (one path a line below
// the folder, "#" lines are comments): only those are copied from it, so that whatever else
// lies there (what an earlier version kept in it for root) never reaches anyone's folder.
// Empty when the marker lists none: then every data file is a default.
QStringList shippedFiles(const QString &installation)
{
    QFile marker(QDir(installation).filePath(installationMarkerName()));
    QStringList files;
    if (!marker.open(QIODevice::ReadOnly))
        return files;
    constexpr qint64 kMaxMarkerBytes = 64 * 1024;
    for (const QByteArray &raw : marker.read(kMaxMarkerBytes).split('\n')) {
        const QString line = QFile::decodeName(raw.trimmed());
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString clean = QDir::cleanPath(line);
        if (QDir::isRelativePath(clean) && clean != QLatin1String("..") && !clean.startsWith(QLatin1String("../")))
            files << clean;
    }
    return files;
}

// Copies what the user's folder lacks; the copies belong to the user, who alone reads them
// (the history and the settings are kept beside them).
void seedFrom(const QString &defaults, const QString &target)
{
    QStringList files = isInstallation(defaults) ? shippedFiles(defaults) : QStringList();
    if (files.isEmpty()) {
        for (const QString &sub : {QString(), QStringLiteral("config")}) {
            const QDir from(QDir(defaults).filePath(sub));
            for (const QString &name : from.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
                files << (sub.isEmpty() ? name : sub + QLatin1Char('/') + name);
        }
    }
    for (const QString &file : qAsConst(files)) {
        const QString source = QDir(defaults).filePath(file);
        const QString copy = QDir(target).filePath(file);
        if (!isDataFile(source) || QFileInfo::exists(copy) || QFileInfo(copy).isSymLink()
            || !QFileInfo(QFileInfo(copy).absolutePath()).isDir())
            continue;
        if (!QFile::copy(source, copy)) {
            qCWarning(lcPlatform) << "cannot copy" << source << "to" << copy;
            continue;
        }
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
    const bool installed = isInstallation(candidates.at(found));
    if (found > 0 && !installed && isWritableFolder(candidates.at(found)))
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
        if (found == 0 || installed)
            return userFolder + QLatin1Char('/');
        return QDir::cleanPath(candidates.at(found)) + QLatin1Char('/');
    }
    // A folder the user can write is theirs to fill (the build's own folder, say), unless it
    // is an installation, which nobody's data changes.
    if (!defaults.isEmpty() && (isInstallation(defaults) || !isWritableFolder(defaults)))
        seedFrom(defaults, userFolder);
    return userFolder + QLatin1Char('/');
}

} // namespace Platform
