#include "versionfile.h"

#include "platform/atomicfile.h"
#include "platform/inifile.h"
#include "platform/ownfile.h"

#include <QDir>
#include <QSettings>

namespace VersionFile {

namespace {

const QString kKey = QStringLiteral("T1/Version");
// A version file is a line or two; anything larger is not one.
constexpr qint64 kMaxBytes = 64 * 1024;

// The file's keys. Read only when it is a regular file of a plausible size: a named pipe or a
// device in its place would block the start-up for ever.
QSettings::SettingsMap readKeys(const QString &appLocation)
{
    QSettings::SettingsMap map;
    QByteArray content;
    if (Platform::readOwnFile(path(appLocation), &content, nullptr, Platform::OwnFileLinks::Follow, kMaxBytes))
        Platform::readIniData(content, map);
    return map;
}

} // namespace

QString path(const QString &appLocation)
{
    return QDir(appLocation).filePath(QStringLiteral("version.ini"));
}

QString read(const QString &appLocation)
{
    return readKeys(appLocation).value(kKey).toString();
}

bool write(const QString &appLocation, const QString &number, QString *error)
{
    // The other keys stay, as the settings class would keep them; whatever is not a regular
    // file at the name is replaced.
    QSettings::SettingsMap map = readKeys(appLocation);
    map.insert(kKey, number);
    return Platform::writeFileAtomically(path(appLocation), Platform::writeIniData(map), error);
}

} // namespace VersionFile
