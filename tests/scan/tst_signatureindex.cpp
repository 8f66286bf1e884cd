// The derived index beside the signature database: it may only ever speed a load up, never
// change what is loaded.
#include "fixturedb.h"
#include "sandbox.h"
#include "testfiles.h"

#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"
#include "settings/appconfig.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>
#include <QThread>

namespace {

QString digestOf(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5).toHex());
}

FixtureDb::Rows rows(int count, const QString &odd = QString())
{
    FixtureDb::Rows r;
    for (int i = 0; i < count; ++i)
        r << qMakePair(QStringLiteral("Sig.%1").arg(i), digestOf(i));
    if (!odd.isEmpty())
        r << qMakePair(QStringLiteral("Odd"), odd);
    return r;
}

} // namespace

class TestSignatureIndex : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QString m_password = AppConfig::defaults().databasePassword;

    QString file(const QString &name) const { return m_sandbox->root() + QLatin1Char('/') + name; }

    // Loads through the index; also reports what the table itself holds.
    bool load(const QString &db, SignatureSet &indexed, SignatureSet &direct)
    {
        SignatureDatabase database(db, m_password, QStringLiteral("index-test"));
        if (!database.open())
            return false;
        database.loadIndexedInto(indexed);
        database.loadInto(direct);
        database.close();
        return true;
    }

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox();
        QVERIFY(FixtureDb::create(file(QStringLiteral("a.db")), m_password, rows(3000, QStringLiteral("x0123"))));
        QVERIFY(FixtureDb::create(file(QStringLiteral("b.db")), m_password, rows(2000)));
        // An index is only made of a database whose times lie a while back.
        QThread::msleep(VerdictCache::kSettleNs / 1000000 + 100);
    }
    void cleanupTestCase() { delete m_sandbox; }

    void loadsWhatTheDatabaseHolds_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("index made, then used") << QString();
        QTest::newRow("index damaged") << QStringLiteral("damage");
        QTest::newRow("index of another database") << QStringLiteral("foreign");
        QTest::newRow("index cut short") << QStringLiteral("truncate");
        // Last: the replaced database is too new to be indexed again.
        QTest::newRow("a signature added to the database") << QStringLiteral("add");
    }
    void loadsWhatTheDatabaseHolds()
    {
        QFETCH(QString, change);
        const QString db = file(QStringLiteral("a.db"));
        const QString index = SignatureDatabase(db, QString()).indexFile();
        QFile::remove(index);
        {
            SignatureSet indexed, direct;
            QVERIFY(load(db, indexed, direct));
            QVERIFY(QFile::exists(index));
        }
        if (change == QLatin1String("add")) {
            QVERIFY(FixtureDb::create(db, m_password, rows(3001, QStringLiteral("x0123"))));
        } else if (change == QLatin1String("damage")) {
            QFile f(index);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(f.size() / 2);
            const char byte = f.read(1).at(0);
            f.seek(f.size() / 2);
            f.write(QByteArray(1, char(byte ^ 0x10)));
        } else if (change == QLatin1String("foreign")) {
            SignatureSet indexed, direct;
            QFile::remove(SignatureDatabase(file(QStringLiteral("b.db")), QString()).indexFile());
            QVERIFY(load(file(QStringLiteral("b.db")), indexed, direct));
            QFile::remove(index);
            QVERIFY(QFile::copy(SignatureDatabase(file(QStringLiteral("b.db")), QString()).indexFile(), index));
        } else if (change == QLatin1String("truncate")) {
            QFile f(index);
            QVERIFY(f.resize(f.size() - 16));
        }

        SignatureSet indexed, direct;
        QVERIFY(load(db, indexed, direct));
        QCOMPARE(indexed.size(), direct.size());
        QCOMPARE(indexed.identity(), direct.identity());
        QCOMPARE(indexed.oddEntries(), direct.oddEntries());
        QCOMPARE(indexed.matchCount(digestOf(2999)), 1);
        QCOMPARE(indexed.matchCount(digestOf(3000)), change == QLatin1String("add") ? 1 : 0);
        QCOMPARE(indexed.matchCount(QStringLiteral("0123")), 1);
    }
};

QTEST_GUILESS_MAIN(TestSignatureIndex)
#include "tst_signatureindex.moc"
