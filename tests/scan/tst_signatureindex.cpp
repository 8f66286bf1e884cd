// The derived index beside the signature database: it may only ever speed a load up, never
// change what is loaded, whether the console scanner or the window loads it.
#include "fixturedb.h"
#include "sandbox.h"
#include "scanfixture.h"
#include "testfiles.h"

#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"
#include "settings/appconfig.h"
#include "update/signatureinstaller.h"
#include "update/updateformat.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QTest>
#include <QThread>

#include <memory>
#include <sys/stat.h>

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

// Tells a file written again from one left alone, even with the same bytes.
quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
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

    // The window loads through the same index, and a planted threat is found whatever state
    // the index is in; an index it cannot trust it makes again, so the next load is fast.
    void windowFindsThroughTheIndex_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("no index yet") << QStringLiteral("missing");
        QTest::newRow("good index") << QStringLiteral("good");
        QTest::newRow("index older than the database") << QStringLiteral("stale");
        QTest::newRow("damaged index") << QStringLiteral("damaged");
    }
    void windowFindsThroughTheIndex()
    {
        QFETCH(QString, state);
        const QString db = m_sandbox->appDir() + QStringLiteral("/config/signature.db");
        const QString index = SignatureDatabase(db, QString()).indexFile();
        const QByteArray threat = "planted threat";
        FixtureDb::Rows withThreat = rows(500);
        withThreat << qMakePair(QStringLiteral("Planted"), TestFiles::md5(threat));
        QFile::remove(index);
        if (state == QLatin1String("stale")) {
            // The index of the database as it was before the threat came in.
            QVERIFY(ScanFixture::writeSignatureDb(db, rows(500)));
            SignatureSet indexed, direct;
            QVERIFY(load(db, indexed, direct));
            QVERIFY(QFile::exists(index));
            QVERIFY(ScanFixture::writeSignatureDb(db, withThreat));
        } else {
            QVERIFY(ScanFixture::writeSignatureDb(db, withThreat));
            if (state != QLatin1String("missing")) {
                SignatureSet indexed, direct;
                QVERIFY(load(db, indexed, direct));
                QVERIFY(QFile::exists(index));
            }
            if (state == QLatin1String("damaged")) {
                QFile f(index);
                QVERIFY(f.open(QIODevice::ReadWrite));
                // Among the digests, past the header.
                QVERIFY(f.seek(200));
                const char byte = f.read(1).at(0);
                QVERIFY(f.seek(200));
                QVERIFY(f.write(QByteArray(1, char(byte ^ 0x01))) == 1);
            }
        }
        const QByteArray before = TestFiles::readAll(index);
        const QString planted = TestFiles::place(file(QStringLiteral("files/planted.exe")), threat);

        auto window = std::make_unique<MainWindow>();
        QVERIFY(MainWindowTestAccess::scanFile(*window, planted));
        QCOMPARE(MainWindowTestAccess::signatures(*window).size(), qsizetype(501));
        window.reset();

        // Left as it was when it could be trusted, made again otherwise.
        const QByteArray after = TestFiles::readAll(index);
        QVERIFY(!after.isEmpty());
        QCOMPARE(after == before, state == QLatin1String("good"));
        SignatureSet indexed, direct;
        QVERIFY(load(db, indexed, direct));
        QCOMPARE(indexed.identity(), direct.identity());
        QCOMPARE(TestFiles::readAll(index), after);
    }

    // The tool's list lines: the name is what follows the digest and its blanks, trimmed the
    // way text is (a non-ASCII blank too), and UTF-8 that cannot be decoded is replaced, as
    // everywhere else names are read.
    void listLinesKeepTheirNames_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QByteArray(" Trojan.A\n") << QStringLiteral("Trojan.A");
        QTest::newRow("CRLF") << QByteArray(" Trojan.A\r\n") << QStringLiteral("Trojan.A");
        QTest::newRow("tab, blanks around") << QByteArray("\t  Trojan.A \t\n") << QStringLiteral("Trojan.A");
        QTest::newRow("blanks inside kept") << QByteArray(" Trojan  Win32 A\n") << QStringLiteral("Trojan  Win32 A");
        QTest::newRow("no line break at the end") << QByteArray(" Trojan.A") << QStringLiteral("Trojan.A");
        QTest::newRow("UTF-8 name") << QByteArray(" Vir\xc3\xbcs\n") << QStringLiteral("Vir\u00fcs");
        QTest::newRow("ends in an ideographic space")
            << QByteArray(" Trojan.A\xe3\x80\x80\n") << QStringLiteral("Trojan.A");
        QTest::newRow("no-break space before the name")
            << QByteArray("\xc2\xa0Trojan.A\n") << QStringLiteral("Trojan.A");
        QTest::newRow("undecodable byte") << QByteArray(" Bad\xff\n") << QStringLiteral("Bad\ufffd");
    }
    void listLinesKeepTheirNames()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, name);
        const QString db = file(QStringLiteral("lines.db"));
        const QByteArray digest = digestOf(7).toLatin1();
        TestFiles::writeAll(file(QStringLiteral("lines.txt")),
                            "# a comment\n\n  " + digestOf(8).toLatin1() + " Other\n" + digest + line);
        QProcess tool;
        tool.start(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {file(QStringLiteral("lines.txt")), db});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        SignatureDatabase database(db, m_password, QStringLiteral("index-test"));
        QVERIFY(database.open());
        const QString found = database.lookupName(QString::fromLatin1(digest));
        const QString other = database.lookupName(digestOf(8));
        database.close();
        QCOMPARE(found, name);
        QCOMPARE(other, QStringLiteral("Other"));
    }

    // The names of many matches looked up at once are the very names each single lookup
    // gives: of a digest listed twice, the first row's, and none for a digest not listed;
    // whatever the number asked, on either side of the sizes the statements come in.
    void manyNamesAsOneByOne_data()
    {
        QTest::addColumn<bool>("indexed");
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("named");
        QTest::newRow("with the lookup index") << true << 304 << 302;
        QTest::newRow("table without the index") << false << 304 << 302;
        for (int asked : {1, 2, 16, 17, 256, 257}) {
            const int named = asked <= 2 ? 1 : asked - 2; // one not listed, one asked twice
            QTest::addRow("%d asked", asked) << true << asked << named;
        }
    }
    void manyNamesAsOneByOne()
    {
        QFETCH(bool, indexed);
        QFETCH(int, asked);
        QFETCH(int, named);
        const QString db = file(QStringLiteral("names.db"));
        QFile::remove(db);
        // More digests than one statement takes; the twice-listed one has a lower-sorting
        // name in its later row.
        FixtureDb::Rows table;
        table << qMakePair(QStringLiteral("Zeta.First"), digestOf(5));
        table += rows(600);
        table << qMakePair(QStringLiteral("Alpha.Later"), digestOf(5));
        QVERIFY(FixtureDb::create(db, m_password, table,
                                  indexed ? QStringList {SignatureDatabase::createIndexStatement()} : QStringList()));
        QStringList digests {digestOf(5), digestOf(100000), digestOf(7), digestOf(7)};
        for (int i = 0; i < 600; i += 2)
            digests << digestOf(i);
        digests = digests.mid(0, asked);
        SignatureDatabase database(db, m_password, QStringLiteral("index-test"));
        QVERIFY(database.open());
        const QHash<QString, QString> names = database.lookupNames(digests);
        QHash<QString, QString> single;
        for (const QString &digest : qAsConst(digests)) {
            const QString name = database.lookupName(digest);
            if (!name.isEmpty())
                single.insert(digest, name);
        }
        database.close();
        QCOMPARE(names.value(digestOf(5)), QStringLiteral("Zeta.First"));
        QVERIFY(!names.contains(digestOf(100000)));
        QCOMPARE(names, single);
        QCOMPARE(names.size(), named);
    }

    // Whoever changes the database leaves the index of its new content beside it, so that
    // even the first load after the change need not read the table. The index is only
    // derived: one that cannot be written never fails the change.
    void writersLeaveAFreshIndex_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("writable");
        QTest::newRow("make-signature-db") << QStringLiteral("make") << true;
        QTest::newRow("make-signature-db, index cannot be written") << QStringLiteral("make") << false;
        QTest::newRow("update installed") << QStringLiteral("update") << true;
        QTest::newRow("update installed, index cannot be written") << QStringLiteral("update") << false;
    }
    void writersLeaveAFreshIndex()
    {
        QFETCH(QString, writer);
        QFETCH(bool, writable);
        const QString db = m_sandbox->appDir() + QStringLiteral("/config/signature.db");
        const QString index = SignatureDatabase(db, QString()).indexFile();
        QVERIFY(ScanFixture::writeSignatureDb(db, rows(300)));
        {
            // An index of the database as it was: stale once the writer is done.
            SignatureSet indexed, direct;
            QVERIFY(load(db, indexed, direct));
            QVERIFY(QFile::exists(index));
        }
        if (!writable) {
            // A folder in its place cannot be replaced by a file.
            QVERIFY(QFile::remove(index));
            QVERIFY(QDir().mkpath(index + QStringLiteral("/held")));
        }
        const QString added = digestOf(5000);
        if (writer == QLatin1String("make")) {
            QByteArray list;
            for (int i = 0; i < 300; ++i)
                list += digestOf(i).toLatin1() + " Sig." + QByteArray::number(i) + '\n';
            list += added.toLatin1() + " Added\n";
            TestFiles::writeAll(file(QStringLiteral("list.txt")), list);
            QProcess tool;
            tool.start(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {file(QStringLiteral("list.txt")), db});
            QVERIFY(tool.waitForFinished(30000));
            QCOMPARE(tool.exitCode(), 0);
        } else {
            TestFiles::writeAll(file(QStringLiteral("update.txt")),
                                UpdateFormat::formatSignatureLine(QStringLiteral("Added"), added, 2));
            SignatureDatabase database(db, m_password);
            QVERIFY(database.open());
            const SignatureInstaller::Result result = SignatureInstaller::installUpdate(
                file(QStringLiteral("update.txt")),
                QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), m_sandbox->appDir(),
                QStringLiteral("1"), QStringLiteral("2"));
            database.close();
            QVERIFY2(result.ok, qPrintable(result.error));
        }
        QCOMPARE(QFileInfo(index).isFile(), writable);

        const quint64 written = inodeOf(index);
        SignatureSet indexed, direct;
        QVERIFY(load(db, indexed, direct));
        QCOMPARE(indexed.identity(), direct.identity());
        QCOMPARE(indexed.matchCount(added), 1);
        QCOMPARE(indexed.size(), qsizetype(301));
        // Taken as it was, not made again by the load.
        if (writable)
            QCOMPARE(inodeOf(index), written);
        else
            QVERIFY(QDir(index).removeRecursively());
        if (writable && writer == QLatin1String("make")) {
            // The tool writes it from the rows it holds, not from a read of the table: it must
            // still be the very file a read of the table gives, or old readers would differ.
            const QByteArray fromRows = TestFiles::readAll(index);
            SignatureDatabase database(db, m_password, QStringLiteral("index-test"));
            QVERIFY(database.open());
            QVERIFY(database.rebuildIndex());
            database.close();
            QCOMPARE(TestFiles::readAll(index), fromRows);
        }
    }
};

QTEST_MAIN(TestSignatureIndex)
#include "tst_signatureindex.moc"
