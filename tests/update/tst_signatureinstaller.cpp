#include "update/signatureinstaller.h"

#include "fixturedb.h"
#include "sandbox.h"
#include "scan/signaturedatabase.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {
const QString kPassword = QStringLiteral("Tst9PassWord0x12");
const QString kOld = QStringLiteral("00000000000000000000000000000001");
const QString kNewA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kNewB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const QString kRefuseTrigger = QStringLiteral(
    "CREATE TRIGGER refuse BEFORE INSERT ON virus_hash WHEN NEW.name = 'Refused' "
    "BEGIN SELECT RAISE(ABORT, 'refused by the table'); END");
} // namespace

// The installer on the real encrypted database: what one failing step leaves behind.
class TestSignatureInstaller : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void installsInOneTransaction();
    void failureLeavesTheTableAsItWas_data();
    void failureLeavesTheTableAsItWas();
    void closedConnectionFails();
    void secondInstallAddsNoCopy();
    void killedInstallationKeepsNumberBehindRows();

private:
    SignatureInstaller::Result install(const QByteArray &list, const std::function<bool()> &beforeCommit = {});

    std::unique_ptr<Sandbox> m_sandbox;
    QString m_path;
};

void TestSignatureInstaller::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_path = m_sandbox->appDir() + QStringLiteral("/config/signature.db");
}

void TestSignatureInstaller::cleanup()
{
    m_sandbox.reset();
}

SignatureInstaller::Result TestSignatureInstaller::install(const QByteArray &list, const std::function<bool()> &beforeCommit)
{
    QBuffer buffer;
    buffer.setData(list);
    buffer.open(QIODevice::ReadOnly);
    SignatureDatabase db(m_path, kPassword);
    db.open();
    const SignatureInstaller::Result result = SignatureInstaller::install(
        buffer, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), 1, 3, beforeCommit);
    db.close();
    return result;
}

void TestSignatureInstaller::installsInOneTransaction()
{
    QVERIFY(FixtureDb::create(m_path, kPassword, {{QStringLiteral("Old"), kOld}}));
    bool committedYet = true;
    const SignatureInstaller::Result result = install(
        "A@" + kNewA.toLatin1() + "@2\nSkipped@" + kOld.toLatin1() + "@1\nB@" + kNewB.toLatin1() + "@3\n",
        [&] {
            // Another connection must not see the rows before the commit.
            committedYet = FixtureDb::rows(m_path, kPassword).size() != 1;
            return true;
        });
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(!committedYet);
    QCOMPARE(result.digests, (QStringList{kNewA, kNewB}));
    QCOMPARE(result.skipped, 1);
    const FixtureDb::Rows expected{{QStringLiteral("Old"), kOld}, {QStringLiteral("A"), kNewA}, {QStringLiteral("B"), kNewB}};
    QCOMPARE(FixtureDb::rows(m_path, kPassword), expected);
}

void TestSignatureInstaller::failureLeavesTheTableAsItWas_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("abandon");

    const QByteArray good = "A@" + kNewA.toLatin1() + "@2\n";
    QTest::newRow("row refused after a good one")
        << QStringList{kRefuseTrigger} << QByteArray(good + "Refused@" + kNewB.toLatin1() + "@3\n") << false;
    QTest::newRow("table missing") << QStringList{QStringLiteral("DROP TABLE virus_hash")} << good << false;
    QTest::newRow("abandoned before the commit") << QStringList() << good << true;
}

void TestSignatureInstaller::failureLeavesTheTableAsItWas()
{
    QFETCH(QStringList, extra);
    QFETCH(QByteArray, list);
    QFETCH(bool, abandon);
    QVERIFY(FixtureDb::create(m_path, kPassword, {{QStringLiteral("Old"), kOld}}, extra));
    const FixtureDb::Rows before = FixtureDb::rows(m_path, kPassword);

    const SignatureInstaller::Result result = install(list, [abandon] { return !abandon; });
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QVERIFY(result.digests.isEmpty());
    QCOMPARE(FixtureDb::rows(m_path, kPassword), before);

    // The connection is usable afterwards: no transaction was left open.
    if (extra.isEmpty()) {
        const SignatureInstaller::Result retry = install(list);
        QVERIFY2(retry.ok, qPrintable(retry.error));
    }
}

void TestSignatureInstaller::closedConnectionFails()
{
    QVERIFY(FixtureDb::create(m_path, kPassword, {}));
    QBuffer buffer;
    buffer.setData("A@" + kNewA.toLatin1() + "@2\n");
    buffer.open(QIODevice::ReadOnly);
    SignatureDatabase db(m_path, QStringLiteral("WrongPassword123"));
    db.open();
    const SignatureInstaller::Result result = SignatureInstaller::install(
        buffer, QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), 1, 3);
    db.close();
    QVERIFY(!result.ok);
    QVERIFY(FixtureDb::rows(m_path, kPassword).isEmpty());
}

// What a crash after the commit leaves (rows in, number not) is installed again as a
// whole: only the lines that are not rows yet are added.
void TestSignatureInstaller::secondInstallAddsNoCopy()
{
    QVERIFY(FixtureDb::create(m_path, kPassword, {{QStringLiteral("Old"), kOld}, {QStringLiteral("A"), kNewA}}));
    // The same digest under another name is another row.
    const SignatureInstaller::Result result = install(
        "A@" + kNewA.toLatin1() + "@2\nB@" + kNewB.toLatin1() + "@3\nOther@" + kNewA.toLatin1() + "@3\n");
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.digests, (QStringList{kNewB, kNewA}));
    const FixtureDb::Rows expected{{QStringLiteral("Old"), kOld}, {QStringLiteral("A"), kNewA},
                                   {QStringLiteral("B"), kNewB}, {QStringLiteral("Other"), kNewA}};
    QCOMPARE(FixtureDb::rows(m_path, kPassword), expected);
}

namespace {

// One application folder that installations run in, one after the other.
struct Lane
{
    QString appDir;
    qint64 killAfterUs = -1;  // -1: left to run to its end
    bool ran = false;
    int exitCode = -1;        // -1: killed
    qint64 installUs = 0;     // from "installing" to the end

    QString dbFile() const { return appDir + QStringLiteral("/config/signature.db"); }
    QString number() const
    {
        QSettings ini(appDir + QStringLiteral("/version.ini"), QSettings::IniFormat);
        return ini.value(QStringLiteral("T1/Version")).toString();
    }
};

bool writeWhole(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Runs the installation of the lane's folder, killing it killAfterUs after it said it
// began installing. Safe on a thread of its own.
void runInstallation(Lane &lane, const QString &program, const QProcessEnvironment &environment)
{
    lane.ran = false;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, {lane.appDir, kPassword, QStringLiteral("10")});
    if (!process.waitForStarted())
        return;
    if (!process.waitForReadyRead(30000) && process.state() == QProcess::Running)
        return;
    QElapsedTimer installing;
    installing.start();
    if (lane.killAfterUs >= 0) {
        ::usleep(useconds_t(lane.killAfterUs));
        process.kill();
    }
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(60000))
        return;
    lane.installUs = installing.nsecsElapsed() / 1000;
    lane.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    lane.ran = true;
}

} // namespace

// A real installation killed with SIGKILL anywhere between opening the database and its
// end. The number in the version file never runs ahead of the rows, and the next update,
// from whatever the kill left, ends with every line of the list in the table exactly once.
void TestSignatureInstaller::killedInstallationKeepsNumberBehindRows()
{
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/install-run");
    QVERIFY(QFileInfo(program).isExecutable());
    const QProcessEnvironment environment = m_sandbox->environment();

    // Enough lines that the commit and the version file are a small part of the run.
    QByteArray list;
    const FixtureDb::Rows before{{QStringLiteral("Old"), kOld}};
    FixtureDb::Rows complete = before;
    for (int i = 0; i < 3000; ++i) {
        const QString digest = QString::number(i, 16).rightJustified(32, QLatin1Char('c'));
        const QString name = QStringLiteral("Threat.") + QString::number(i);
        list += name.toLatin1() + '@' + digest.toLatin1() + (i % 100 == 0 ? "@9\n" : "@10\n");
        if (i % 100 != 0)
            complete << qMakePair(name, digest);
    }
    const QString templateDb = m_sandbox->root() + QStringLiteral("/template.db");
    QVERIFY(FixtureDb::create(templateDb, kPassword, before));
    const auto reset = [&](const Lane &lane) {
        QFile::remove(lane.dbFile());
        return QFile::copy(templateDb, lane.dbFile()) && writeWhole(lane.appDir + QStringLiteral("/version.ini"), "[T1]\nVersion=9\n");
    };

    // Each process spends most of its time deriving the database key: several run at once.
    std::vector<Lane> lanes(4);
    for (size_t i = 0; i < lanes.size(); ++i) {
        lanes[i].appDir = m_sandbox->root() + QStringLiteral("/app") + QString::number(i);
        QVERIFY(QDir().mkpath(lanes[i].appDir + QStringLiteral("/config")));
        QVERIFY(reset(lanes[i]));
    }
    const auto runAll = [&] {
        std::vector<std::thread> threads;
        for (Lane &lane : lanes) {
            // The window downloads the list again for every update.
            if (!writeWhole(lane.appDir + QStringLiteral("/update.txt"), list))
                return false;
            threads.emplace_back([&lane, &program, &environment] { runInstallation(lane, program, environment); });
        }
        for (std::thread &thread : threads)
            thread.join();
        return std::all_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return lane.ran; });
    };

    // How long one installation runs beside the others, so the kills spread over all of it.
    QVERIFY(runAll());
    qint64 spanUs = 2000;
    for (Lane &lane : lanes) {
        QCOMPARE(lane.exitCode, 0);
        QCOMPARE(FixtureDb::rows(lane.dbFile(), kPassword), complete);
        spanUs = qMax(spanUs, lane.installUs);
        QVERIFY(reset(lane));
    }

    QRandomGenerator random(20261223);
    int outcomes[3] = {0, 0, 0};  // neither, rows without the number, both
    int kills = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < 300 && clock.elapsed() < 25000) {
        // A lane whose kill left rows without the number gets the next update whole.
        for (Lane &lane : lanes)
            lane.killAfterUs = lane.killAfterUs == -2 ? -1 : qint64(random.bounded(quint32(spanUs)));
        QVERIFY(runAll());
        for (Lane &lane : lanes) {
            const bool killed = lane.killAfterUs >= 0;
            kills += killed ? 1 : 0;
            const QString number = lane.number();
            const FixtureDb::Rows rows = FixtureDb::rows(lane.dbFile(), kPassword);
            const QString where = QStringLiteral("run %1 (%2): version %3 with %4 rows, exit %5")
                                      .arg(kills).arg(killed ? QStringLiteral("killed") : QStringLiteral("whole"))
                                      .arg(number).arg(rows.size()).arg(lane.exitCode);
            if (!killed) {
                QVERIFY2(lane.exitCode == 0 && rows == complete && number == QLatin1String("10"),
                         qPrintable(where + QStringLiteral(": the update after the kill did not end with each line once")));
                QVERIFY(reset(lane));
            } else if (rows == before && number == QLatin1String("9")) {
                ++outcomes[0];
            } else if (rows == complete && number == QLatin1String("9")) {
                ++outcomes[1];
                lane.killAfterUs = -2;
            } else if (rows == complete && number == QLatin1String("10")) {
                ++outcomes[2];
                QVERIFY(reset(lane));
            } else {
                QFAIL(qPrintable(where + QStringLiteral(": neither the old state nor the new one")));
            }
        }
    }
    qInfo("%d kills over %lld us: %d before the commit, %d between commit and number, %d after",
          kills, spanUs, outcomes[0], outcomes[1], outcomes[2]);
}

QTEST_GUILESS_MAIN(TestSignatureInstaller)
#include "tst_signatureinstaller.moc"
