#include "versionfile.h"

#include "platform/inifile.h"

#include <QDir>
#include <QSettings>

namespace VersionFile {

namespace {
const QString kGroup = QStringLiteral("T1");
const QString kKey = QStringLiteral("Version");
}

QString path(const QString &appLocation)
{
    return QDir(appLocation).filePath(QStringLiteral("version.ini"));
}

QString read(const QString &appLocation)
{
    QSettings ini(path(appLocation), Platform::iniFormat());
    ini.beginGroup(kGroup);
    const QString number = ini.value(kKey).toString();
    ini.endGroup();
    return number;
}

bool write(const QString &appLocation, const QString &number)
{
    QSettings ini(path(appLocation), Platform::iniFormat());
    ini.beginGroup(kGroup);
    ini.setValue(kKey, number);
    ini.endGroup();
    ini.sync();
    return ini.status() == QSettings::NoError;
}

} // namespace VersionFile
