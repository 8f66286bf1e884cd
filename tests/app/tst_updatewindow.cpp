// "Update Now" end to end: the window against a real HTTPS server on 127.0.0.1 that trusts a
// throw-away authority through the installation's brevald.conf, staged with the publishing
// tool and signed with a throw-away publisher key the installation trusts, installing into
// the real encrypted database of a sandboxed application folder. What the window shows of
// each way an update ends (messages, the status line, the panel, the labels); the update's
// own steps and what each ending leaves behind are tests/update/tst_signatureupdate.
#include "mainwindow.h"
#include "windowaccess.h"

#include "dialogs.h"
#include "fixturedb.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "testfiles.h"
#include "testpki.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QColor>
#include <QImage>
#include <QTimer>
#include <QApplication>
#include <QScreen>
#include <QTabWidget>
#include <QtTest>

#include <memory>

namespace {

// Used both to create the fixture database and as DatabasePassword in brevald.conf. The two have
// to agree for the window to open the database.
const QString kPassword = QStringLiteral("UpdTest4Password");
const QString kOld = QStringLiteral("0123456789abcdef0123456789abcdef");
// Both publish and serveList put the list here and name this address in the version reply.
const QString kListPath = QStringLiteral("/files/update.txt");
// Instead of the real 60 s; long enough that a loaded machine's handshake is not silence.
constexpr int kShortIdleMs = 1500;

using TestFiles::md5;

// Gives a digest of the right length, 32 hexadecimal digits, for lines that no sample file has to
// match. The character has to be a hexadecimal digit itself.
QString hexDigest(char c)
{
    return QString(32, QLatin1Char(c));
}

} // namespace

// The authority and the two publisher keys are made once and then only read. The sandbox and the
// server are new for every data row, as QtTest calls init and cleanup around each one. A test
// first stages the server and the folder, then builds its window, so that the window starts with
// the settings of that row.
class TestUpdateWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void localNumberDecides_data();
    void localNumberDecides();
    void installsTheUpdatesAfterTheLocalOne();
    void updateOfAnEmptyDatabaseProtects();
    void newSignatureIsFoundWithoutRestart_data();
    void newSignatureIsFoundWithoutRestart();
    void sizeMismatchStopsSilently();
    void versionRequestFailures_data();
    void versionRequestFailures();
    void listDownloadFailures_data();
    void listDownloadFailures();
    void failedInstallChangesNothing_data();
    void failedInstallChangesNothing();
    void unauthenticListInstallsNothing_data();
    void unauthenticListInstallsNothing();
    void downloadFile_data();
    void downloadFile();
    void progressBarFollowsTheBytes();
    void progressBarShowsWhatArrived();
    void secondClickWhileRunningIsIgnored();
    void refusedUpdateScreenshot();

private:
    // brevald.conf of the sandboxed installation; the server's authority is trusted unless told not to.
    void configure(const QString &baseUrl, bool trustAuthority = true);
    void setLocalVersion(const QString &number); // a null string removes the file
    // Stages the server with make-update: lines NAME@DIGEST@UPDATE, published at kListPath.
    void publish(const QByteArray &lines, const QString &number = QString());
    // Stages a hand-written list and its reply (for lines the tool would refuse).
    void serveList(const QByteArray &list, const QString &number, qint64 announcedSize = -1);
    // Reads the database file directly and not through the window, so it shows what was really
    // stored.
    FixtureDb::Rows rows() const { return FixtureDb::rows(dbPath(), kPassword); }
    QString dbPath() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }

    // findChild() gives null unless both the object name and the class match, and the tests use
    // the result at once. Names and types here have to follow the form.
    template<typename T>
    static T *widget(MainWindow &window, const char *name)
    {
        return window.findChild<T *>(QLatin1String(name));
    }

    // The servers are built from this object, so it is declared before m_server and destroyed
    // after it.
    std::unique_ptr<TestPki> m_pki;
    QByteArray m_publisherKey; // PEM
    QString m_publisherPublic;
    QByteArray m_otherKey; // a key the installation does not trust
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<HttpsServer> m_server;
};

void TestUpdateWindow::initTestCase()
{
    qunsetenv("SSL_CERT_FILE");
    m_pki = std::make_unique<TestPki>();
    QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    QString error;
    QVERIFY2(UpdateSignature::generateKey(&m_publisherKey, &m_publisherPublic, &error), qPrintable(error));
    QString otherPublic;
    QVERIFY2(UpdateSignature::generateKey(&m_otherKey, &otherPublic, &error), qPrintable(error));
}

// Leaves an installation that is one step behind: one old signature and local version 9, so a list
// with update 10 has something to install. Tests that need another start overwrite these parts
// before they build the window.
void TestUpdateWindow::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_server = std::make_unique<HttpsServer>(*m_pki);
    QVERIFY(m_server->start());
    // The server has to be running by now, since its address goes into the configuration. The
    // trailing "srv/" makes the window ask for /srv/version.php.
    configure(m_server->url(QStringLiteral("srv/")));
    QVERIFY(FixtureDb::create(dbPath(), kPassword, {{QStringLiteral("Old.Threat"), kOld}}));
    setLocalVersion(QStringLiteral("9"));
    Dialogs::setRecording(true);
    // Taking the messages empties the record, so nothing left from an earlier row is counted in
    // this one.
    Dialogs::takeMessages();
}

// QtTest calls this after a failed test too, so recording does not stay on and the next row does
// not meet the old server or folder.
void TestUpdateWindow::cleanup()
{
    Dialogs::setRecording(false);
    m_server.reset();
    m_sandbox.reset();
}

// Can be called again in the same test to replace what init wrote. The QSettings object ends with
// the function, which puts the file on disk before the test builds its window.
void TestUpdateWindow::configure(const QString &baseUrl, bool trustAuthority)
{
    QSettings conf(m_sandbox->appDir() + QStringLiteral("/brevald.conf"), QSettings::IniFormat);
    conf.beginGroup(QStringLiteral("Config"));
    conf.setValue(QStringLiteral("UpdateServer"), baseUrl);
    conf.setValue(QStringLiteral("DatabasePassword"), kPassword);
    // The entry is removed and not just left unwritten, because init has already stored the
    // authority in this same file.
    if (trustAuthority)
        conf.setValue(QStringLiteral("CaCertificates"), m_pki->caFile());
    else
        conf.remove(QStringLiteral("CaCertificates"));
    conf.setValue(QStringLiteral("UpdatePublicKey"), m_publisherPublic);
    conf.endGroup();
}

// Null and empty differ here: a null string leaves no version file, while an empty one would still
// write a file with an empty number.
void TestUpdateWindow::setLocalVersion(const QString &number)
{
    const QString path = m_sandbox->appDir() + QStringLiteral("/version.ini");
    QFile::remove(path);
    // writeFile takes a path below the sandbox's root, so the absolute path is turned back into a
    // relative one.
    if (!number.isNull())
        m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(path), "[T1]\nVersion=" + number.toUtf8() + "\n");
}

// Runs the real publishing tool on the lines and serves the two files it writes, so the window is
// tested against what an operator would upload. Use serveList for a list or a size that has to be
// wrong.
void TestUpdateWindow::publish(const QByteArray &lines, const QString &number)
{
    const QString input = m_sandbox->writeFile(QStringLiteral("operator/signatures.txt"), lines);
    const QString out = m_sandbox->root() + QStringLiteral("/operator/out");
    const QString key = m_sandbox->writeFile(QStringLiteral("operator/publisher.pem"), m_publisherKey);
    QStringList arguments {QStringLiteral("--address"), m_server->url(kListPath),
                           QStringLiteral("--out"),     out,
                           QStringLiteral("--key"),     key};
    // Without a number the option is left out and the choice is the tool's.
    if (!number.isEmpty())
        arguments << QStringLiteral("--number") << number;
    arguments << input;
    QProcess tool;
    tool.setProcessEnvironment(m_sandbox->environment());
    tool.start(QStringLiteral(MAKE_UPDATE_PROGRAM), arguments);
    // False when the tool did not start or is still running after 30 seconds. A failed check in a
    // helper returns from the helper only; the test function that called it goes on.
    QVERIFY(tool.waitForFinished(30000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

    QFile list(out + QStringLiteral("/update.txt"));
    QFile reply(out + QStringLiteral("/version.php"));
    QVERIFY(list.open(QIODevice::ReadOnly) && reply.open(QIODevice::ReadOnly));
    m_server->serve(kListPath, list.readAll());
    m_server->serve(QStringLiteral("/srv/version.php"), reply.readAll());
}

void TestUpdateWindow::serveList(const QByteArray &list, const QString &number, qint64 announcedSize)
{
    // Any negative size stands for the real one, so 0 can still be announced. The signature is
    // made over the list as given, which lets a test get the size wrong without touching the
    // signature.
    const qint64 size = announcedSize >= 0 ? announcedSize : list.size();
    m_server->serve(kListPath, list);
    m_server->serve(
        QStringLiteral("/srv/version.php"),
        signedVersionReply(number.toUtf8(), QByteArray::number(size), m_server->url(kListPath), list, m_publisherKey));
}

void TestUpdateWindow::localNumberDecides_data()
{
    QTest::addColumn<QString>("local"); // null: no version file
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("message");

    // The pair 9 and 10 is chosen for its order: compared as text "10" comes before "9", so this
    // row passes only when the numbers are compared as numbers.
    QTest::newRow("local 9, server 10: proceeds") << "9"
                                                  << "10"
                                                  << "Update Successfully Completed";
    QTest::newRow("local 10, server 10: up to date") << "10"
                                                     << "10"
                                                     << "Database is Up to Date";
}

void TestUpdateWindow::localNumberDecides()
{
    QFETCH(QString, local);
    QFETCH(QString, server);
    QFETCH(QString, message);
    setLocalVersion(local);
    const QString digest = hexDigest('a');
    // The line carries the server's own number, so with server 10 and local 9 it lies in the range
    // to install.
    serveList("New.Threat@" + digest.toLatin1() + "@" + QByteArray::number(UpdateFormat::number(server)) + "\n",
              server);

    MainWindow window;
    MainWindowTestAccess::clickUpdate(window);
    // The whole list is compared, so a second message would fail the test as much as a wrong one.
    QCOMPARE(Dialogs::takeMessages(), QStringList {message});
}

void TestUpdateWindow::installsTheUpdatesAfterTheLocalOne()
{
    setLocalVersion(QStringLiteral("9"));
    // What the list may hold is the update library's to test; here the window's part: its
    // labels and message after an install.
    const QByteArray list = "At.Server@" + hexDigest('4').toLatin1() + "@12\n";
    // The number is stored exactly as sent, leading zero and all.
    serveList(list, QStringLiteral("012"));

    MainWindow window;
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Update Successfully Completed")});
    QCOMPARE(widget<QLabel>(window, "label_5")->text(), QStringLiteral("Database Version : 012"));
    QCOMPARE(widget<QLabel>(window, "label_2")->text(), QStringLiteral("Install Complete"));
    // isHidden() and not isVisible(): the window is never shown in this test, so isVisible() would
    // be false for the panel whatever the update did.
    QVERIFY(widget<QGroupBox>(window, "groupBox_5")->isHidden());
    QVERIFY(widget<QPushButton>(window, "updateButton")->isEnabled());
}

void TestUpdateWindow::updateOfAnEmptyDatabaseProtects()
{
    // Takes the place of the one-signature database from init and has to come before the window,
    // whose first labels are checked before the update.
    QVERIFY(FixtureDb::create(dbPath(), kPassword, {}));
    serveList("New.Threat@" + hexDigest('a').toLatin1() + "@10\n", QStringLiteral("10"));

    MainWindow window;
    QCOMPARE(widget<QLabel>(window, "label_16")->text(), QStringLiteral("At Risk"));
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Update Successfully Completed")});
    // All three captions have to change in the running window, as no second one is built.
    for (const char *caption : {"label_16", "label_19", "label_20"})
        QCOMPARE(widget<QLabel>(window, caption)->text(), QStringLiteral("Protected"));
    QCOMPARE(widget<QLabel>(window, "label_5")->text(), QStringLiteral("Database Version : 10"));
}

void TestUpdateWindow::newSignatureIsFoundWithoutRestart_data()
{
    QTest::addColumn<bool>("scannedBefore");
    QTest::newRow("signatures already loaded by a scan") << true;
    QTest::newRow("first scan of the run comes after the update") << false;
}

// A window that has already loaded its signatures has to match the new one after the update, and
// so does a window that loads them for the first time. The sample is therefore scanned after the
// update in both rows.
void TestUpdateWindow::newSignatureIsFoundWithoutRestart()
{
    QFETCH(bool, scannedBefore);
    const QString clean = m_sandbox->writeFile(QStringLiteral("files/clean.txt"), "nothing to see");
    const QString sample = m_sandbox->writeFile(QStringLiteral("files/sample.bin"), "brand-new malware sample\n");
    // The digest is taken over exactly the bytes written to sample.bin; changing one text without
    // the other would leave the sample unknown.
    publish("Brand.New@" + md5("brand-new malware sample\n").toLatin1() + "@10\n");

    MainWindow window;
    auto *table = widget<QTableWidget>(window, "tableWidget");
    // These scans make the window load the old signatures. Neither file may be found yet, or the
    // row counted after the update would prove nothing.
    if (scannedBefore) {
        MainWindowTestAccess::scanFileRtp(window, clean);
        MainWindowTestAccess::scanFileRtp(window, sample);
        QCOMPARE(table->rowCount(), 0);
    }
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Update Successfully Completed")});

    MainWindowTestAccess::scanFileRtp(window, sample);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Brand.New"));
    QCOMPARE(table->item(0, 2)->text(), sample);
    // The old signatures still count, and nothing is listed twice: one row for the one
    // listing (the row goes first, as a threat found again adds none).
    table->setRowCount(0);
    // The clean file adds no row and the sample adds one, so the count stays at 1.
    MainWindowTestAccess::scanFileRtp(window, clean);
    MainWindowTestAccess::scanFileRtp(window, sample);
    QCOMPARE(table->rowCount(), 1);
}

// Only the announced size is wrong; list and signature belong together. The list has 47 bytes (11
// for the name, 32 for the digest, 4 for "@10\n"), so the status line has to say 48 announced and
// 47 received.
void TestUpdateWindow::sizeMismatchStopsSilently()
{
    const QByteArray list = "New.Threat@" + hexDigest('a').toLatin1() + "@10\n";
    serveList(list, QStringLiteral("10"), list.size() + 1);

    MainWindow window;
    MainWindowTestAccess::clickUpdate(window);
    // This ending opens no message box. The reason is only in the status line, and so the panel
    // that holds it stays open.
    QVERIFY(Dialogs::takeMessages().isEmpty());
    QCOMPARE(widget<QLabel>(window, "label_2")->text(),
             QStringLiteral("Installing Updates: size mismatch, %1 bytes announced, %2 received")
                 .arg(list.size() + 1)
                 .arg(list.size()));
    QVERIFY(!widget<QGroupBox>(window, "groupBox_5")->isHidden());
    QVERIFY(widget<QPushButton>(window, "updateButton")->isEnabled());
}

// All rows end with the same message box; the status line tells the causes apart.
void TestUpdateWindow::versionRequestFailures_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("why"); // the status line after the failure
    QTest::newRow("HTTP error status") << "status"
                                       << "No Working Internet: HTTP status 500";
    QTest::newRow("connection refused") << "refused"
                                        << "No Working Internet: no connection to 127.0.0.1";
    QTest::newRow("certificate not trusted") << "untrusted"
                                             << "No Working Internet: certificate of 127.0.0.1 not trusted";
}

void TestUpdateWindow::versionRequestFailures()
{
    QFETCH(QString, how);
    QFETCH(QString, why);
    // A complete, installable update is staged first, so the fault set up below is the one thing
    // that can stop it.
    publish("New.Threat@" + hexDigest('a').toLatin1() + "@10\n");

    // The three faults act at different places: a reply with status 500 replaces the staged one, a
    // base address refuses the connection, and a configuration without the authority meets the
    // same working server.
    if (how == QLatin1String("status"))
        m_server->serve(QStringLiteral("/srv/version.php"), "10@5@x", 500);
    else if (how == QLatin1String("refused"))
        configure(refusedBaseUrl());
    else if (how == QLatin1String("untrusted"))
        configure(m_server->url(QStringLiteral("srv/")), false);

    MainWindow window;
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("No Working Internet")});
    QVERIFY(!widget<QGroupBox>(window, "groupBox_5")->isHidden());
    QCOMPARE(widget<QLabel>(window, "label_2")->text(), why);
}

void TestUpdateWindow::listDownloadFailures_data()
{
    QTest::addColumn<HttpsServer::Response>("response");
    QTest::addColumn<QString>("why");
    HttpsServer::Response r;
    r.status = 404;
    QTest::newRow("HTTP 404") << r << "Download Not Completed: HTTP status 404";
    // Starts from a fresh response, or the 404 of the row above would be carried into this one.
    r = {};
    // The body matches the 3000 bytes announced by the version reply in listDownloadFailures. The
    // server goes silent after 1000 of them, and the 1.5 s in the status is kShortIdleMs.
    r.body = QByteArray(3000, 'x');
    r.stallAfter = 1000;
    QTest::newRow("silent mid-body") << r << "Download Not Completed: stalled for 1.5 s";
}

void TestUpdateWindow::listDownloadFailures()
{
    QFETCH(HttpsServer::Response, response);
    QFETCH(QString, why);
    // The reply carries no signature. The list never arrives whole in these rows, so the failed
    // download is what gets reported.
    m_server->serve(QStringLiteral("/srv/version.php"), "10@3000@" + m_server->url(kListPath).toUtf8());
    m_server->route(kListPath, response);

    MainWindow window;
    // Has to be set before the click, as the click returns only when the update has ended.
    MainWindowTestAccess::setIdleTimeout(window, kShortIdleMs);
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Download Not Completed. Try Again")});
    QVERIFY(!widget<QGroupBox>(window, "groupBox_5")->isHidden());
    QCOMPARE(widget<QLabel>(window, "label_2")->text(), why);
}

void TestUpdateWindow::failedInstallChangesNothing_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("a row refused by the table") << "refused row";
    QTest::newRow("the version file cannot be written") << "version file";
}

// Two installs fail at different points, in the table and at the version file. Both have to leave
// the label as it was and the list's good signature unmatched.
void TestUpdateWindow::failedInstallChangesNothing()
{
    QFETCH(QString, failure);
    // The trigger lets other names through and aborts the insert of "Refused". The list therefore
    // has one line the table takes and one it does not, and the first must not count without the
    // second.
    QVERIFY(
        FixtureDb::create(dbPath(), kPassword, {{QStringLiteral("Old.Threat"), kOld}},
                          {QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON virus_hash WHEN NEW.name = 'Refused' "
                                          "BEGIN SELECT RAISE(ABORT, 'refused by the table'); END")}));
    const QByteArray goodContent = "would have been found\n";
    QByteArray lines = "Good.One@" + md5(goodContent).toLatin1() + "@10\n";
    if (failure == QLatin1String("refused row")) {
        lines += "Refused@" + hexDigest('b').toLatin1() + "@11\n";
    } else {
        // A folder in its place: read as no number, never written.
        setLocalVersion(QString());
        // mkdir() fails while a file of that name exists, which is why the version file is removed
        // just before.
        QVERIFY(QDir(m_sandbox->appDir()).mkdir(QStringLiteral("version.ini")));
    }
    publish(lines);
    const QString goodSample = m_sandbox->writeFile(QStringLiteral("files/good"), goodContent);

    MainWindow window;
    MainWindowTestAccess::scanFileRtp(window, goodSample); // signatures loaded: a success would add to them
    // Read before the update, so the comparison does not depend on how a missing number is shown.
    const QString versionLabel = widget<QLabel>(window, "label_5")->text();
    MainWindowTestAccess::clickUpdate(window);

    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Install Not Completed. Try Again")});
    QCOMPARE(widget<QLabel>(window, "label_5")->text(), versionLabel);

    // Nothing of the abandoned list is matched either.
    MainWindowTestAccess::scanFileRtp(window, goodSample);
    // The sample was scanned before and after the failed update. No row at all means that Good.One
    // was not matched at either time.
    QCOMPARE(widget<QTableWidget>(window, "tableWidget")->rowCount(), 0);
}

void TestUpdateWindow::unauthenticListInstallsNothing_data()
{
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<QString>("reason"); // empty: installed

    QTest::newRow("signed list installs") << ""
                                          << "";
    QTest::newRow("list changed by one byte") << "byte"
                                              << "Update refused: the list does not match its digest";
}

// The untouched row is the control: the same list and the same steps do install when nothing is
// changed, so the refusal in the other row comes from the altered byte.
void TestUpdateWindow::unauthenticListInstallsNothing()
{
    QFETCH(QString, tamper);
    QFETCH(QString, reason);
    const QByteArray sample = "sample of the signed update\n";
    const QString samplePath = m_sandbox->writeFile(QStringLiteral("files/sample.bin"), sample);
    // The local version is 9, so of the two lines only the one for update 10 is new. Its digest is
    // that of the sample file, which lets a scan tell whether the list was installed.
    const QByteArray list
        = "Old.Line@" + hexDigest('d').toLatin1() + "@2\nSigned.Threat@" + md5(sample).toLatin1() + "@10\n";

    QByteArray served = list;
    if (tamper == QLatin1String("byte"))
        served[served.size() - 2] = '1'; // update 10 becomes update 11, same size
    // The signature below is made over the original list, while the server hands out this copy.
    // With the size unchanged, the size check cannot stop the update before the digest is
    // compared.
    m_server->serve(kListPath, served);
    m_server->serve(
        QStringLiteral("/srv/version.php"),
        signedVersionReply("10", QByteArray::number(list.size()), m_server->url(kListPath), list, m_publisherKey));

    MainWindow window;
    MainWindowTestAccess::clickUpdate(window);
    const bool installs = reason.isEmpty();
    // A refusal is no failed download: its box names the cause and asks for no retry.
    QCOMPARE(
        Dialogs::takeMessages(),
        QStringList {installs ? QStringLiteral("Update Successfully Completed")
                              : reason
                             + QStringLiteral(".\n\nNothing was installed; the signatures stay as they were. Trying "
                                              "again gets the same answer until the update server publishes a list "
                                              "signed with the configured key.")});
    // The scan is the real proof: the sample gives one row after an install and none after a
    // refusal, whatever the messages say.
    MainWindowTestAccess::scanFileRtp(window, samplePath);
    QCOMPARE(widget<QTableWidget>(window, "tableWidget")->rowCount(), installs ? 1 : 0);
    if (!installs) {
        QCOMPARE(widget<QLabel>(window, "label_2")->text(), reason);
        // The reason also has to be in the tooltip, which keeps it whole if the line is shortened.
        QCOMPARE(widget<QLabel>(window, "label_2")->toolTip(), reason);
        QVERIFY(!widget<QGroupBox>(window, "groupBox_5")->isHidden());
    }
}

void TestUpdateWindow::downloadFile_data()
{
    QTest::addColumn<QString>("path"); // on the server
    QTest::addColumn<QString>("address"); // as handed to downloadFile, relative to the base
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("storedAs"); // empty: nothing stored

    // The body has both CR LF and LF line ends, so a download that converted them would not
    // compare equal.
    QTest::newRow("replaces an earlier file") << "/files/update.txt"
                                              << "files/update.txt" << QByteArray("a@b@1\r\nc@d@2\n") << "update.txt";
    QTest::newRow("empty body gives an empty file") << "/files/update.txt"
                                                    << "files/update.txt" << QByteArray() << "update.txt";
    // The address stays encoded on the way to the server, and the file on disk gets a space for
    // "%20".
    QTest::newRow("percent-encoded name is decoded")
        << "/files/new%20list.txt"
        << "files/new%20list.txt" << QByteArray("listed") << "new list.txt";
    // The address ends in a slash, so no last part is left to name the file. The server would
    // answer it with a body, so a missing page is not the reason that nothing is stored.
    QTest::newRow("address without a file name") << "/files/"
                                                 << "files/" << QByteArray("index") << "";
}

void TestUpdateWindow::downloadFile()
{
    QFETCH(QString, path);
    QFETCH(QString, address);
    QFETCH(QByteArray, body);
    QFETCH(QString, storedAs);
    m_server->serve(path, body);
    const QString folder = m_sandbox->root() + QStringLiteral("/target");
    // Creates the target folder and puts a file in it, which one row has to overwrite and the row
    // without a name has to leave alone.
    m_sandbox->writeFile(QStringLiteral("target/update.txt"), "earlier");

    MainWindow window;
    const bool ok = MainWindowTestAccess::download(window, m_server->url(address), folder);
    QCOMPARE(ok, !storedAs.isEmpty());
    if (storedAs.isEmpty()) {
        // Only the earlier file may be there: no partial or temporary file is left. The panel
        // stays hidden too.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList {QStringLiteral("update.txt")});
        QVERIFY(widget<QGroupBox>(window, "groupBox_5")->isHidden());
        return;
    }
    QFile stored(folder + QLatin1Char('/') + storedAs);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), body);
    QCOMPARE(widget<QLabel>(window, "label_2")->text(), QStringLiteral("Download Complete"));
    QVERIFY(!widget<QGroupBox>(window, "groupBox_5")->isHidden());
    QVERIFY(Dialogs::takeMessages().isEmpty());
}

void TestUpdateWindow::progressBarFollowsTheBytes()
{
    // A big list of lines outside the update range: downloaded and read, nothing installed.
    const QByteArray line = "Old.Line@" + hexDigest('c').toLatin1() + "@1\n";
    // A line has 44 bytes, so 3145728 / 44 gives 71493 repeats and a list of 3145692 bytes, just
    // under 3 MiB. That is big enough to arrive in many pieces.
    const QByteArray list = line.repeated(3 * 1024 * 1024 / line.size());
    serveList(list, QStringLiteral("10"));
    HttpsServer::Response slowLine;
    slowLine.body = list;
    slowLine.pauseMs = 10; // Qt reports progress at most every 100 ms or so
    // Replaces only the list's response set by serveList. The body is the same, so the size and
    // the signature in the version reply still hold.
    m_server->route(kListPath, slowLine);

    MainWindow window;
    auto *bar = widget<QProgressBar>(window, "progressBar_2");
    QList<int> values;
    int maximum = 0;
    bool visibleWhileRunning = true;
    // Runs for every step of the bar during the click. visibleWhileRunning is combined with its
    // old value, so one step with a hidden panel or another status text makes it false for good.
    connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
        values << value;
        maximum = bar->maximum();
        visibleWhileRunning = visibleWhileRunning && !bar->isHidden()
            && !widget<QGroupBox>(window, "groupBox_5")->isHidden()
            && widget<QLabel>(window, "label_2")->text() == QLatin1String("Downloading Updates");
    });
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Update Successfully Completed")});

    // More than two values means steps in between, not just a jump from start to end.
    QVERIFY(values.size() > 2);
    QVERIFY(visibleWhileRunning);
    QCOMPARE(maximum, int(list.size()));
    QCOMPARE(values.last(), int(list.size()));
    // The bar may pause but never go back.
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    // The list's lines are for update 1 and the local version is 9, so none is installed and
    // Old.Threat stays the only row.
    QCOMPARE(rows().size(), 1);
}

// What has arrived shows at once, not when the network layer next reports: the list stops
// after a few quick pieces, and the bar shows them while it waits.
void TestUpdateWindow::progressBarShowsWhatArrived()
{
    HttpsServer::Response stalled;
    // The body has 1048576 bytes, the same number the version reply announces, and the server
    // stops after 204800 of them.
    stalled.body = QByteArray(1 << 20, 'x');
    stalled.stallAfter = 200 * 1024;
    m_server->serve(QStringLiteral("/srv/version.php"),
                    "10@" + QByteArray::number(1 << 20) + '@' + m_server->url(kListPath).toUtf8());
    m_server->route(kListPath, stalled);

    MainWindow window;
    MainWindowTestAccess::setIdleTimeout(window, kShortIdleMs);
    auto *bar = widget<QProgressBar>(window, "progressBar_2");
    // Looked at while the line is silent, as a person would: not at the end of the transfer.
    double shown = 0;
    QTimer look;
    // The timer fires although clickUpdate has not returned, because the window handles events
    // while it waits for the network. The text check leaves out looks before and after the
    // download, and the check of the maximum avoids a division by zero.
    connect(&look, &QTimer::timeout, this, [&] {
        if (widget<QLabel>(window, "label_2")->text() == QLatin1String("Downloading Updates") && bar->maximum() > 0)
            shown = qMax(shown, double(bar->value()) / bar->maximum());
    });
    look.start(50);
    MainWindowTestAccess::clickUpdate(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Download Not Completed. Try Again")});
    // 204800 of 1048576 bytes is 200/1024, about 19.5 percent. Comparing the fraction keeps the
    // test independent of the range the bar uses.
    QCOMPARE(shown, 200.0 / 1024);
}

// The server holds the version reply back, so the update stays open until the idle time of 1500 ms
// has passed. The second click comes after 200 ms, well inside that time.
void TestUpdateWindow::secondClickWhileRunningIsIgnored()
{
    HttpsServer::Response slow;
    slow.stallBeforeHeaders = true;
    m_server->route(QStringLiteral("/srv/version.php"), slow);

    MainWindow window;
    MainWindowTestAccess::setIdleTimeout(window, kShortIdleMs);
    auto *button = widget<QPushButton>(window, "updateButton");
    // The button's own colours, away from its text.
    const auto look = [button] { return button->grab().toImage().pixelColor(4, button->height() / 2); };
    const QColor idle = look();
    bool buttonDisabled = false;
    QColor running;
    // Runs nested inside the clickUpdate below. What it sees is stored and checked afterwards, as
    // a failed check in a lambda would leave only the lambda.
    QTimer::singleShot(200, &window, [&] {
        buttonDisabled = !button->isEnabled();
        running = look();
        MainWindowTestAccess::clickUpdate(window);
    });
    MainWindowTestAccess::clickUpdate(window);

    QVERIFY(buttonDisabled);
    // Saturation goes from 0 to 255. A difference of more than 64 asks for a change that is plain
    // to see, not just a slightly different shade.
    QVERIFY2(
        qAbs(running.hslSaturation() - idle.hslSaturation()) > 64,
        qPrintable(
            QStringLiteral("the running button looks like the idle one: %1 and %2").arg(running.name(), idle.name())));
    QCOMPARE(look(), idle);
    // One request in all: the second click sent nothing. The single message below shows the same
    // for the ending.
    QCOMPARE(m_server->requests(), QStringList {QStringLiteral("/srv/version.php")});
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("No Working Internet")});
    QVERIFY(widget<QPushButton>(window, "updateButton")->isEnabled());
}

// The pictures of a refused update: the Update tab after it, and its message over the window.
void TestUpdateWindow::refusedUpdateScreenshot()
{
    const QString folder = qEnvironmentVariable("BREVALD_REFUSED_UPDATE_PICTURES");
    if (folder.isEmpty())
        QSKIP("only takes screenshots, when BREVALD_REFUSED_UPDATE_PICTURES names their folder");
    // The list is unchanged and its size is right, but the reply is signed with the key the
    // installation does not trust, so the refusal comes from the signature alone.
    const QByteArray list = "Signed.Threat@" + hexDigest('e').toLatin1() + "@10\n";
    m_server->serve(kListPath, list);
    m_server->serve(
        QStringLiteral("/srv/version.php"),
        signedVersionReply("10", QByteArray::number(list.size()), m_server->url(kListPath), list, m_otherKey));
    // init turned recording on. It has to be off here so that a real message box opens and can be
    // pictured.
    Dialogs::setRecording(false);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    widget<QTabWidget>(window, "tabWidget")->setCurrentIndex(3);
    bool taken = false;
    // The click does not return while the box is open, so the pictures are taken from a timer that
    // fires in the box's own event loop. The 2.5 seconds leave time for the update to end and the
    // box to be drawn.
    QTimer::singleShot(2500, &window, [&] {
        // grab() draws the window alone, without the box. The second picture is cut from the
        // screen at the window's place and so has the box over it; it is taken only if the first
        // was saved.
        taken = window.grab().save(folder + QStringLiteral("/update-refused.png"))
            && QGuiApplication::primaryScreen()
                   ->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                   .save(folder + QStringLiteral("/update-refused-box.png"));
        // Without this the box would wait for a person and clickUpdate would not return.
        if (QWidget *box = QApplication::activeModalWidget())
            box->close();
    });
    MainWindowTestAccess::clickUpdate(window);
    // False when the timer has not fired by now or when either picture could not be saved, for
    // example because the folder does not exist.
    QVERIFY(taken);
    QCOMPARE(widget<QLabel>(window, "label_2")->text(),
             QStringLiteral("Update refused: the signature does not verify"));
}

QTEST_MAIN(TestUpdateWindow)
#include "tst_updatewindow.moc"
