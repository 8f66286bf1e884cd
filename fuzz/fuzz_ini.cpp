// The INI files of the application folder read through QSettings: the settings file
// (config/app.ini), the version file (version.ini) and the installation's configuration
// (brevald.conf). Each is read and then written back the way the program does.
#include "fuzzsupport.h"

#include "platform/inifile.h"
#include "settings/appconfig.h"
#include "settings/settingsstore.h"
#include "update/versionfile.h"

#include <QSettings>

namespace {

constexpr quint64 kKey = Q_UINT64_C(0x0F1E2D3C4B5A6978);

bool sameSettings(const ProtectionSettings &a, const ProtectionSettings &b)
{
    for (int i = 0; i < SettingsStore::SettingCount; ++i) {
        const auto s = SettingsStore::Setting(i);
        if (SettingsStore::value(a, s) != SettingsStore::value(b, s))
            return false;
    }
    return true;
}

// Every value outside the store's own group, as the settings class reads it.
QMap<QString, QVariant> foreignValues(const QString &file)
{
    QMap<QString, QVariant> values;
    QSettings ini(file, Platform::iniFormat());
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys) {
        if (!key.startsWith(QLatin1String("T3/")))
            values.insert(key, ini.value(key));
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const QString app = Fuzz::scratchFolder() + QStringLiteral("/app");
    Fuzz::writeFile(app + QStringLiteral("/config/app.ini"), input);
    Fuzz::writeFile(app + QStringLiteral("/version.ini"), input);
    Fuzz::writeFile(app + QStringLiteral("/brevald.conf"), input);

    // The reader itself: whatever it makes of the text, writing that out and reading it
    // again gives the same values.
    QSettings::SettingsMap map;
    FUZZ_CHECK(Platform::readIniData(input, map));
    QSettings::SettingsMap again;
    FUZZ_CHECK(Platform::readIniData(Platform::writeIniData(map), again));
    FUZZ_CHECK(again == map);

    const AppConfig config = AppConfig::load(app);
    // Values that will not do keep the build's: never an empty password or server.
    FUZZ_CHECK(!config.databasePassword.isEmpty());
    FUZZ_CHECK(config.updateServer.endsWith(QLatin1Char('/')));

    VersionFile::read(app);

    const SettingsStore store(app, kKey);
    const ProtectionSettings loaded = store.load();
    const QMap<QString, QVariant> others = foreignValues(store.filePath());

    // Saving what was shown brings back the same settings, and keeps the rest of the file.
    ProtectionSettings changed = loaded;
    changed.maliciousUrl = !changed.maliciousUrl;
    if (store.save(changed)) {
        FUZZ_CHECK(sameSettings(store.load(), changed));
        FUZZ_CHECK(foreignValues(store.filePath()) == others);
    }

    if (VersionFile::write(app, QStringLiteral("42")))
        FUZZ_CHECK(VersionFile::read(app) == QLatin1String("42"));
    return 0;
}
