#pragma once

#include <QString>
#include <QtGlobal>

// The installation's configuration values: the signature database password, the settings
// cipher key and the update server's base address. Defaults come from the build options;
// an installation overrides them without a rebuild with the INI file "brevald.conf" in the
// application folder (group [Config], keys DatabasePassword, CipherKey, UpdateServer,
// CaCertificates). These values are secrets or trust anchors: never log them.
struct AppConfig
{
    QString databasePassword;
    quint64 cipherKey = 0;
    QString updateServer;      // base address, ends with "/"
    QString caCertificates;    // optional PEM bundle trusted besides the system's, empty by default

    // Defaults overridden by <appLocation>/brevald.conf when it exists.
    static AppConfig load(const QString &appLocation);
    static AppConfig defaults();
};
