// The steps of the README's "Running an update server" with the real tools: make the key
// pair, turn a ClamAV feed into a published list, serve the two files from a static HTTPS
// server (the test's, under a throw-away authority), point the client at it, update, scan.
#include "mainwindow.h"
#include "windowaccess.h"

#include "dialogs.h"
#include "feedfixture.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "testfiles.h"
#include "testpki.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QtTest>

class TestPublishGuide : public QObject
{
    Q_OBJECT

private slots:
    void theGuideWorks();

private:
    QByteArray tool(const QString &program, const QStringList &arguments, const Sandbox &sandbox, int *exitCode);
};

QByteArray TestPublishGuide::tool(const QString &program, const QStringList &arguments, const Sandbox &sandbox,
                                  int *exitCode)
{
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.setWorkingDirectory(sandbox.root() + QStringLiteral("/publisher"));
    process.start(program, arguments);
    *exitCode
        = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (*exitCode != 0)
        qWarning("%s", process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

void TestPublishGuide::theGuideWorks()
{
    if (!FeedFixture::hasProgram(QStringLiteral("sigtool")))
        QSKIP("ClamAV's sigtool is not installed");
    qunsetenv("SSL_CERT_FILE");
    TestPki pki;
    QVERIFY2(pki.isValid(), qPrintable(pki.error()));
    Sandbox sandbox; // the client's installation, with the shipped data
    HttpsServer server(pki);
    QVERIFY(server.start());
    const QString publisher = sandbox.root() + QStringLiteral("/publisher");
    QDir().mkpath(publisher);
    const QString makeUpdate = QStringLiteral(MAKE_UPDATE_PROGRAM);
    int exitCode = -1;

    // 1. The key pair.
    tool(makeUpdate, {QStringLiteral("keygen"), QStringLiteral("publisher.pem"), QStringLiteral("publisher.pub")},
         sandbox, &exitCode);
    QCOMPARE(exitCode, 0);

    // 2. A feed (sigtool's .hdb of a new sample) turned into a published list.
    const QByteArray sample = "a sample no signature knows yet\n";
    const QString samplePath = sandbox.writeFile(QStringLiteral("client/files/new-threat.exe"), sample);
    QString error;
    const QByteArray hdb
        = FeedFixture::run(QStringLiteral("sigtool"), {QStringLiteral("--md5"), samplePath}, publisher, &error);
    QVERIFY2(!hdb.isNull(), qPrintable(error));
    TestFiles::writeAll(publisher + QStringLiteral("/daily.hdb"), hdb);
    const QString base = server.url(QStringLiteral("brevald/"));
    tool(makeUpdate,
         {QStringLiteral("--key"), QStringLiteral("publisher.pem"), QStringLiteral("--number"), QStringLiteral("2"),
          QStringLiteral("--address"), base + QStringLiteral("update.txt"), QStringLiteral("--out"),
          QStringLiteral("public/"), QStringLiteral("daily.hdb")},
         sandbox, &exitCode);
    QCOMPARE(exitCode, 0);

    // 3. The two files, served as they are.
    server.serve(QStringLiteral("/brevald/version.php"),
                 TestFiles::readAll(publisher + QStringLiteral("/public/version.php")));
    server.serve(QStringLiteral("/brevald/update.txt"),
                 TestFiles::readAll(publisher + QStringLiteral("/public/update.txt")));

    // 4. The client pointed at it.
    {
        QSettings conf(sandbox.appDir() + QStringLiteral("/brevald.conf"), QSettings::IniFormat);
        conf.beginGroup(QStringLiteral("Config"));
        conf.setValue(QStringLiteral("UpdateServer"), base);
        conf.setValue(QStringLiteral("UpdatePublicKey"),
                      QString::fromLatin1(TestFiles::readAll(publisher + QStringLiteral("/publisher.pub")).trimmed()));
        conf.setValue(QStringLiteral("CaCertificates"), pki.caFile());
        conf.endGroup();
    }

    Dialogs::setRecording(true);
    {
        MainWindow window;
        MainWindowTestAccess::clickUpdate(window);
    }
    Dialogs::setRecording(false);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Update Successfully Completed")});

    // The console scanner on the updated database finds the new threat by the feed's name.
    QProcess scan;
    scan.setProcessEnvironment(sandbox.environment());
    scan.start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
               {QStringLiteral("--database"), sandbox.appDir() + QStringLiteral("/config/signature.db"),
                QStringLiteral("--no-summary"), samplePath});
    QVERIFY(scan.waitForFinished(60000));
    QCOMPARE(scan.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(scan.readAllStandardOutput()).trimmed(),
             samplePath + QStringLiteral(": new-threat.exe FOUND"));
}

QTEST_MAIN(TestPublishGuide)
#include "tst_publishguide.moc"
