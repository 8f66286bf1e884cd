#include "appconfig.h"

#include "buildconfig.h"
#include "platform/atomicfile.h"
#include "platform/companions.h"
#include "platform/inifile.h"
#include "platform/logging.h"
#include "platform/ownfile.h"
#include "platform/systempaths.h"

#include <QDir>
#include <QFile>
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

QString AppConfig::fileName()
{
    return QStringLiteral("brevald.conf");
}

namespace {

// A hand-written file of a few keys; anything larger is no configuration of ours.
constexpr qint64 kMaxConfigBytes = 1 << 20;

struct ConfigFile
{
    QString folder;
    QSettings::SettingsMap values;
};

ConfigFile readConfig(const QString &folder)
{
    ConfigFile file;
    file.folder = QDir::cleanPath(folder);
    QByteArray data;
    const QString path = QDir(file.folder).filePath(AppConfig::fileName());
    if (QFileInfo::exists(path)
        && Platform::readOwnFile(path, &data, nullptr, Platform::OwnFileLinks::Follow, kMaxConfigBytes))
        Platform::readIniData(data, file.values);
    return file;
}

QString text(const ConfigFile &file, const char *key)
{
    return file.values.value(QStringLiteral("Config/") + QLatin1String(key)).toString();
}

// Takes the well-formed values of one file over those already there.
void apply(AppConfig &config, const ConfigFile &file)
{
    // A value that is present but malformed leaves the value below in place: the file is
    // written by hand, and a typo must not turn into an empty password or key.
    const QString password = text(file, "DatabasePassword");
    if (isPassword(password))
        config.databasePassword = password;
    config.cipherKey = parseKey(text(file, "CipherKey"), config.cipherKey);
    const QString server = text(file, "UpdateServer").trimmed();
    if (!server.isEmpty())
        config.updateServer = withSlash(server);
    const QString bundle = text(file, "CaCertificates").trimmed();
    if (!bundle.isEmpty())
        config.caCertificates = QDir(file.folder).absoluteFilePath(bundle);
    const QString key = text(file, "UpdatePublicKey").trimmed();
    if (!AppConfig::decodePublicKey(key).isEmpty())
        config.updatePublicKey = key;
    // The quarantine's limits: a value that is not a positive number leaves the one below.
    const auto positive = [&file](const char *key, qint64 fallback) {
        bool ok = false;
        const qint64 value = file.values.value(QStringLiteral("Quarantine/") + QLatin1String(key))
                                 .toString()
                                 .trimmed()
                                 .toLongLong(&ok);
        return ok && value > 0 ? value : fallback;
    };
    config.quarantineFileLimit = positive("FileLimit", config.quarantineFileLimit);
    config.quarantineTotalLimit = positive("TotalLimit", config.quarantineTotalLimit);
    config.quarantineMaxAgeDays = int(qMin<qint64>(positive("MaxAgeDays", config.quarantineMaxAgeDays), 36500));
    // A count that is not a positive whole number keeps the one below (0: the scanner's own).
    const auto count = [&file](const char *name, qint64 fallback) {
        bool ok = false;
        const qint64 value = text(file, name).trimmed().toLongLong(&ok);
        return ok && value > 0 ? value : fallback;
    };
    config.archiveDepth = count("ArchiveDepth", config.archiveDepth);
    config.archiveMembers = count("ArchiveMembers", config.archiveMembers);
    config.archiveExpandedMiB = count("ArchiveExpandedMiB", config.archiveExpandedMiB);
    config.archiveMemberMiB = count("ArchiveMemberMiB", config.archiveMemberMiB);
}

// The user's copy of the earlier installation file, made by an earlier version's first
// start: what it still shares with that file stops hiding the installation's settings.
void dropSeededValues(ConfigFile &user, const ConfigFile &installed)
{
    bool dropped = false;
    for (auto it = user.values.begin(); it != user.values.end();) {
        const auto old = installed.values.constFind(it.key());
        if (old != installed.values.cend() && old.value() == it.value()) {
            it = user.values.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (!dropped)
        return;
    const QString path = QDir(user.folder).filePath(AppConfig::fileName());
    QString error;
    const bool done = user.values.isEmpty()
        ? QFile::remove(path)
        : Platform::writeFileAtomically(path, Platform::writeIniData(user.values), &error);
    if (!done)
        qCWarning(lcPlatform) << "cannot drop the installation's values from" << path << error;
}

} // namespace

AppConfig AppConfig::load(const QString &appLocation)
{
    return load(appLocation, Platform::companionFolder());
}

AppConfig AppConfig::load(const QString &appLocation, const QString &installedFolder)
{
    AppConfig config = defaults();
    const ConfigFile installed = readConfig(installedFolder);
    const ConfigFile system = readConfig(Platform::installationConfigFolder());
    apply(config, installed);
    apply(config, system);
    // A copy run from a folder of its own reads its one file once.
    if (!appLocation.isEmpty() && QDir::cleanPath(appLocation) != installed.folder) {
        ConfigFile user = readConfig(appLocation);
        if (!user.values.isEmpty() && !installed.values.isEmpty())
            dropSeededValues(user, installed);
        apply(config, user);
    }
    return config;
}
