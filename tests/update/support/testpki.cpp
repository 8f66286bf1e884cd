/*
 * Builds a small certificate chain by running the openssl command three times in a temporary
 * folder. The constructor writes the configuration, then makes a self-signed authority, a server
 * key with its request, and a server certificate that the last step signs with the files of the
 * first two. A failing step ends the chain, leaves its message in m_error and m_valid false, so
 * callers check isValid() before using the rest. The accessors work on files in that folder, which
 * goes away with the object.
 */
#include "testpki.h"

#include "testfiles.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

// Our own configuration, so neither the system's openssl.cnf nor its defaults shape the
// certificates: a server certificate that newer verifiers reject would fail the tests.
const char kConfig[] = "[req]\n"
                       "distinguished_name = dn\n"
                       "prompt = no\n"
                       "[dn]\n"
                       "CN = Brevald Test Authority\n"
                       "[v3_ca]\n"
                       "basicConstraints = critical,CA:TRUE\n"
                       "keyUsage = critical,keyCertSign,cRLSign\n"
                       "subjectKeyIdentifier = hash\n"
                       "[v3_server]\n"
                       "basicConstraints = critical,CA:FALSE\n"
                       "keyUsage = critical,digitalSignature\n"
                       "extendedKeyUsage = serverAuth\n"
                       "subjectAltName = IP:127.0.0.1\n"
                       "subjectKeyIdentifier = hash\n"
                       "authorityKeyIdentifier = keyid\n";

using TestFiles::readAll;

} // namespace

TestPki::TestPki()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    QFile config(m_dir.filePath(QStringLiteral("openssl.cnf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(kConfig) < 0) {
        m_error = QStringLiteral("cannot write the openssl configuration");
        return;
    }
    // The text may still sit in QFile's buffer. Closing puts it on disk before the openssl
    // processes read it.
    config.close();

    const QString ec = QStringLiteral("ec_paramgen_curve:prime256v1");
    // The && chain stops at the first failure, so m_error keeps the output of the step that
    // failed. -nodes leaves the keys unencrypted, as nobody is there to type a passphrase, and
    // -set_serial spares openssl a serial number file.
    m_valid
        = run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
               QStringLiteral("-pkeyopt"), ec, QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
               QStringLiteral("-extensions"), QStringLiteral("v3_ca"), QStringLiteral("-keyout"),
               QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem")})
        && run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), ec, QStringLiteral("-nodes"), QStringLiteral("-subj"),
                QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), QStringLiteral("server.key"),
                QStringLiteral("-out"), QStringLiteral("server.csr")})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-extfile"), QStringLiteral("openssl.cnf"), QStringLiteral("-extensions"),
                QStringLiteral("v3_server"), QStringLiteral("-out"), QStringLiteral("server.pem")});
    // Only the authority's certificate is needed from here on.
    QFile::remove(m_dir.filePath(QStringLiteral("ca.key")));
}

bool TestPki::run(const QStringList &arguments)
{
    // The two req calls name no configuration file, so OPENSSL_CONF is what makes them read ours.
    // HOME and RANDFILE point into the temporary folder to keep openssl away from the user's own
    // files.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OPENSSL_CONF"), m_dir.filePath(QStringLiteral("openssl.cnf")));
    env.insert(QStringLiteral("HOME"), m_dir.path());
    env.insert(QStringLiteral("RANDFILE"), m_dir.filePath(QStringLiteral(".rnd")));
    QProcess openssl;
    openssl.setProcessEnvironment(env);
    openssl.setWorkingDirectory(m_dir.path());
    // openssl writes its diagnostics to standard error; merged, they are part of what readAll()
    // returns for m_error.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the program could not be started. There is no output
    // then, and errorString() below tells the reason.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl ") + arguments.first() + QStringLiteral(": ")
            + QString::fromLocal8Bit(openssl.readAll()) + openssl.errorString();
        return false;
    }
    return true;
}

QString TestPki::caFile() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}
QByteArray TestPki::serverCertificate() const
{
    return readAll(m_dir.filePath(QStringLiteral("server.pem")));
}
QByteArray TestPki::serverKey() const
{
    return readAll(m_dir.filePath(QStringLiteral("server.key")));
}
