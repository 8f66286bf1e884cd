// "Update Now" against an update server that misbehaves: it stalls, hangs up half-way,
// sends far more than a reply or than it announced, or sends lists that are huge in length
// or in width. The window never hangs, its memory stays bounded, and the database holds
// either the whole update or none of it.
#include "mainwindow.h"
#include "windowaccess.h"

#include "dialogs.h"
#include "fixturedb.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "testpki.h"
#include "update/signatureinstaller.h"
#include "update/updatesignature.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QSettings>
#include <QtTest>

#include <memory>
#include <sys/resource.h>

namespace {

const QString kPassword = QStringLiteral("FaultUpd0Password");
// The list lies outside "srv/", the folder configured as the update server, so the client reaches
// it only by the address in the version reply.
const QString kListPath = QStringLiteral("/files/update.txt");
const QString kVersionPath = QStringLiteral("/srv/version.php");
// signatureLines() gives its first line this same digest under another name. largeLists() expects
// that line to become a row of its own beside this one.
const QString kOld = QString(32, QLatin1Char('0'));

// The peak of the whole process so far, in KiB on Linux. It never falls, so the difference of two
// readings shows only growth beyond the earlier peak, not memory that was reused below it.
qint64 peakResidentKiB()
{
    struct rusage usage
    {
    };
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray signatureLines(int count, int nameBytes)
{
    QByteArray list;
    list.reserve(count * (nameBytes + 40));
    for (int i = 0; i < count; ++i) {
        QByteArray digest = QByteArray::number(i, 16).rightJustified(32, '0');
        list.append(nameBytes > 0 ? QByteArray(nameBytes, 'N') : QByteArray("Threat.") + QByteArray::number(i));
        list.append('@');
        list.append(digest);
        list.append("@10\n");
    }
    return list;
}

} // namespace

class FaultUpdate : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestPki> m_pki;
    QByteArray m_publisherKey; // PEM; the installation trusts its public half
    QString m_publisherPublic;
    // Made anew by init() for each data row, unlike the certificates and the publisher's key,
    // which are costly to make and stay the same for the whole run. The helpers below need both
    // this and m_server to be set.
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<HttpsServer> m_server;

    QString dbPath() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }
    QString localVersion() const
    {
        QSettings ini(m_sandbox->appDir() + QStringLiteral("/version.ini"), QSettings::IniFormat);
        return ini.value(QStringLiteral("T1/Version")).toString();
    }
    // Hidden files count too, so a leftover partial download shows up. The iterator promises no
    // order; sorting lets two snapshots be compared.
    QStringList appFolderFiles() const
    {
        QStringList files;
        QDirIterator it(m_sandbox->appDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(m_sandbox->appDir()).relativeFilePath(it.next());
        files.sort();
        return files;
    }
    // The signed reply of a server that means to send this list (what it sends may differ).
    QByteArray reply(qint64 announced, const QByteArray &list = QByteArray()) const
    {
        // Number 10 is newer than the installed 9, so the client goes on to the list. The
        // announced size is separate from the list, which lets a test announce a size that the
        // served bytes do not have.
        return signedVersionReply("10", QByteArray::number(announced), m_server->url(kListPath), list, m_publisherKey);
    }

private slots:
    void initTestCase()
    {
        // OpenSSL takes its default trusted certificates from this variable. Without it, the tests
        // depend on the CaCertificates setting and not on the caller's environment.
        qunsetenv("SSL_CERT_FILE");
        m_pki = std::make_unique<TestPki>();
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
        QString error;
        QVERIFY2(UpdateSignature::generateKey(&m_publisherKey, &m_publisherPublic, &error), qPrintable(error));
    }

    void init()
    {
        m_sandbox = std::make_unique<Sandbox>();
        m_server = std::make_unique<HttpsServer>(*m_pki);
        QVERIFY(m_server->start());
        QSettings conf(m_sandbox->appDir() + QStringLiteral("/brevald.conf"), QSettings::IniFormat);
        conf.beginGroup(QStringLiteral("Config"));
        conf.setValue(QStringLiteral("UpdateServer"), m_server->url(QStringLiteral("srv/")));
        conf.setValue(QStringLiteral("DatabasePassword"), kPassword);
        conf.setValue(QStringLiteral("CaCertificates"), m_pki->caFile());
        conf.setValue(QStringLiteral("UpdatePublicKey"), m_publisherPublic);
        conf.endGroup();
        // QSettings may hold changes back; the window reads the file itself, so they must be on
        // disk before a test creates one.
        conf.sync();
        QVERIFY(FixtureDb::create(dbPath(), kPassword, {{QStringLiteral("Old.Threat"), kOld}}));
        // writeFile() is given a path relative to the sandbox root, hence the conversion. Version
        // 9 is what a failed update must leave behind.
        m_sandbox->writeFile(
            QDir(m_sandbox->root()).relativeFilePath(m_sandbox->appDir() + QStringLiteral("/version.ini")),
            "[T1]\nVersion=9\n");
        Dialogs::setRecording(true);
        // Drops messages left from before, so a test compares only its own.
        Dialogs::takeMessages();
    }

    void cleanup()
    {
        Dialogs::setRecording(false);
        m_server.reset();
        m_sandbox.reset();
    }

    // In the "version" rows the misbehaving answer replaces the version reply itself, so their
    // announced size is not used. In the "list" rows the version reply is proper and the fault
    // comes afterwards.
    void misbehavingServer_data()
    {
        QTest::addColumn<QString>("route"); // which answer misbehaves
        QTest::addColumn<HttpsServer::Response>("response");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QString>("message");

        HttpsServer::Response stall;
        stall.stallBeforeHeaders = true;
        QTest::newRow("version: no answer") << kVersionPath << stall << qint64(0) << "No Working Internet";
        HttpsServer::Response stallBody;
        // The size matches the announced one, so the silence after 1000 bytes is the only thing
        // wrong.
        stallBody.generatedSize = 1 << 20;
        stallBody.stallAfter = 1000;
        QTest::newRow("list: silent half-way")
            << kListPath << stallBody << qint64(1 << 20) << "Download Not Completed. Try Again";
        HttpsServer::Response hangUp;
        hangUp.generatedSize = 1 << 20;
        hangUp.closeAfter = 4096;
        QTest::newRow("list: hangs up half-way")
            << kListPath << hangUp << qint64(1 << 20) << "Download Not Completed. Try Again";
        HttpsServer::Response huge;
        huge.generatedSize = qint64(1) << 30;
        // With no length sent, the client can notice the excess only by counting what arrives. The
        // "lying" copy below sends the length, so there the header already contradicts the
        // announcement.
        huge.sendLength = false;
        QTest::newRow("version: 1 GiB reply") << kVersionPath << huge << qint64(0) << "No Working Internet";
        QTest::newRow("list: 1 GiB for 100 bytes announced")
            << kListPath << huge << qint64(100) << "Download Not Completed. Try Again";
        HttpsServer::Response lying = huge;
        lying.sendLength = true;
        QTest::newRow("list: 1 GiB with its length, 100 bytes announced")
            << kListPath << lying << qint64(100) << "Download Not Completed. Try Again";
    }

    void misbehavingServer()
    {
        QFETCH(QString, route);
        QFETCH(HttpsServer::Response, response);
        QFETCH(qint64, announced);
        QFETCH(QString, message);
        if (route == kVersionPath) {
            m_server->route(kVersionPath, response);
        } else {
            m_server->serve(kVersionPath, reply(announced));
            m_server->route(kListPath, response);
        }
        const QStringList filesBefore = appFolderFiles();

        MainWindow window;
        // Ends the stalled rows after 1.5 seconds of silence, well inside the 30 seconds allowed
        // below.
        MainWindowTestAccess::setIdleTimeout(window, 1500);
        const qint64 memoryBefore = peakResidentKiB();
        QElapsedTimer timer;
        timer.start();
        // The time, the memory and the messages are read right after this call, so the test relies
        // on it returning once the update has ended.
        MainWindowTestAccess::clickUpdate(window);
        const qint64 elapsed = timer.elapsed();
        // The bound below is 512 * 1024 KiB, or 512 MiB: half of the 1 GiB replies, so a client
        // that kept such a reply whole would fail.
        const qint64 grown = peakResidentKiB() - memoryBefore;
        qInfo("ended after %lld ms, peak memory grew by %lld KiB", elapsed, grown);

        QCOMPARE(Dialogs::takeMessages(), QStringList {message});
        QVERIFY2(elapsed < 30000, "the update took too long");
        // Instrumented builds keep freed memory aside for a while: the bound is generous.
        QVERIFY2(grown < 512 * 1024, "the update held too much in memory");
        // Number, rows and files must all be as before: a failed update may not leave even a
        // temporary file.
        QCOMPARE(localVersion(), QStringLiteral("9"));
        QCOMPARE(FixtureDb::rows(dbPath(), kPassword).size(), 1);
        QCOMPARE(appFolderFiles(), filesBefore);
    }

    // A list announced larger than any real one is not fetched at all.
    void oversizedListIsNotFetched()
    {
        // The list is really there, so a client that asked for it would get it and the request
        // would show in requests().
        m_server->serve(kListPath, signatureLines(10, 0));
        // One byte over the limit, though the served list has ten short lines: the announcement
        // alone must stop the update.
        m_server->serve(kVersionPath, reply(SignatureInstaller::kMaxListBytes + 1));
        const QStringList filesBefore = appFolderFiles();

        MainWindow window;
        MainWindowTestAccess::clickUpdate(window);
        QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Download Not Completed. Try Again")});
        QCOMPARE(m_server->requests(), QStringList {kVersionPath});
        QVERIFY(window.findChild<QLabel *>(QStringLiteral("label_2"))
                    ->text()
                    .startsWith(QLatin1String("Download Not Completed: a list of ")));
        QCOMPARE(localVersion(), QStringLiteral("9"));
        QCOMPARE(appFolderFiles(), filesBefore);
    }

    // Lists of many lines or of lines as long as a line may be are installed whole, in
    // bounded time.
    void largeLists_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("nameBytes");
        QTest::newRow("100,000 lines") << 100000 << 0;
        // A line has 36 bytes besides its name: "@", 32 digits and "@10". The name takes the rest,
        // so the line without its line end is exactly kMaxLineBytes long.
        QTest::newRow("lines at the length bound") << 1000 << int(SignatureInstaller::kMaxLineBytes) - 36;
    }

    void largeLists()
    {
        QFETCH(int, lines);
        QFETCH(int, nameBytes);
        const QByteArray list = signatureLines(lines, nameBytes);
        m_server->serve(kListPath, list);
        // Here the size and the list handed over for signing are those really served, as the
        // update has to succeed.
        m_server->serve(kVersionPath, reply(list.size(), list));

        MainWindow window;
        QElapsedTimer timer;
        timer.start();
        MainWindowTestAccess::clickUpdate(window);
        qInfo("%d lines of %lld bytes installed in %lld ms", lines, qint64(list.size()), timer.elapsed());
        QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Update Successfully Completed")});
        QCOMPARE(localVersion(), QStringLiteral("10"));
        QCOMPARE(FixtureDb::rows(dbPath(), kPassword).size(), 1 + lines);
        QVERIFY(!QFile::exists(m_sandbox->appDir() + QStringLiteral("/update.txt")));
        // The timer is still running, so the bound of two minutes also covers reading the rows
        // back above.
        QVERIFY2(timer.elapsed() < 120000, "the update took too long");
    }
};

QTEST_MAIN(FaultUpdate)
#include "tst_fault_update.moc"
