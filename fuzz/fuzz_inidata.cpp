// The INI reader on its own, in memory, so the fuzzer reaches far more of it per second than
// through files: every text reads without harm, and what it reads survives being written.
#include "fuzzsupport.h"

#include "platform/inifile.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QSettings::SettingsMap map;
    FUZZ_CHECK(Platform::readIniData(Fuzz::bytes(data, size), map));
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const int type = it.value().userType();
        // Text, bytes, lists of them, or nothing: never a type a binary decoder made.
        FUZZ_CHECK(type == QMetaType::QString || type == QMetaType::QStringList || type == QMetaType::QByteArray
                   || type == QMetaType::QVariantList || type == QMetaType::UnknownType);
        FUZZ_CHECK(!it.key().isEmpty() && !it.key().startsWith(QLatin1Char('/'))
                   && !it.key().contains(QLatin1String("//")));
    }
    QSettings::SettingsMap again;
    FUZZ_CHECK(Platform::readIniData(Platform::writeIniData(map), again));
    FUZZ_CHECK(again == map);
    return 0;
}
