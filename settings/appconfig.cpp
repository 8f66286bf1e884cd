#include "appconfig.h"

#include "buildconfig.h"
#include "platform/inifile.h"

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

// The password is passed on as the database key, so it keeps the form the build enforces.
bool isPassword(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() > 127 || !c.isLetterOrNumber())
            return false;
    }
    return true;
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
    const QString key = QStringLiteral(BREVALD_DEFAULT_UPDATE_PUBLIC_KEY);
    if (!decodePublicKey(key).isEmpty())
        config.updatePublicKey = key;
    return config;
}

QByteArray AppConfig::decodePublicKey(const QString &text)
{
    constexpr int kKeyBytes = 32;
    const QByteArray encoded = text.toLatin1();
    const QByteArray::FromBase64Result key
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Only the one spelling: a key that merely decodes could hide a typo.
    if (!key || key.decoded.size() != kKeyBytes || key.decoded.toBase64() != encoded)
        return QByteArray();
    return key.decoded;
}

AppConfig AppConfig::load(const QString &appLocation)
{
    AppConfig config = defaults();
    const QString file = appLocation + QStringLiteral("/brevald.conf");
    if (!QFileInfo(file).isFile())
        return config;
    QSettings ini(file, Platform::iniFormat());
    ini.beginGroup(QStringLiteral("Config"));
    // A value that is present but malformed leaves the build's value in place: the file is
    // written by hand, and a typo must not turn into an empty password or key.
    const QString password = ini.value(QStringLiteral("DatabasePassword")).toString();
    if (isPassword(password))
        config.databasePassword = password;
    config.cipherKey = parseKey(ini.value(QStringLiteral("CipherKey")).toString(), config.cipherKey);
    const QString server = ini.value(QStringLiteral("UpdateServer")).toString().trimmed();
    if (!server.isEmpty())
        config.updateServer = withSlash(server);
    config.caCertificates = ini.value(QStringLiteral("CaCertificates"), config.caCertificates).toString();
    const QString key = ini.value(QStringLiteral("UpdatePublicKey")).toString().trimmed();
    if (!decodePublicKey(key).isEmpty())
        config.updatePublicKey = key;
    // A count that is not a positive whole number keeps the scanner's own.
    const auto count = [&ini](const char *name) {
        bool ok = false;
        const qint64 value = ini.value(QLatin1String(name)).toString().trimmed().toLongLong(&ok);
        return ok && value > 0 ? value : 0;
    };
    config.archiveDepth = count("ArchiveDepth");
    config.archiveMembers = count("ArchiveMembers");
    config.archiveExpandedMiB = count("ArchiveExpandedMiB");
    config.archiveMemberMiB = count("ArchiveMemberMiB");
    ini.endGroup();
    return config;
}
