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
    // The bounds of reading archives (keys ArchiveDepth, ArchiveMembers, ArchiveExpandedMiB,
    // ArchiveMemberMiB); 0: the scanner's own (ArchiveScan::Limits).
    qint64 archiveDepth = 0;
    qint64 archiveMembers = 0;
    qint64 archiveExpandedMiB = 0;
    qint64 archiveMemberMiB = 0;

    // Defaults overridden by <appLocation>/brevald.conf when it exists.
    static AppConfig load(const QString &appLocation);
    static AppConfig defaults();

    // The 32 key bytes of a well-formed public key text (canonical Base64); empty otherwise.
    static QByteArray decodePublicKey(const QString &text);
};
