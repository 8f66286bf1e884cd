// The update operation without a window: a real HTTPS server on 127.0.0.1 trusted through a
// throw-away authority, a list signed with a throw-away publisher key, and the real encrypted
// database of a sandboxed application folder. What each way of ending leaves behind.
#include "update/signatureupdate.h"

#include "fixturedb.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "scan/signaturedatabase.h"
#include "testpki.h"
#include "update/updatesignature.h"
#include "update/versionfile.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QString kPassword = QStringLiteral("OpTest7Password");
const QString kOld = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kNew = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kListPath = QStringLiteral("/files/update.txt");
const QString kVersionPath = QStringLiteral("/srv/version.php");

} // namespace

class TestSignatureUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endings_data();
    void endings();

private:
    QString dbPath() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }
    QString listFile() const { return m_sandbox->appDir() + QStringLiteral("/update.txt"); }

    std::unique_ptr<TestPki> m_pki;
    QByteArray m_publisherKey;
    QString m_publisherPublic;
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<HttpsServer> m_server;
};

void TestSignatureUpdate::initTestCase()
{
    qunsetenv("SSL_CERT_FILE");
    m_pki = std::make_unique<TestPki>();
    QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    QString error;
    QVERIFY2(UpdateSignature::generateKey(&m_publisherKey, &m_publisherPublic, &error), qPrintable(error));
}

void TestSignatureUpdate::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_server = std::make_unique<HttpsServer>(*m_pki);
    QVERIFY(m_server->start());
    QVERIFY(FixtureDb::create(dbPath(), kPassword, {{QStringLiteral("Old.Threat"), kOld}}));
    QVERIFY(VersionFile::write(m_sandbox->appDir(), QStringLiteral("9")));
}

void TestSignatureUpdate::cleanup()
{
    m_server.reset();
    m_sandbox.reset();
}

void TestSignatureUpdate::endings_data()
{
    using Ending = SignatureUpdate::Ending;
    QTest::addColumn<QString>("fault");
    QTest::addColumn<SignatureUpdate::Ending>("ending");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("listFetched");
    QTest::addColumn<bool>("listKept"); // the downloaded file is still there afterwards

    QTest::newRow("installed") << "" << Ending::Installed << "" << true << false;
    QTest::newRow("no server") << "refused" << Ending::NoConnection << "no connection to 127.0.0.1" << false << false;
    QTest::newRow("server number not higher") << "same number" << Ending::UpToDate << "" << false << false;
    QTest::newRow("address names another file")
        << "other name" << Ending::DownloadFailed << "the list address does not name update.txt" << false << false;
    QTest::newRow("announced size over the limit")
        << "huge" << Ending::DownloadFailed << "a list of 268435457 bytes is over the limit of 256 MiB" << false
        << false;
    QTest::newRow("list not on the server") << "404" << Ending::DownloadFailed << "HTTP status 404" << true << false;
    QTest::newRow("shorter list, whole") << "short" << Ending::SizeMismatch << "" << true << true;
    QTest::newRow("list changed on the way")
        << "byte" << Ending::Unauthentic << "Update refused: the list does not match its digest" << true << false;
    QTest::newRow("version file cannot be written") << "version file" << Ending::InstallFailed << "" << true << false;
    // Fields after the address that are no digest are the server's own: without a key the
    // list installs; with one, the digest and signature it needs are still missing.
    QTest::newRow("a field of the server's own, no key") << "own field" << Ending::Installed << "" << true << false;
    QTest::newRow("a trailing separator, no key") << "trailing" << Ending::Installed << "" << true << false;
    QTest::newRow("a field of the server's own, key configured")
        << "own field, key" << Ending::Unauthentic << "Update refused: the signature is missing" << true << false;
}

void TestSignatureUpdate::endings()
{
    QFETCH(QString, fault);
    QFETCH(SignatureUpdate::Ending, ending);
    QFETCH(QString, reason);
    QFETCH(bool, listFetched);
    QFETCH(bool, listKept);

    const QByteArray list
        = "Below@" + kOld.toLatin1().replace('0', '1') + "@9\nNew.Threat@" + kNew.toLatin1() + "@10\n";
    QByteArray number = "010";
    QByteArray size = QByteArray::number(list.size());
    QString address = m_server->url(kListPath);
    QByteArray served = list;
    if (fault == QLatin1String("same number"))
        number = "9";
    else if (fault == QLatin1String("other name"))
        address = m_server->url(QStringLiteral("/files/version.ini"));
    else if (fault == QLatin1String("huge"))
        size = QByteArray::number((qint64(256) << 20) + 1);
    else if (fault == QLatin1String("short"))
        served = list.left(list.size() - 1); // sent whole with its own length: only the size test sees it
    else if (fault == QLatin1String("byte"))
        served[served.size() - 2] = '1';
    const QString localBefore = fault == QLatin1String("version file") ? QString() : QStringLiteral("9");
    if (fault == QLatin1String("version file")) {
        // A folder in its place: read as no number, never written.
        QVERIFY(QFile::remove(VersionFile::path(m_sandbox->appDir())));
        QVERIFY(QDir().mkdir(VersionFile::path(m_sandbox->appDir())));
    }
    if (fault != QLatin1String("404"))
        m_server->serve(kListPath, served);
    QByteArray reply = signedVersionReply(number, size, address, list, m_publisherKey);
    if (fault.startsWith(QLatin1String("own field")))
        reply = number + '@' + size + '@' + address.toUtf8() + "@served-by-example";
    else if (fault == QLatin1String("trailing"))
        reply = number + '@' + size + '@' + address.toUtf8() + "@\r\n";
    m_server->serve(kVersionPath, reply);

    SignatureUpdate::Options options;
    options.appLocation = m_sandbox->appDir();
    options.serverAddress
        = fault == QLatin1String("refused") ? refusedBaseUrl() : m_server->url(QStringLiteral("srv/"));
    options.caCertificates = m_pki->caFile();
    options.publicKey
        = fault == QLatin1String("own field") || fault == QLatin1String("trailing") ? QString() : m_publisherPublic;
    // Counts the connections handed out and whether each was given back before the end.
    int opened = 0;
    int open = 0;
    options.openDatabase = [&] {
        ++opened;
        ++open;
        SignatureDatabase(dbPath(), kPassword).open();
        return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    };
    options.closeDatabase = [&] {
        --open;
        SignatureDatabase(QString(), QString()).close();
    };
    SignatureUpdate update(options);
    QSignalSpy finished(&update, &SignatureUpdate::finished);
    QSignalSpy started(&update, &SignatureUpdate::downloadStarted);

    const SignatureUpdate::Outcome outcome = update.run();

    QCOMPARE(outcome.ending, ending);
    QCOMPARE(outcome.reason, reason);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<SignatureUpdate::Outcome>().ending, ending);
    QCOMPARE(m_server->requests().contains(kListPath), listFetched);
    QCOMPARE(started.size(), listFetched ? 1 : 0);
    QCOMPARE(QFile::exists(listFile()), listKept);
    // The database is reached only with an authentic list, and never left open.
    const bool reachesDatabase
        = ending == SignatureUpdate::Ending::Installed || ending == SignatureUpdate::Ending::InstallFailed;
    QCOMPARE(opened, reachesDatabase ? 1 : 0);
    QCOMPARE(open, 0);

    const bool installed = ending == SignatureUpdate::Ending::Installed;
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), installed ? QStringLiteral("010") : localBefore);
    if (reachesDatabase) {
        FixtureDb::Rows rows {{QStringLiteral("Old.Threat"), kOld}};
        if (installed)
            rows.append({QStringLiteral("New.Threat"), kNew});
        QCOMPARE(FixtureDb::rows(dbPath(), kPassword), rows);
    }
    QCOMPARE(outcome.number, installed ? QStringLiteral("010") : QString());
    QCOMPARE(outcome.digests, installed ? QStringList {kNew} : QStringList());
    if (ending == SignatureUpdate::Ending::SizeMismatch) {
        QCOMPARE(outcome.announced, qint64(list.size()));
        QCOMPARE(outcome.stored, qint64(served.size()));
    }
}

QTEST_GUILESS_MAIN(TestSignatureUpdate)
#include "tst_signatureupdate.moc"
