#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The installation's configuration values: the signature database password, the settings
// cipher key, the update server's base address and the key its updates are signed with.
// Defaults come from the build options; an installation overrides them without a rebuild
// with the INI file "brevald.conf" in the application folder (group [Config], keys
// DatabasePassword, CipherKey, UpdateServer, CaCertificates, UpdatePublicKey). These values
// are secrets or trust anchors: never log them.
struct AppConfig
{
    QString databasePassword;
    quint64 cipherKey = 0;
    QString updateServer; // base address, ends with "/"
    QString caCertificates; // optional PEM bundle trusted besides the system's, empty by default
    // Base64 of the raw 32-byte Ed25519 public key of the update publisher; empty: updates
    // are not required to be signed.
    QString updatePublicKey;

    // The quarantine's limits (group [Quarantine]: FileLimit and TotalLimit in bytes,
    // MaxAgeDays): a larger file is left where it is, the oldest items beyond the total are
    // deleted for good, and so are items older than the age at start-up.
    qint64 quarantineFileLimit = qint64(256) << 20;
    qint64 quarantineTotalLimit = qint64(2) << 30;
    int quarantineMaxAgeDays = 90;

    // Defaults overridden by <appLocation>/brevald.conf when it exists.
    static AppConfig load(const QString &appLocation);
    static AppConfig defaults();

    // The 32 key bytes of a well-formed public key text (canonical Base64); empty otherwise.
    static QByteArray decodePublicKey(const QString &text);
};
