#include "update/signatureinstaller.h"

#include "fixturedb.h"
#include "sandbox.h"
#include "scan/signaturedatabase.h"

#include <QBuffer>
#include <QSqlDatabase>
#include <QtTest>

#include <memory>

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

QTEST_GUILESS_MAIN(TestSignatureInstaller)
#include "tst_signatureinstaller.moc"
