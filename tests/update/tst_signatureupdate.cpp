// The update operation without a window: a real HTTPS server on 127.0.0.1 trusted through a
// throw-away authority, a list signed with a throw-away publisher key, and the real encrypted
// database of a sandboxed application folder. What each way of ending leaves behind.
#include "update/signatureupdate.h"

#include "fixturedb.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "scan/signaturedatabase.h"
#include "testpki.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"
#include "update/versionfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

const QString kPassword = QStringLiteral("OpTest7Password");
// The digest already in the database when a test begins. endings() also derives a second one from
// it by turning each 0 into a 1, which gives 1123456789abcdef twice over.
const QString kOld = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kNew = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
// The last part of the path must stay update.txt: an address ending in another name is turned down
// before the list is requested.
const QString kListPath = QStringLiteral("/files/update.txt");
const QString kVersionPath = QStringLiteral("/srv/version.php");
// Instead of the real 60 s; long enough that a loaded machine's handshake is not silence.
constexpr int kShortIdleMs = 1500;

// Repeats one character 32 times, the length of kOld. Pass a lowercase hex digit, a different one
// for each entry, so that rows can be told apart.
QString hexDigest(char c)
{
    return QString(32, QLatin1Char(c));
}

} // namespace

// The authority and both keys are made once and shared, since no test alters them. Sandbox,
// database, version file and server are built anew by init() for each data row, so rows cannot
// influence each other. Qt Test calls a _data function before init(), so the tables there cannot
// use the sandbox or the server's address.
class TestSignatureUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endings_data();
    void endings();
    void localNumberDecides_data();
    void localNumberDecides();
    void installsTheUpdatesAfterTheLocalOne();
    void otherFileNameDownloadsNothing_data();
    void otherFileNameDownloadsNothing();
    void versionRequestFailures_data();
    void versionRequestFailures();
    void listDownloadFailures_data();
    void listDownloadFailures();
    void unauthenticListInstallsNothing_data();
    void unauthenticListInstallsNothing();

private:
    QString dbPath() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }
    QString listFile() const { return m_sandbox->appDir() + QStringLiteral("/update.txt"); }
    FixtureDb::Rows rows() const { return FixtureDb::rows(dbPath(), kPassword); }
    QStringList appFolderFiles() const;
    // Serves the list and a reply signed by the publisher for it.
    void serveList(const QByteArray &list, const QByteArray &number, qint64 announcedSize = -1);
    // What a test may vary about one run. The defaults describe a run that can succeed, so a test
    // sets only the field it is about.
    struct Run
    {
        QString serverAddress; // empty: the test server's "srv/"
        bool trustAuthority = true;
        bool trustPublisher = true;
        int idleTimeoutMs = kShortIdleMs;
    };
    SignatureUpdate::Outcome run(const Run &how);
    SignatureUpdate::Outcome run() { return run(Run()); }

    // Declared before m_server and therefore destroyed after it, because the server is constructed
    // from this authority.
    std::unique_ptr<TestPki> m_pki;
    QByteArray m_publisherKey;
    QString m_publisherPublic;
    // Signs replies that must be refused. Its public half is dropped in initTestCase(), as no run
    // is ever told to accept it.
    QByteArray m_otherKey;
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<HttpsServer> m_server;
};

void TestSignatureUpdate::initTestCase()
{
    // OpenSSL takes its default authorities from this variable. A value inherited from the machine
    // could change which certificates count as trusted.
    qunsetenv("SSL_CERT_FILE");
    m_pki = std::make_unique<TestPki>();
    QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    QString error;
    QVERIFY2(UpdateSignature::generateKey(&m_publisherKey, &m_publisherPublic, &error), qPrintable(error));
    QString otherPublic;
    QVERIFY2(UpdateSignature::generateKey(&m_otherKey, &otherPublic, &error), qPrintable(error));
}

QStringList TestSignatureUpdate::appFolderFiles() const
{
    QStringList files;
    // Hidden files are included so that a leftover with a dot name would show up in the comparison
    // too.
    QDirIterator it(m_sandbox->appDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // The iterator promises no order, and callers compare two of these lists for equality.
    files.sort();
    return files;
}

void TestSignatureUpdate::serveList(const QByteArray &list, const QByteArray &number, qint64 announcedSize)
{
    // Any negative size means the true length of the list; zero counts as an announced size of its
    // own.
    const qint64 size = announcedSize >= 0 ? announcedSize : list.size();
    m_server->serve(kListPath, list);
    m_server->serve(
        kVersionPath,
        signedVersionReply(number, QByteArray::number(size), m_server->url(kListPath), list, m_publisherKey));
}

// Builds the options from the current sandbox and server, so it works only between init() and
// cleanup(). It returns when the operation has ended, with the server's record of requests ready
// to be checked.
SignatureUpdate::Outcome TestSignatureUpdate::run(const Run &how)
{
    SignatureUpdate::Options options;
    options.appLocation = m_sandbox->appDir();
    options.serverAddress = how.serverAddress.isEmpty() ? m_server->url(QStringLiteral("srv/")) : how.serverAddress;
    if (how.trustAuthority)
        options.caCertificates = m_pki->caFile();
    if (how.trustPublisher)
        options.publicKey = m_publisherPublic;
    options.idleTimeoutMs = how.idleTimeoutMs;
    // The SignatureDatabase object is gone at the end of its statement; the connection stays
    // registered with Qt as the default one and is looked up by that name. The false keeps the
    // lookup from opening it again by itself, so the operation gets the connection in the state
    // open() left it.
    options.openDatabase = [this] {
        SignatureDatabase(dbPath(), kPassword).open();
        return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    };
    options.closeDatabase = [] { SignatureDatabase(QString(), QString()).close(); };
    SignatureUpdate update(options);
    return update.run();
}

// The sandbox comes first because the database and the version file are written into it. Each test
// starts with one row, Old.Threat, and local number 9, so a server number of 10 is an update and 9
// is not.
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
    // The server goes before the folder, in the reverse of the order init() built them.
    m_server.reset();
    m_sandbox.reset();
}

// The fault column names the one thing endings() spoils; an empty fault is the run that goes well.
// The other columns hold what must be seen afterwards, including whether the list was requested at
// all.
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
    // The limit is 256 * 1024 * 1024 = 268435456 bytes, and the row announces one more. The list
    // is not fetched, so the announced size alone decides.
    QTest::newRow("announced size over the limit")
        << "huge" << Ending::DownloadFailed << "a list of 268435457 bytes is over the limit of 256 MiB" << false
        << false;
    QTest::newRow("list not on the server") << "404" << Ending::DownloadFailed << "HTTP status 404" << true << false;
    // In this row and the next the list arrives whole but disagrees with the announced size. This
    // ending is the one that leaves the downloaded file in place.
    QTest::newRow("shorter list, whole") << "short" << Ending::SizeMismatch << "" << true << true;
    QTest::newRow("more announced than the list holds") << "long" << Ending::SizeMismatch << "" << true << true;
    // One byte is exchanged, not removed, so the size still fits and only the digest can notice.
    QTest::newRow("list changed on the way")
        << "byte" << Ending::Unauthentic << "Update refused: the list does not match its digest" << true << false;
    QTest::newRow("version file cannot be written") << "version file" << Ending::InstallFailed << "" << true << false;
    QTest::newRow("a row refused by the table") << "refused row" << Ending::InstallFailed << "" << true << false;
    // Fields after the address that are no digest are the server's own: without a key the
    // list installs; with one, the digest and signature it needs are still missing.
    QTest::newRow("a field of the server's own, no key") << "own field" << Ending::Installed << "" << true << false;
    QTest::newRow("a trailing separator, no key") << "trailing" << Ending::Installed << "" << true << false;
    QTest::newRow("a field of the server's own, key configured")
        << "own field, key" << Ending::Unauthentic << "Update refused: the signature is missing" << true << false;
}

// Sets up the options itself instead of calling run(), because it counts the database connections
// and has to attach signal spies before the operation starts.
void TestSignatureUpdate::endings()
{
    QFETCH(QString, fault);
    QFETCH(SignatureUpdate::Ending, ending);
    QFETCH(QString, reason);
    QFETCH(bool, listFetched);
    QFETCH(bool, listKept);

    // Each line is name@digest@number. With local number 9 and server number 10, the first line is
    // already covered by the local state and only New.Threat is due.
    const QByteArray list
        = "Below@" + kOld.toLatin1().replace('0', '1') + "@9\nNew.Threat@" + kNew.toLatin1() + "@10\n";
    // The leading zero tells text from value: it must compare as 10, yet be stored and reported as
    // 010.
    QByteArray number = "010";
    QByteArray size = QByteArray::number(list.size());
    QString address = m_server->url(kListPath);
    // What goes over the wire, while list stays what the publisher signed. They differ only for
    // the faults "short" and "byte"; the latter turns the final 10 into 11.
    QByteArray served = list;
    if (fault == QLatin1String("same number"))
        number = "9";
    else if (fault == QLatin1String("other name"))
        address = m_server->url(QStringLiteral("/files/version.ini"));
    else if (fault == QLatin1String("huge"))
        size = QByteArray::number((qint64(256) << 20) + 1);
    else if (fault == QLatin1String("short"))
        served = list.left(list.size() - 1); // sent whole with its own length: only the size test sees it
    else if (fault == QLatin1String("long"))
        size = QByteArray::number(list.size() + 1);
    else if (fault == QLatin1String("byte"))
        served[served.size() - 2] = '1';
    const QString localBefore = fault == QLatin1String("version file") ? QString() : QStringLiteral("9");
    if (fault == QLatin1String("version file")) {
        // A folder in its place: read as no number, never written.
        QVERIFY(QFile::remove(VersionFile::path(m_sandbox->appDir())));
        // The file written by init() has to go first, as a folder cannot be made under a name in
        // use.
        QVERIFY(QDir().mkdir(VersionFile::path(m_sandbox->appDir())));
    }
    // The trigger aborts the insert of New.Threat only, so the Old.Threat row can still be put
    // into the table and later shows whether earlier content survived.
    if (fault == QLatin1String("refused row"))
        QVERIFY(
            FixtureDb::create(dbPath(), kPassword, {{QStringLiteral("Old.Threat"), kOld}},
                              {QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON virus_hash WHEN NEW.name = "
                                              "'New.Threat' BEGIN SELECT RAISE(ABORT, 'refused by the table'); END")}));
    // Without this route the server has nothing under the list path and answers 404; the attempt
    // still counts as a request.
    if (fault != QLatin1String("404"))
        m_server->serve(kListPath, served);
    // Signed after the fault was chosen, so a changed number, size or address is the publisher's
    // own statement here and not a forgery. The signature is made for the unspoiled list.
    QByteArray reply = signedVersionReply(number, size, address, list, m_publisherKey);
    // The prefix test catches both "own field" rows. The choice of key further down compares the
    // whole word, so that "own field, key" keeps its key.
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
    // Both spies must exist before run(), which emits the signals before it returns.
    QSignalSpy finished(&update, &SignatureUpdate::finished);
    QSignalSpy started(&update, &SignatureUpdate::downloadStarted);

    const SignatureUpdate::Outcome outcome = update.run();

    QCOMPARE(outcome.ending, ending);
    QCOMPARE(outcome.reason, reason);
    QCOMPARE(finished.size(), 1);
    // Listeners of the signal must learn the same ending as the caller of run(), and learn it
    // exactly once.
    QCOMPARE(finished.at(0).at(0).value<SignatureUpdate::Outcome>().ending, ending);
    QCOMPARE(m_server->requests().contains(kListPath), listFetched);
    // The start is announced for each list request, even one that ends in a 404, and never for a
    // run that stops earlier.
    QCOMPARE(started.size(), listFetched ? 1 : 0);
    QCOMPARE(QFile::exists(listFile()), listKept);
    // The database is reached only with an authentic list, and never left open.
    const bool reachesDatabase
        = ending == SignatureUpdate::Ending::Installed || ending == SignatureUpdate::Ending::InstallFailed;
    QCOMPARE(opened, reachesDatabase ? 1 : 0);
    QCOMPARE(open, 0);

    const bool installed = ending == SignatureUpdate::Ending::Installed;
    // A failed run must leave the old number in place, since a higher one would make the next run
    // believe the missing entries are installed.
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), installed ? QStringLiteral("010") : localBefore);
    if (reachesDatabase) {
        // Holds for failed installs as well: when the version file cannot be written, New.Threat
        // must not remain in the table although the table itself accepts it.
        FixtureDb::Rows rows {{QStringLiteral("Old.Threat"), kOld}};
        if (installed)
            rows.append({QStringLiteral("New.Threat"), kNew});
        QCOMPARE(FixtureDb::rows(dbPath(), kPassword), rows);
    }
    QCOMPARE(outcome.number, installed ? QStringLiteral("010") : QString());
    QCOMPARE(outcome.digests, installed ? QStringList {kNew} : QStringList());
    // The list has 88 bytes. "short" announces 88 and stores 87; "long" announces 89 and stores
    // 88.
    if (ending == SignatureUpdate::Ending::SizeMismatch) {
        QCOMPARE(outcome.announced, size.toLongLong());
        QCOMPARE(outcome.stored, qint64(served.size()));
    }
}

void TestSignatureUpdate::localNumberDecides_data()
{
    QTest::addColumn<QString>("local"); // null: no version file
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("proceeds");

    // Shows that the numbers are compared by value: as text, 10 would sort before 9.
    QTest::newRow("local 9, server 10: proceeds") << "9"
                                                  << "10" << true;
    QTest::newRow("local 10, server 10: up to date") << "10"
                                                     << "10" << false;
    QTest::newRow("local 11, server 10: up to date") << "11"
                                                     << "10" << false;
    QTest::newRow("no version file counts as 0") << QString() << "1" << true;
    QTest::newRow("empty local number counts as 0") << ""
                                                    << "1" << true;
    // An unreadable number from the server is not treated as an error; it just does not count as
    // higher than the local one.
    QTest::newRow("server number not a number") << "9"
                                                << "ten" << false;
}

void TestSignatureUpdate::localNumberDecides()
{
    QFETCH(QString, local);
    QFETCH(QString, server);
    QFETCH(bool, proceeds);
    // Removes the 9 written by init(), so that a null column really means no version file.
    QFile::remove(VersionFile::path(m_sandbox->appDir()));
    if (!local.isNull())
        QVERIFY(VersionFile::write(m_sandbox->appDir(), local));
    // The only line carries the server's own number, the top of the range that is installed.
    // Whether it arrives thus depends on the local number alone.
    serveList("New.Threat@" + hexDigest('a').toLatin1() + "@" + QByteArray::number(UpdateFormat::number(server)) + "\n",
              server.toUtf8());

    const SignatureUpdate::Outcome outcome = run();
    QCOMPARE(outcome.ending, proceeds ? SignatureUpdate::Ending::Installed : SignatureUpdate::Ending::UpToDate);
    // When up to date, the list must not even be requested.
    QCOMPARE(m_server->requests().contains(kListPath), proceeds);
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), proceeds ? server : local);
    QCOMPARE(rows().size(), proceeds ? 2 : 1);
}

// With local number 9 and server number 12, lines numbered 10 to 12 are due. That leaves out
// At.Local at 9 and Above.Server at 13. The line without a readable number, the empty one and the
// one lacking fields are skipped without failing the rest.
void TestSignatureUpdate::installsTheUpdatesAfterTheLocalOne()
{
    // Hand-written: the publishing tool would never write the blanks and odd lines.
    const QByteArray list = "At.Local@" + hexDigest('1').toLatin1()
        + "@9\r\n"
          "  Padded Name \t@  "
        + hexDigest('2').toLatin1()
        + "  @10\r\n"
          "\r\n"
          "No.Number@"
        + hexDigest('3').toLatin1()
        + "@soon\n"
          "At.Server@"
        + hexDigest('4').toLatin1()
        + "@12\n"
          "Above.Server@"
        + hexDigest('5').toLatin1()
        + "@13\n"
          "Missing.Fields\n";
    // The number is stored exactly as sent, leading zero and all.
    serveList(list, "012");

    const SignatureUpdate::Outcome outcome = run();
    QCOMPARE(outcome.ending, SignatureUpdate::Ending::Installed);
    // Blanks and tabs around name and digest are trimmed, while the blank inside "Padded Name"
    // stays.
    const FixtureDb::Rows expected {{QStringLiteral("Old.Threat"), kOld},
                                    {QStringLiteral("Padded Name"), hexDigest('2')},
                                    {QStringLiteral("At.Server"), hexDigest('4')}};
    QCOMPARE(rows(), expected);
    QVERIFY(!QFile::exists(listFile()));
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), QStringLiteral("012"));
    QCOMPARE(outcome.number, QStringLiteral("012"));
}

void TestSignatureUpdate::otherFileNameDownloadsNothing_data()
{
    // BASE stands in for the server address, which is not known until init() has started the
    // server.
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("another file of the application folder") << QByteArray("10@5@BASE/config/signature.db");
    QTest::newRow("a longer name") << QByteArray("10@5@BASE/update.txt.exe");
    QTest::newRow("path ends in a slash") << QByteArray("10@5@BASE/update.txt/");
    // The line break belongs to the address and is not trimmed away, so the name is no longer
    // exactly update.txt.
    QTest::newRow("untrimmed address") << QByteArray("10@5@BASE/update.txt\n");
    QTest::newRow("two fields: no address") << QByteArray("10@5");
}

void TestSignatureUpdate::otherFileNameDownloadsNothing()
{
    QFETCH(QByteArray, reply);
    reply.replace("BASE", m_server->url(QStringLiteral("files")).toUtf8());
    m_server->serve(kVersionPath, reply);
    // These files really exist on the server, so a wrongly accepted address would fetch something
    // and show up in the requests instead of ending in a harmless 404.
    m_server->serve(QStringLiteral("/files/config/signature.db"), "hostile");
    m_server->serve(QStringLiteral("/files/update.txt.exe"), "hostile");
    m_server->serve(QStringLiteral("/files/update.txt"), "hostile");
    const QStringList filesBefore = appFolderFiles();

    const SignatureUpdate::Outcome outcome = run();
    // The replies are unsigned and a key is configured, yet the ending is DownloadFailed: the name
    // is judged before any signature.
    QCOMPARE(outcome.ending, SignatureUpdate::Ending::DownloadFailed);
    QCOMPARE(outcome.reason, QStringLiteral("the list address does not name update.txt"));
    QCOMPARE(m_server->requests(), QStringList {kVersionPath});
    QCOMPARE(appFolderFiles(), filesBefore);
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), QStringLiteral("9"));
}

void TestSignatureUpdate::versionRequestFailures_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("HTTP error status") << "status"
                                       << "HTTP status 500";
    QTest::newRow("connection refused") << "refused"
                                        << "no connection to 127.0.0.1";
    QTest::newRow("certificate not trusted") << "untrusted"
                                             << "certificate of 127.0.0.1 not trusted";
    // The 1.5 s is kShortIdleMs as the message words it; changing the constant means changing this
    // text and the one for the silent list download.
    QTest::newRow("no answer within the time limit") << "stall"
                                                     << "stalled for 1.5 s";
    QTest::newRow("redirected to plain http") << "downgrade"
                                              << "redirected away from HTTPS";
    QTest::newRow("server address is plain http") << "plain"
                                                  << "not an HTTPS address";
    QTest::newRow("an HTTPS address answered in plain text")
        << "handshake"
        << "no secure connection to 127.0.0.1 (the TLS handshake failed)";
}

void TestSignatureUpdate::versionRequestFailures()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    HttpsServer plain(*m_pki, HttpsServer::Mode::Plain);
    QVERIFY(plain.start());
    // The plain server offers a usable reply with a higher number, so following the redirect or
    // accepting the plain address would carry the run on to the list.
    plain.serve(kVersionPath, "10@5@" + m_server->url(kListPath).toUtf8());
    serveList("New.Threat@" + hexDigest('a').toLatin1() + "@10\n", "10");

    Run with;
    if (how == QLatin1String("status")) {
        // The body has a higher number than the local 9. Were it read despite the status, the run
        // would not end as NoConnection.
        m_server->serve(kVersionPath, "10@5@x", 500);
    } else if (how == QLatin1String("refused")) {
        with.serverAddress = refusedBaseUrl();
    } else if (how == QLatin1String("untrusted")) {
        // The default reply stays in place, so the missing authority is the only obstacle.
        with.trustAuthority = false;
    } else if (how == QLatin1String("stall")) {
        HttpsServer::Response silent;
        silent.stallBeforeHeaders = true;
        m_server->route(kVersionPath, silent);
    } else if (how == QLatin1String("downgrade")) {
        m_server->redirect(kVersionPath, plain.url(QStringLiteral("srv/version.php")));
    } else if (how == QLatin1String("plain")) {
        with.serverAddress = plain.url(QStringLiteral("srv/"));
    }
    // A web server without TLS on the port an HTTPS address names: it answers the TLS
    // greeting as a malformed request and hangs up.
    QTcpServer web;
    if (how == QLatin1String("handshake")) {
        QVERIFY(web.listen(QHostAddress::LocalHost));
        // These sockets live in the test's own thread, so the handlers run only while the
        // operation is processing events inside run().
        connect(&web, &QTcpServer::newConnection, &web, [&web] {
            QTcpSocket *client = web.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, client, [client] {
                client->readAll();
                client->write("HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                // Qt sends what is still waiting to be written before it closes the connection.
                client->disconnectFromHost();
            });
        });
        with.serverAddress = QStringLiteral("https://127.0.0.1:%1/srv/").arg(web.serverPort());
    }

    const SignatureUpdate::Outcome outcome = run(with);
    QCOMPARE(outcome.ending, SignatureUpdate::Ending::NoConnection);
    QCOMPARE(outcome.reason, reason);
    // Checked for every row: nothing may ever be requested over plain HTTP.
    QVERIFY(plain.requests().isEmpty());
    QVERIFY(!m_server->requests().contains(kListPath));
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), QStringLiteral("9"));
}

void TestSignatureUpdate::listDownloadFailures_data()
{
    QTest::addColumn<HttpsServer::Response>("response");
    QTest::addColumn<QString>("reason");
    HttpsServer::Response r;
    r.status = 404;
    QTest::newRow("HTTP 404") << r << "HTTP status 404";
    // Resets every field, so that a status or stall set for one row does not carry over to the
    // next.
    r = {};
    // 3000 bytes is exactly what listDownloadFailures() announces, so only the stall after 1000 is
    // wrong.
    r.body = QByteArray(3000, 'x');
    r.stallAfter = 1000;
    QTest::newRow("silent mid-body") << r << "stalled for 1.5 s";
    r = {};
    r.body = QByteArray(3000, 'x');
    r.closeAfter = 1000;
    QTest::newRow("cut off mid-body") << r << "size mismatch, 3000 bytes announced, 1000 received";
    r = {};
    // One thousand bytes more than announced. The reason says "more received" without a total,
    // unlike the cut-off row.
    r.body = QByteArray(4000, 'x');
    QTest::newRow("longer than announced") << r << "size mismatch, 3000 bytes announced, more received";
}

void TestSignatureUpdate::listDownloadFailures()
{
    QFETCH(HttpsServer::Response, response);
    QFETCH(QString, reason);
    m_server->serve(kVersionPath, "10@3000@" + m_server->url(kListPath).toUtf8());
    m_server->route(kListPath, response);
    // A file from an earlier run lies where the list would be stored. The failed download must
    // neither overwrite nor remove it. writeFile() is given the path relative to the sandbox root.
    m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(listFile()), "earlier");

    const SignatureUpdate::Outcome outcome = run();
    QCOMPARE(outcome.ending, SignatureUpdate::Ending::DownloadFailed);
    QCOMPARE(outcome.reason, reason);
    QFile stored(listFile());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), QByteArray("earlier"));
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), QStringLiteral("9"));
}

void TestSignatureUpdate::unauthenticListInstallsNothing_data()
{
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<bool>("keyConfigured");
    QTest::addColumn<QString>("reason"); // empty: installed

    const QString forged = QStringLiteral("Update refused: the signature does not verify");
    const QString mismatch = QStringLiteral("Update refused: the list does not match its digest");
    QTest::newRow("signed list installs") << "" << true << "";
    QTest::newRow("list changed by one byte") << "byte" << true << mismatch;
    QTest::newRow("signature from another key") << "other key" << true << forged;
    // The number is covered by the signature, so raising it in transit is noticed although list
    // and digest still agree.
    QTest::newRow("number raised on the way") << "number" << true << forged;
    // The shortened list no longer fits its digest either, but the expected reason is the
    // signature: it is checked first, and it covers the announced size.
    QTest::newRow("list cut, size announced to match") << "cut" << true << forged;
    QTest::newRow("signature field missing")
        << "unsigned" << true << QStringLiteral("Update refused: the signature is missing");
    QTest::newRow("no key configured: the digest still counts") << "byte" << false << mismatch;
}

void TestSignatureUpdate::unauthenticListInstallsNothing()
{
    QFETCH(QString, tamper);
    QFETCH(bool, keyConfigured);
    QFETCH(QString, reason);
    // Old.Line at 2 lies below the local 9 and is never due, so a successful run adds
    // Signed.Threat alone.
    const QByteArray list = "Old.Line@" + hexDigest('d').toLatin1() + "@2\nSigned.Threat@" + kNew.toLatin1() + "@10\n";

    QByteArray served = list;
    QByteArray number = "10";
    QByteArray size = QByteArray::number(list.size());
    QByteArray reply = signedVersionReply(number, size, m_server->url(kListPath), list,
                                          tamper == QLatin1String("other key") ? m_otherKey : m_publisherKey);
    if (tamper == QLatin1String("byte")) {
        served[served.size() - 2] = '1'; // update 10 becomes update 11, same size
    } else if (tamper == QLatin1String("number")) {
        // The reply begins with the two characters of the number, which become 11 while the
        // signature still speaks for 10.
        reply.replace(0, 2, "11");
    } else if (tamper == QLatin1String("cut")) {
        served = list.left(list.indexOf('\n') + 1);
        // Offset 3 skips "10@". The size field changes from 94 to 44, the length of the first
        // line, so the size test passes and the signature has to catch the cut.
        reply.replace(3, size.size(), QByteArray::number(served.size()));
    } else if (tamper == QLatin1String("unsigned")) {
        // The signature is the last field; the digest before it stays, so exactly one of the two
        // is missing.
        reply.truncate(reply.lastIndexOf('@'));
    }
    m_server->serve(kListPath, served);
    m_server->serve(kVersionPath, reply);

    Run with;
    with.trustPublisher = keyConfigured;
    const SignatureUpdate::Outcome outcome = run(with);
    const bool installs = reason.isEmpty();
    QCOMPARE(outcome.ending, installs ? SignatureUpdate::Ending::Installed : SignatureUpdate::Ending::Unauthentic);
    QCOMPARE(outcome.reason, reason);
    // Even the refused lists were fetched: the verdict falls after the download.
    QVERIFY(m_server->requests().contains(kListPath));
    QCOMPARE(VersionFile::read(m_sandbox->appDir()), installs ? QStringLiteral("10") : QStringLiteral("9"));
    QCOMPARE(rows().size(), installs ? 2 : 1);
    QCOMPARE(rows().contains({QStringLiteral("Signed.Threat"), kNew}), installs);
    // The downloaded file is gone in both cases, installed or refused.
    QVERIFY(!QFile::exists(listFile()));
}

// Gives the tests a QCoreApplication, whose event handling the sockets need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestSignatureUpdate)
#include "tst_signatureupdate.moc"
