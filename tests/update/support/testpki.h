#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A throw-away certificate authority and a server certificate for 127.0.0.1, made with the
// openssl command when the test starts and gone when it ends. Nothing is kept on disk.
class TestPki
{
public:
    TestPki();
    bool isValid() const { return m_valid; }
    QString error() const { return m_error; }

    QString caFile() const; // PEM of the authority, for the client to trust
    QByteArray serverCertificate() const;
    QByteArray serverKey() const;

private:
    bool run(const QStringList &arguments);

    QTemporaryDir m_dir;
    bool m_valid = false;
    QString m_error;
};
