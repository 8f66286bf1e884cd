// "-s" and "-d" handed from a later launch to the running instance: two real processes of
// the application in one sandbox, the shipped database, the history file as the witness.
#include "platform/handoff.h"
#include "platform/instancechannel.h"
#include "platform/linefile.h"
#include "platform/nativename.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>

#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using TestFiles::antiMalwareTestFile;

using TestFiles::place;

QString program()
{
    return Sandbox::buildAppDir() + QStringLiteral("/brevald");
}

// A file the walk reads whole and then waits on for a moment (it is over the large-file
// size), without taking room on the disk: the way to keep a scan running for a while.
void writeSparse(const QString &path)
{
    TestFiles::placeSparse(path, 3 * 1024 * 1024);
}

// Hands a request to the running instance the way a launch does, without starting one.
Platform::Delivery send(HandOff::Action action, const QString &path = QString())
{
    QLocalSocket socket;
    if (!Platform::connectToInstance(socket, QStringLiteral("Morvath")))
        return Platform::Delivery::NoAnswer;
    return Platform::deliver(socket, HandOff::encode({action, path}), 20000);
}

// A connection that hands nothing over: it closes at once, or after part of a message.
bool connectAndLeave(const QByteArray &bytes)
{
    QLocalSocket socket;
    if (!Platform::connectToInstance(socket, QStringLiteral("Morvath")))
        return false;
    socket.write(bytes);
    socket.waitForBytesWritten(1000);
    socket.close();
    return true;
}

} // namespace

class TestHandOff : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QProcess m_instance;
    int m_markers = 0;

    QString history() const
    {
        QFile file(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    int rowsOf(const QString &path) const
    {
        return history().count(QStringLiteral("$@") + path + QStringLiteral("$@1\n"));
    }

    // What the running instance's state file says ("visible", "requests", ...).
    QString state(const char *key) const
    {
        QFile file(m_sandbox->root() + QStringLiteral("/state"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(QByteArray(key) + '='))
                return QString::fromUtf8(line.mid(int(qstrlen(key)) + 1));
        }
        return QString();
    }
    int carriedOut() const { return state("requests").toInt(); }

    // Returns once the instance has carried out every request it took before: requests are
    // carried out in turn, and this one leaves a row.
    void handledSoFar()
    {
        const QString marker
            = place(m_sandbox->root() + QStringLiteral("/marker/%1.exe").arg(++m_markers), antiMalwareTestFile());
        // Sent again while the queue is full.
        QDeadlineTimer deadline(60000);
        while (send(HandOff::Action::JudgeFile, marker) != Platform::Delivery::Taken) {
            QVERIFY(!deadline.hasExpired());
            QTest::qWait(100);
        }
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(marker), 1, 30000);
    }

    // A later launch: it hands its request over and ends with 0.
    void launch(const QStringList &arguments, const QString &workingFolder = QString())
    {
        QProcess later;
        later.setWorkingDirectory(workingFolder);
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
        QProcessEnvironment env = m_sandbox->environment();
        env.insert(QStringLiteral("BREVALD_TEST_STATE_FILE"), m_sandbox->root() + QStringLiteral("/state"));
        m_instance.setProcessEnvironment(env);
        m_instance.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_instance.start(program(), QStringList());
        QVERIFY(m_instance.waitForStarted(10000));
        const QString socket = Platform::instanceServerName(QStringLiteral("Morvath"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 20000);
    }
    void cleanupTestCase()
    {
        if (m_instance.state() != QProcess::NotRunning) {
            m_instance.kill();
            m_instance.waitForFinished(5000);
        }
        delete m_sandbox;
    }

    void fileHandOff()
    {
        const QString infected = place(m_sandbox->root() + QStringLiteral("/in/report.txt"), antiMalwareTestFile());
        place(m_sandbox->root() + QStringLiteral("/in/clean.txt"), "clean");
        launch({QStringLiteral("-s"), m_sandbox->root() + QStringLiteral("/in/clean.txt")});
        launch({QStringLiteral("-s"), infected});
        QTRY_VERIFY_WITH_TIMEOUT(
            history().contains(QStringLiteral("EICAR-Test-File$@") + infected + QStringLiteral("$@1")), 20000);
        QVERIFY(!history().contains(QLatin1String("clean.txt")));
    }

    void folderHandOff()
    {
        const QString root = m_sandbox->root() + QStringLiteral("/tree");
        const QString a = place(root + QStringLiteral("/a.exe"), antiMalwareTestFile() + '\n');
        const QString b = place(root + QStringLiteral("/deep/b.doc"), antiMalwareTestFile() + "\r\n");
        place(root + QStringLiteral("/deep/c.txt"), antiMalwareTestFile()); // not a scanned kind
        launch({QStringLiteral("-d"), root});
        QTRY_VERIFY_WITH_TIMEOUT(
            history().contains(b + QStringLiteral("$@1")) && history().contains(a + QStringLiteral("$@1")), 20000);
        QVERIFY(!history().contains(QLatin1String("c.txt")));
    }

    void relativePath_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("argument");
        QTest::newRow("-s") << QStringLiteral("-s") << QStringLiteral("sub/rel.exe");
        QTest::newRow("-d") << QStringLiteral("-d") << QStringLiteral("sub");
        QTest::newRow("-d, the folder itself") << QStringLiteral("-d") << QStringLiteral(".");
    }

    void relativePath()
    {
        QFETCH(QString, flag);
        QFETCH(QString, argument);
        // The launch's working folder, which the running instance does not share.
        const QString here = m_sandbox->root() + QStringLiteral("/rel-")
            + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag())));
        place(here + QStringLiteral("/sub/rel.exe"), antiMalwareTestFile());
        QVERIFY(QDir::currentPath() != here);
        launch({flag, argument}, here);
        const QString threat = QDir(here).canonicalPath() + QStringLiteral("/sub/rel.exe");
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(threat), 1, 20000);
    }

    void folderSpelling_data()
    {
        QTest::addColumn<QString>("folder"); // made under the sandbox
        QTest::addColumn<QString>("argument"); // what follows "-d", after the sandbox
        QTest::newRow("a backslash in a Linux name")
            << QStringLiteral("/back\\slash") << QStringLiteral("/back\\slash");
        QTest::newRow("a Windows spelling") << QStringLiteral("/win/tree") << QStringLiteral("\\win\\tree");
    }

    void folderSpelling()
    {
        QFETCH(QString, folder);
        QFETCH(QString, argument);
        const QString threat = place(m_sandbox->root() + folder + QStringLiteral("/t.exe"), antiMalwareTestFile());
        launch({QStringLiteral("-d"), m_sandbox->root() + argument});
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(threat), 1, 20000);
    }

    void namesThatAreNotUtf8_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QByteArray>("folder"); // under the sandbox, its bytes
        QTest::addColumn<QByteArray>("file"); // in it
        QTest::newRow("-d of a Latin-1 folder")
            << QStringLiteral("-d") << QByteArray("/caf\xe9") << QByteArray("t.exe");
        QTest::newRow("-d of a folder with a stray byte")
            << QStringLiteral("-d") << QByteArray("/stray-\xff\xfe") << QByteArray("t.exe");
        QTest::newRow("-s of a byte-order mark after a stray byte")
            << QStringLiteral("-s") << QByteArray("/mark") << QByteArray("\xff\xef\xbb\xbfx.exe");
        QTest::newRow("-s of a Latin-1 file")
            << QStringLiteral("-s") << QByteArray("/files") << QByteArray("r\xe9sum\xe9.exe");
    }

    // The launch's argument reaches the scan with the bytes it has on disk, and the find is
    // recorded under them.
    void namesThatAreNotUtf8()
    {
        QFETCH(QString, flag);
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, file);
        const QByteArray nativeFolder = QFile::encodeName(m_sandbox->root()) + folder;
        const QByteArray nativeFile = nativeFolder + '/' + file;
        QVERIFY(::mkdir(nativeFolder.constData(), 0755) == 0);
        const int fd = ::open(nativeFile.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        const QByteArray content = antiMalwareTestFile();
        QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
        ::close(fd);

        // QProcess would pass the argument as text; the shell hands over the bytes themselves.
        const QByteArray argument = flag == QLatin1String("-d") ? nativeFolder : nativeFile;
        QString escaped;
        for (const char c : argument)
            escaped += QStringLiteral("\\%1").arg(uint(uchar(c)), 3, 8, QLatin1Char('0'));
        QProcess later;
        later.setProcessEnvironment(m_sandbox->environment());
        later.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$1\" \"$(printf '%b' \"$2\")\""), program(),
                     flag, escaped});
        QVERIFY(later.waitForFinished(30000));
        QCOMPARE(later.exitCode(), 0);

        const QByteArray row = "$@" + Platform::encodeField(Platform::nameFromBytes(nativeFile)) + "$@1\n";
        QTRY_COMPARE_WITH_TIMEOUT(history().toUtf8().count(row), 1, 20000);
    }

    void orderDuringAScan_data()
    {
        // Launches made one after the other while a scan runs: "s" judges the threat, "h"
        // hides the window.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("visible");
        QTest::newRow("-h after a judgement that waits: hidden") << QStringLiteral("sh") << false;
        QTest::newRow("-h, then a judgement: shown") << QStringLiteral("hs") << true;
        QTest::newRow("the same judgement again after -h: shown") << QStringLiteral("shs") << true;
    }

    // Requests are carried out in the order they were sent: one that waits for the running
    // scan holds back those sent after it, and none is dropped for having been asked before.
    void orderDuringAScan()
    {
        QFETCH(QString, steps);
        QFETCH(bool, visible);
        const QString here = m_sandbox->root() + QStringLiteral("/order-")
            + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag())));
        for (int i = 0; i < 150; ++i)
            writeSparse(here + QStringLiteral("/busy/large%1.exe").arg(i));
        const QString threat = place(here + QStringLiteral("/judged.exe"), antiMalwareTestFile());

        launch({});
        QTRY_VERIFY_WITH_TIMEOUT(state("visible") == QLatin1String("1"), 20000);
        const int before = carriedOut();
        launch({QStringLiteral("-d"), here + QStringLiteral("/busy")});
        for (const QChar step : steps) {
            if (step == QLatin1Char('s'))
                launch({QStringLiteral("-s"), threat});
            else
                launch({QStringLiteral("-h")});
        }
        QTRY_COMPARE_WITH_TIMEOUT(carriedOut(), before + 1 + int(steps.size()), 60000);
        // Judged as often as asked (counted above); a threat found again adds no second row.
        QCOMPARE(rowsOf(threat), steps.contains(QLatin1Char('s')) ? 1 : 0);
        QCOMPARE(state("visible"), visible ? QStringLiteral("1") : QStringLiteral("0"));
    }

    void handOffsDuringAScanWaitForIt()
    {
        // A folder that keeps the scan busy for a while, then three requests arriving in it.
        const QString busy = m_sandbox->root() + QStringLiteral("/busy");
        for (int i = 0; i < 150; ++i)
            writeSparse(busy + QStringLiteral("/large%1.exe").arg(i));
        const QString first = place(busy + QStringLiteral("/first.exe"), antiMalwareTestFile());
        const QString queued = place(m_sandbox->root() + QStringLiteral("/queued/q.exe"), antiMalwareTestFile());
        const QString judged = place(m_sandbox->root() + QStringLiteral("/judged.exe"), antiMalwareTestFile());

        QCOMPARE(send(HandOff::Action::ScanFolder, busy), Platform::Delivery::Taken);
        const QList<HandOff::Request> requests {{HandOff::Action::ScanFolder, QFileInfo(queued).absolutePath()},
                                                {HandOff::Action::ScanFolder, QFileInfo(queued).absolutePath()},
                                                {HandOff::Action::JudgeFile, judged}};
        for (const HandOff::Request &request : requests)
            QCOMPARE(send(request.action, request.path), Platform::Delivery::Taken);
        QTRY_VERIFY_WITH_TIMEOUT(rowsOf(judged) == 1 && rowsOf(queued) == 1 && rowsOf(first) == 1, 30000);
        // The same folder asked for twice while it waited is scanned once; nothing ran inside
        // the busy scan, so its find was saved before the others'.
        QVERIFY(history().indexOf(first) < history().indexOf(queued));
        QVERIFY(history().indexOf(first) < history().indexOf(judged));
        handledSoFar();
        QCOMPARE(rowsOf(queued), 1);
        QCOMPARE(m_instance.state(), QProcess::Running);
    }

    void everyLaunchIsCarriedOut_data()
    {
        QTest::addColumn<bool>("atOnce"); // otherwise one after the other
        QTest::addColumn<bool>("duringAScan");
        QTest::newRow("twenty at once") << true << false;
        QTest::newRow("twenty at once during a long scan") << true << true;
        QTest::newRow("twenty in a row during a long scan") << false << true;
    }

    // Each launch hands over its own folder and ends with 0 only once the instance has it:
    // every folder is scanned, however the launches overlap.
    void everyLaunchIsCarriedOut()
    {
        QFETCH(bool, atOnce);
        QFETCH(bool, duringAScan);
        const QString root = m_sandbox->root() + QStringLiteral("/many-")
            + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag())));
        if (duringAScan) {
            for (int i = 0; i < 100; ++i)
                writeSparse(root + QStringLiteral("/busy/large%1.exe").arg(i));
            launch({QStringLiteral("-d"), root + QStringLiteral("/busy")});
        }
        QStringList threats;
        for (int i = 0; i < 20; ++i)
            threats << place(root + QStringLiteral("/f%1/t%1.exe").arg(i), antiMalwareTestFile());

        if (atOnce) {
            std::vector<std::unique_ptr<QProcess>> launches;
            for (const QString &threat : qAsConst(threats)) {
                launches.push_back(std::make_unique<QProcess>());
                launches.back()->setProcessEnvironment(m_sandbox->environment());
                launches.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
                launches.back()->start(program(), {QStringLiteral("-d"), QFileInfo(threat).absolutePath()});
            }
            for (const auto &later : launches) {
                QVERIFY(later->waitForFinished(60000));
                QCOMPARE(later->exitStatus(), QProcess::NormalExit);
                QCOMPARE(later->exitCode(), 0);
            }
        } else {
            for (const QString &threat : qAsConst(threats))
                launch({QStringLiteral("-d"), QFileInfo(threat).absolutePath()});
        }
        for (const QString &threat : qAsConst(threats))
            QTRY_COMPARE_WITH_TIMEOUT(rowsOf(threat), 1, 60000);
        QCOMPARE(m_instance.state(), QProcess::Running);
    }

    // A flood of requests during a scan fills the queue; a launch beyond it is told, and
    // every one taken is still carried out.
    void requestsBeyondTheQueueAreRefused()
    {
        const QString busy = m_sandbox->root() + QStringLiteral("/full/busy");
        for (int i = 0; i < 60; ++i)
            writeSparse(busy + QStringLiteral("/large%1.exe").arg(i));
        QCOMPARE(send(HandOff::Action::ScanFolder, busy), Platform::Delivery::Taken);
        int taken = 0;
        int refused = 0;
        for (int i = 0; i < 80; ++i) {
            const Platform::Delivery delivery
                = send(HandOff::Action::JudgeFile, m_sandbox->root() + QStringLiteral("/full/missing%1").arg(i));
            taken += delivery == Platform::Delivery::Taken ? 1 : 0;
            refused += delivery == Platform::Delivery::Refused ? 1 : 0;
        }
        QCOMPARE(taken + refused, 80);
        QVERIFY2(refused > 0 && taken >= 32, qPrintable(QStringLiteral("%1 taken").arg(taken)));
        handledSoFar();
        QCOMPARE(m_instance.state(), QProcess::Running);
    }

    // Connections that hand nothing over (closed at once, or in the middle of a message) leave
    // nothing to carry out: not even the request that the store holds, which is no longer
    // how a request travels.
    void floodOfEmptyConnections()
    {
        const QString folder = m_sandbox->root() + QStringLiteral("/flood");
        const QString threat = place(folder + QStringLiteral("/f.exe"), antiMalwareTestFile());
        QVERIFY(HandOff::store(QStringLiteral("-d"), folder));

        // About 5,000 connections, as fast as they go; bounded in time on a slow machine.
        const QByteArray partial = QByteArray::fromHex("00000010") + "d/fl";
        const QByteArray tooLong = QByteArray::fromHex("7fffffff") + "d/";
        QDeadlineTimer deadline(20000);
        int made = 0;
        for (int i = 0; i < 5000 && !deadline.hasExpired(); ++i)
            made += connectAndLeave(i % 3 == 0 ? QByteArray() : i % 3 == 1 ? partial : tooLong) ? 1 : 0;
        QVERIFY(made > 0);
        handledSoFar();
        QCOMPARE(m_instance.state(), QProcess::Running);
        QCOMPARE(rowsOf(threat), 0);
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
