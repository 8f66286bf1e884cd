#include "appconfig.h"

#include "buildconfig.h"

#include <QFileInfo>
#include <QSettings>

namespace {

quint64 parseKey(const QString &text, quint64 fallback)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    const quint64 value = trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
        ? trimmed.mid(2).toULongLong(&ok, 16)
        : trimmed.toULongLong(&ok, 10);
    return ok ? value : fallback;
}

QString withSlash(QString url)
{
    if (!url.isEmpty() && !url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

} // namespace

AppConfig AppConfig::defaults()
{
    AppConfig config;
    config.databasePassword = QStringLiteral(BREVALD_DEFAULT_DB_PASSWORD);
    config.cipherKey = parseKey(QStringLiteral(BREVALD_DEFAULT_CIPHER_KEY), 0);
    config.updateServer = withSlash(QStringLiteral(BREVALD_DEFAULT_UPDATE_URL));
    return config;
}

AppConfig AppConfig::load(const QString &appLocation)
{
    AppConfig config = defaults();
    const QString file = appLocation + QStringLiteral("/brevald.conf");
    if (!QFileInfo(file).isFile())
        return config;
    QSettings ini(file, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Config"));
    config.databasePassword = ini.value(QStringLiteral("DatabasePassword"), config.databasePassword).toString();
    config.cipherKey = parseKey(ini.value(QStringLiteral("CipherKey")).toString(), config.cipherKey);
    config.updateServer = withSlash(ini.value(QStringLiteral("UpdateServer"), config.updateServer).toString());
    config.caCertificates = ini.value(QStringLiteral("CaCertificates"), config.caCertificates).toString();
    ini.endGroup();
    return config;
}
