#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The installation's configuration values: the signature database password, the settings
// cipher key, the update server's base address and the key its updates are signed with.
// Each comes from the first of these INI files "brevald.conf" (group [Config], keys
// DatabasePassword, CipherKey, UpdateServer, CaCertificates, UpdatePublicKey) that gives
// it a well-formed value, else from the build options:
//   1. the user's own, in the application folder: single keys the user overrides;
//   2. the installation's, in Platform::installationConfigFolder() (/etc/brevald);
//   3. the one beside the installed programs, where earlier versions read the
//      installation's settings.
// Each is read where it lies, never copied (Platform::appLocation() does not seed it).
// These values are secrets or trust anchors: never log them.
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

    // The quarantine's limits (group [Quarantine]: FileLimit and TotalLimit in bytes,
    // MaxAgeDays): a larger file is left where it is, the oldest items beyond the total are
    // deleted for good, and so are items older than the age at start-up.
    qint64 quarantineFileLimit = qint64(256) << 20;
    qint64 quarantineTotalLimit = qint64(2) << 30;
    int quarantineMaxAgeDays = 90;

    // The values of the files above, the installed programs' folder being companionFolder().
    // A relative CaCertificates names a file beside the brevald.conf that gives it.
    // An earlier version copied the file beside the installed programs whole into each
    // user's folder, where it shadowed every later change of the installation: a key of the
    // user's file whose value is that file's is dropped from the user's file (and a file
    // left without keys is removed).
    static AppConfig load(const QString &appLocation);
    static AppConfig load(const QString &appLocation, const QString &installedFolder);
    static AppConfig defaults();
    // The name of the file in each of those folders.
    static QString fileName();

    // The 32 key bytes of a well-formed public key text (canonical Base64); empty otherwise.
    static QByteArray decodePublicKey(const QString &text);
};
