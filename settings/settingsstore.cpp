#include "settingsstore.h"

#include "platform/inifile.h"
#include "platform/writeaccess.h"
#include "settings/settingscipher.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <memory>

namespace {

const char group[] = "T3";

bool ProtectionSettings::*fieldOf(SettingsStore::Setting setting)
{
    switch (setting) {
    case SettingsStore::RealTime:
        return &ProtectionSettings::realTime;
    case SettingsStore::Usb:
        return &ProtectionSettings::usb;
    case SettingsStore::Mail:
        return &ProtectionSettings::mail;
    case SettingsStore::MaliciousUrl:
        return &ProtectionSettings::maliciousUrl;
    case SettingsStore::Ransomware:
        return &ProtectionSettings::ransomware;
    case SettingsStore::BlockUsb:
        return &ProtectionSettings::blockUsb;
    }
    return &ProtectionSettings::realTime;
}

// QSettings opens the file itself, waiting for a writer when it is a named pipe and reading a
// device for ever; whatever stands at the name and is not a regular file (after a link) is
// never handed to it.
bool isUsable(const QString &filePath)
{
    const QFileInfo info(filePath);
    return !info.exists() || info.isFile();
}

} // namespace

SettingsStore::SettingsStore(const QString &appLocation, quint64 cipherKey)
    : m_filePath(QDir::cleanPath(appLocation + QStringLiteral("/config/app.ini")))
    , m_key(cipherKey)
{ }

QString SettingsStore::keyName(Setting setting)
{
    return QStringLiteral("P") + QString::number(int(setting) + 1);
}

bool SettingsStore::value(const ProtectionSettings &settings, Setting setting)
{
    return settings.*fieldOf(setting);
}

void SettingsStore::setValue(ProtectionSettings &settings, Setting setting, bool on)
{
    settings.*fieldOf(setting) = on;
}

ProtectionSettings SettingsStore::load() const
{
    ProtectionSettings settings;
    if (!isUsable(m_filePath))
        return settings;
    SettingsCipher cipher(m_key);
    QSettings file(m_filePath, Platform::iniFormat());
    file.beginGroup(QLatin1String(group));
    for (int i = 0; i < SettingCount; ++i) {
        const auto setting = Setting(i);
        const QString stored = file.value(keyName(setting)).toString();
        setValue(settings, setting, cipher.decryptToString(stored) == QLatin1String("1"));
    }
    file.endGroup();
    return settings;
}

bool SettingsStore::save(const ProtectionSettings &settings, const AfterStore &afterStore, QString *error,
                         ProtectionSettings *stored) const
{
    // Unusable, the values are not stored, but they still take effect for the session, as
    // when the file cannot be written.
    std::unique_ptr<QSettings> file;
    if (isUsable(m_filePath)) {
        file = std::make_unique<QSettings>(m_filePath, Platform::iniFormat());
        file->beginGroup(QLatin1String(group));
    }
    SettingsCipher cipher(m_key);
    ProtectionSettings kept = settings;
    // Two passes, "on" first: the system changes that switching on brings (hosts block,
    // USB block) take place before those that switching off brings. A refused switch-on is
    // turned off before the second pass, so it is stored and undone with the others that are
    // off; the file, written once at the end, holds only that last value.
    for (const bool pass : {true, false}) {
        for (int i = 0; i < SettingCount; ++i) {
            const auto setting = Setting(i);
            if (value(kept, setting) != pass)
                continue;
            if (file)
                file->setValue(keyName(setting),
                               cipher.encryptToString(pass ? QStringLiteral("1") : QStringLiteral("0")));
            if (afterStore && !afterStore(setting, pass) && pass)
                setValue(kept, setting, false);
        }
    }
    if (stored)
        *stored = kept;
    if (!file) {
        if (error)
            *error = QStringLiteral("the settings file %1 is not a regular file (a folder, a named pipe or a device "
                                    "stands in its place); remove it, then save again")
                         .arg(QDir::toNativeSeparators(m_filePath));
        return false;
    }
    file->endGroup();
    file->sync();
    if (file->status() != QSettings::NoError) {
        if (error) {
            const QString folder = QDir::toNativeSeparators(QFileInfo(m_filePath).absolutePath());
            *error = Platform::isWriteProtected(m_filePath)
                ? QStringLiteral(
                      "the settings file %1 could not be written: the file or its folder %2 is closed to this user")
                      .arg(QDir::toNativeSeparators(m_filePath), folder)
                : QStringLiteral("the settings file %1 could not be written in the folder %2 (the disk may be full)")
                      .arg(QDir::toNativeSeparators(m_filePath), folder);
        }
        return false;
    }
    return true;
}
