// "-s" and "-d" handed from a later launch to the running instance: two real processes of
// the application in one sandbox, the shipped database, the history file as the witness.
#include "platform/instancechannel.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

namespace {

using TestFiles::antiMalwareTestFile;

QString write(const QString &path, const QByteArray &content)
{
    TestFiles::writeFile(path, content);
    return path;
}

QString program()
{
    return Sandbox::buildAppDir() + QStringLiteral("/brevald");
}

} // namespace

// One resident instance, started in initTestCase(), serves every slot; launch() sends it requests
// and history() shows what came of them. Qt Test runs slots in the order they are declared, so
// quitEndsTheInstance() has to stay last: it ends the process the others need.
class TestHandOff : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QProcess m_instance;

    // Reads the file anew on each call and gives empty text when it cannot be opened, so a polling
    // check simply finds no match until the instance has written its row.
    QString history() const
    {
        QFile file(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // A later launch: it hands its request over and ends with 0.
    void launch(const QStringList &arguments)
    {
        QProcess later;
        later.setProcessEnvironment(m_sandbox->environment());
        later.start(program(), arguments);
        QVERIFY(later.waitForFinished(30000));
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox(QStringLiteral("brevald"));
        m_instance.setProcessEnvironment(m_sandbox->environment());
        m_instance.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_instance.start(program(), QStringList());
        QVERIFY(m_instance.waitForStarted(10000));
        const QString socket = Platform::instanceServerName(QStringLiteral("Morvath"));
        // A started process is not yet a listening one. Until the socket file exists, a later
        // launch has no running instance to hand its request to.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 20000);
    }
    void cleanupTestCase()
    {
        // After quitEndsTheInstance() has passed, nothing is left to kill; this covers failed or
        // partial runs. The process must be gone before the sandbox it works in.
        if (m_instance.state() != QProcess::NotRunning) {
            m_instance.kill();
            m_instance.waitForFinished(5000);
        }
        delete m_sandbox;
    }

    void fileHandOff()
    {
        const QString infected = write(m_sandbox->root() + QStringLiteral("/in/report.txt"), antiMalwareTestFile());
        write(m_sandbox->root() + QStringLiteral("/in/clean.txt"), "clean");
        // The clean file goes first, so its request has been sent before the infected one and the
        // check for its absence does not come too early.
        launch({QStringLiteral("-s"), m_sandbox->root() + QStringLiteral("/in/clean.txt")});
        launch({QStringLiteral("-s"), infected});
        QTRY_VERIFY_WITH_TIMEOUT(history().contains(QStringLiteral("EICAR-Test-File$@") + infected + QStringLiteral("$@1")), 20000);
        QVERIFY(!history().contains(QLatin1String("clean.txt")));
    }

    void folderHandOff()
    {
        const QString root = m_sandbox->root() + QStringLiteral("/tree");
        const QString a = write(root + QStringLiteral("/a.exe"), antiMalwareTestFile() + '\n');
        const QString b = write(root + QStringLiteral("/deep/b.doc"), antiMalwareTestFile() + "\r\n");
        write(root + QStringLiteral("/deep/c.txt"), antiMalwareTestFile());  // not a scanned kind
        launch({QStringLiteral("-d"), root});
        // Both rows are awaited in one condition because neither order is assumed.
        QTRY_VERIFY_WITH_TIMEOUT(history().contains(b + QStringLiteral("$@1")) && history().contains(a + QStringLiteral("$@1")), 20000);
        QVERIFY(!history().contains(QLatin1String("c.txt")));
    }

    void quitEndsTheInstance()
    {
        launch({QStringLiteral("-q")});
        QVERIFY(m_instance.waitForFinished(20000));
        QCOMPARE(m_instance.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_instance.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHandOff)
#include "tst_scanhandoff.moc"
