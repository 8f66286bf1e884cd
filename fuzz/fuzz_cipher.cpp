// The settings file holds every protection value as the cipher's Base64 text; whoever can
// write that file chooses what the decryption sees.
#include "fuzzsupport.h"

#include "settings/settingscipher.h"

namespace {
constexpr quint64 kKey = Q_UINT64_C(0x0123456789ABCDEF);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);

    // As stored: Base64 text, then the raw form.
    SettingsCipher cipher(kKey);
    cipher.decryptToString(QString::fromLatin1(input));
    cipher.decryptToByteArray(input);

    if (size < 2)
        return 0;
    // The input as a value to store: any mode combination must give it back unchanged, and
    // a single changed byte of a protected ciphertext must be refused.
    const uchar modes = data[0];
    const uchar damage = data[1];
    const QByteArray plain = input.mid(2);
    cipher.setCompressionMode(SettingsCipher::CompressionMode(modes % 3));
    cipher.setIntegrityProtectionMode(SettingsCipher::IntegrityProtectionMode((modes / 3) % 3));

    const QByteArray stored = cipher.encryptToByteArray(plain);
    FUZZ_CHECK(cipher.lastError() == SettingsCipher::ErrorNoError);
    FUZZ_CHECK(stored.size() >= 3);
    FUZZ_CHECK(cipher.decryptToByteArray(stored) == plain);
    FUZZ_CHECK(cipher.lastError() == SettingsCipher::ErrorNoError);

    const QString text = cipher.encryptToString(plain);
    FUZZ_CHECK(cipher.decryptToByteArray(text) == plain);

    if (cipher.integrityProtectionMode() != SettingsCipher::ProtectionNone && damage != 0) {
        QByteArray damaged = stored;
        const int position = 2 + int(modes) % (damaged.size() - 2);
        damaged[position] = char(damaged.at(position) ^ damage);
        FUZZ_CHECK(cipher.decryptToByteArray(damaged).isEmpty());
        FUZZ_CHECK(cipher.lastError() == SettingsCipher::ErrorIntegrityFailed);
    }

    // Another key fails like any damaged value.
    SettingsCipher other(kKey ^ (quint64(modes | 1) << 8));
    other.decryptToByteArray(stored);
    return 0;
}
