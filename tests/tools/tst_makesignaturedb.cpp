// make-signature-db writes its database its own fast way; whatever it writes must be the
// database any reader of the ordinary writer's files opens and reads: the same schema, page
// size and cipher, every row of the list, the list's first name for a digest, and beside it
// the very index a read of the table gives.
#include "fixturedb.h"
#include "sandbox.h"
#include "testfiles.h"

#include "scan/esqlite.h"
#include "scan/signaturedatabase.h"
#include "settings/appconfig.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSqlDatabase>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

using Rows = FixtureDb::Rows;

namespace {

QString digestOf(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5).toHex());
}

// What a reader sees of the file's layout: its schema and page size.
QStringList layoutOf(const QString &path, const QString &password)
{
    SignatureDatabase database(path, password, QStringLiteral("layout"));
    QStringList layout;
    if (database.open()) {
        const QSqlDatabase db = QSqlDatabase::database(database.connectionName(), false);
        Esqlite::forEachField(db, QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
                              [&](const char *text, int length) { layout << QString::fromUtf8(text, length); });
        layout << Esqlite::firstText(db, QStringLiteral("PRAGMA page_size"), {});
    }
    database.close();
    return layout;
}

Rows sorted(Rows rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A literal's every byte, zeros included.
template<int N>
QByteArray withZeros(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

struct Run
{
    int exitCode = -1; // -1: did not end by itself
    qint64 peakKiB = 0; // the tool's own peak resident memory
    QByteArray output; // standard output and error
};

// The peak resident memory of the program a process runs now, in KiB; 0 once it has ended.
qint64 peakOf(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The tool in a process of its own, its peak memory followed while it runs: what the kernel
// reports at its end would also count the memory of this test, which the child started in.
Run runTool(const QStringList &arguments, const QString &outputFile)
{
    Run run;
    QList<QByteArray> words {QByteArray(MAKE_SIGNATURE_DB_PROGRAM)};
    for (const QString &argument : arguments)
        words << QFile::encodeName(argument);
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray out = QFile::encodeName(outputFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
        run.peakKiB = qMax(run.peakKiB, peakOf(pid));
        QThread::msleep(5);
    }
    if (ended != pid)
        return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = TestFiles::readAll(outputFile);
    return run;
}

} // namespace

class TestMakeSignatureDb : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_sandbox;
    const QString m_password = AppConfig::defaults().databasePassword;

    QString file(const QString &name) const { return m_sandbox->root() + QLatin1Char('/') + name; }

private slots:
    void initTestCase() { m_sandbox = std::make_unique<Sandbox>(); }

    // The rows go in by batches, in digest order, and the list is read in large blocks:
    // counts around a batch, repeated digests, and lines across the blocks' edges.
    void writesWhatTheOrdinaryWriterWrites_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<Rows>("rows"); // every row the list holds, in list order

        const auto plain = [](int count, int from = 0) {
            Rows rows;
            for (int i = from; i < from + count; ++i)
                rows << qMakePair(QStringLiteral("Sig.%1").arg(i), digestOf(i));
            return rows;
        };
        const auto listOf = [](const Rows &rows, const QByteArray &lineBreak = "\n") {
            QByteArray list;
            // Appends that each make room for just themselves would copy the list every time.
            int size = 0;
            for (const auto &row : rows)
                size += 36 + row.first.size() * 3;
            list.reserve(size);
            for (const auto &row : rows)
                list += row.second.toLatin1() + ' ' + row.first.toUtf8() + lineBreak;
            return list;
        };
        QTest::newRow("no rows") << QByteArray("# nothing yet\n") << Rows();
        for (const int count : {1, 99, 100, 101, 250}) {
            const Rows rows = plain(count);
            QTest::addRow("%d rows", count) << listOf(rows) << rows;
        }
        {
            // Across the batch edges, and the first digest byte at both ends.
            Rows rows = plain(150);
            for (const int at : {0, 40, 99, 100, 149})
                rows.insert(at * 2 % rows.size(), qMakePair(QStringLiteral("Again.%1").arg(at), digestOf(at)));
            rows << qMakePair(QStringLiteral("Low"), QStringLiteral("00000000000000000000000000000000"))
                 << qMakePair(QStringLiteral("High"), QStringLiteral("ffffffffffffffffffffffffffffffff"))
                 << qMakePair(QStringLiteral("Low again"), QStringLiteral("00000000000000000000000000000000"));
            QTest::newRow("repeated digests") << listOf(rows) << rows;
        }
        {
            // A feed's run of one name, broken by others.
            Rows rows;
            for (int i = 0; i < 300; ++i)
                rows << qMakePair(i % 100 == 50 ? QStringLiteral("Other") : QStringLiteral("Family.A"), digestOf(i));
            QTest::newRow("runs of one name") << listOf(rows) << rows;
        }
        {
            Rows rows = plain(25000);
            rows.insert(17, qMakePair(QStringLiteral("Trojan.Ünïcode.名"), digestOf(900000)));
            // The longest line a list may hold, 64 KiB without its line break.
            rows.insert(12000, qMakePair(QString(65536 - 33, QLatin1Char('n')), digestOf(900001)));
            QByteArray list = "# a feed of twenty-five thousand\n\n" + listOf(rows, "\n");
            list.chop(1);
            QTest::newRow("lines across blocks") << list << rows;
            // A longer line is no line of a list: passed over, in whatever blocks it spans.
            const Rows kept = plain(25000);
            QByteArray withLong = listOf(kept.mid(0, 20000), "\r\n") + digestOf(900002).toLatin1() + ' '
                + QByteArray(3 << 19, 'n') + "\r\n" + listOf(kept.mid(20000), "\r\n");
            QTest::newRow("a line longer than 64 KiB across blocks") << withLong << kept;
        }
    }
    void writesWhatTheOrdinaryWriterWrites()
    {
        QFETCH(QByteArray, list);
        QFETCH(Rows, rows);
        const QString made = file(QStringLiteral("made.db"));
        const QString reference = file(QStringLiteral("reference.db"));
        TestFiles::writeAll(file(QStringLiteral("list.txt")), list);
        QProcess tool;
        tool.start(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {file(QStringLiteral("list.txt")), made});
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QVERIFY(!QFile::exists(made + QStringLiteral(".partial")));
        QVERIFY(FixtureDb::create(reference, m_password, rows));

        QCOMPARE(layoutOf(made, m_password), layoutOf(reference, m_password));
        QVERIFY(!TestFiles::readAll(made).startsWith("SQLite format 3"));
        QCOMPARE(layoutOf(made, QStringLiteral("not the password")), QStringList());
        QCOMPARE(sorted(FixtureDb::rows(made, m_password)), sorted(rows));

        QHash<QString, QString> first;
        for (const auto &row : rows) {
            if (!first.contains(row.second))
                first.insert(row.second, row.first);
        }
        SignatureDatabase database(made, m_password, QStringLiteral("made"));
        QVERIFY(database.open());
        int wrong = 0;
        for (auto it = first.cbegin(); it != first.cend(); ++it)
            wrong += database.lookupName(it.key()) != it.value();
        QCOMPARE(wrong, 0);

        if (rows.isEmpty()) {
            database.close();
            QVERIFY(!QFile::exists(database.indexFile()));
            return;
        }
        // Written from the rows the tool held, it must be the file a read of the table makes.
        const QByteArray index = TestFiles::readAll(database.indexFile());
        QVERIFY(!index.isEmpty());
        QVERIFY(database.rebuildIndex());
        database.close();
        QVERIFY(TestFiles::readAll(database.indexFile()) == index);
    }

    // A list that is one endless line (here a sparse file of 2 GiB between two lines) is read
    // in bounded memory: the line is skipped and counted, the lines around it are taken.
    void endlessLineInBoundedMemory()
    {
        const QString list = file(QStringLiteral("endless.txt"));
        TestFiles::writeAll(list, digestOf(1).toLatin1() + " Before\n");
        {
            QFile sparse(list);
            QVERIFY(sparse.open(QIODevice::ReadWrite));
            QVERIFY(sparse.resize(qint64(2) << 30));
            QVERIFY(sparse.seek(sparse.size()));
            QVERIFY(sparse.write("\n" + digestOf(2).toLatin1() + " After\n") > 0);
        }
        const QString made = file(QStringLiteral("endless.db"));
        const Run run = runTool({list, made}, file(QStringLiteral("endless.out")));
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY2(run.output.contains("1 line longer than 64 KiB skipped"), run.output.constData());
        QVERIFY2(run.peakKiB < 256 * 1024, qPrintable(QStringLiteral("peak memory %1 KiB").arg(run.peakKiB)));
        QCOMPARE(sorted(FixtureDb::rows(made, m_password)),
                 sorted({qMakePair(QStringLiteral("Before"), digestOf(1)),
                         qMakePair(QStringLiteral("After"), digestOf(2))}));
        QFile::remove(list);
    }

    // A line the list form cannot hold fails the run, naming it, and writes nothing; a name is
    // never cut short, by a zero byte or anything else.
    void badLineWritesNothing_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("error");
        const QByteArray digest = digestOf(7).toLatin1();
        QTest::newRow("not a digest") << QByteArray("0123 Name\n") << QByteArray("line 2: not a lowercase MD5 digest");
        const QByteArray control("line 2: the threat name holds a control character");
        QTest::newRow("zero byte in an ASCII name") << digest + withZeros(" Trojan\0Hidden\n") << control;
        QTest::newRow("zero byte in a UTF-8 name") << digest + withZeros(" Tr\xc3\xb6jan\0Hidden\n") << control;
        QTest::newRow("zero byte at the end of a name") << digest + withZeros(" Trojan\0\n") << control;
        QTest::newRow("escape in a name") << digest + " Trojan\x1b[2J\n" << control;
    }
    void badLineWritesNothing()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, error);
        const QString list = file(QStringLiteral("bad.txt"));
        TestFiles::writeAll(list, digestOf(1).toLatin1() + " Good\n" + line + digestOf(2).toLatin1() + " Good\n");
        const QString made = file(QStringLiteral("bad.db"));
        QFile::remove(made);
        const Run run = runTool({list, made}, file(QStringLiteral("bad.out")));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(error), run.output.constData());
        QVERIFY(!QFile::exists(made));
        QVERIFY(!QFile::exists(made + QStringLiteral(".partial")));
    }

    // The database is written without a journal, so it must never be under its own name
    // until it is whole: a run killed while writing leaves the previous database as it was.
    void killedRunLeavesThePreviousDatabase()
    {
        const QString db = file(QStringLiteral("kept.db"));
        QByteArray small;
        for (int i = 0; i < 10; ++i)
            small += digestOf(i).toLatin1() + " Kept\n";
        TestFiles::writeAll(file(QStringLiteral("small.txt")), small);
        QCOMPARE(QProcess::execute(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {file(QStringLiteral("small.txt")), db}),
                 0);
        const QByteArray before = TestFiles::readAll(db);
        QByteArray large;
        large.reserve(200000 * 52);
        for (int i = 0; i < 200000; ++i)
            large += digestOf(i).toLatin1() + " Sig." + QByteArray::number(i) + '\n';
        TestFiles::writeAll(file(QStringLiteral("large.txt")), large);

        QProcess tool;
        tool.start(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {file(QStringLiteral("large.txt")), db});
        QVERIFY(tool.waitForStarted());
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(db + QStringLiteral(".partial")) && tool.state() == QProcess::Running
               && waited.elapsed() < 20000)
            QThread::msleep(1);
        QVERIFY2(tool.state() == QProcess::Running, "the run ended before it was killed");
        QThread::msleep(20);
        tool.kill();
        QVERIFY(tool.waitForFinished(10000));
        QVERIFY(TestFiles::readAll(db) == before);
        QCOMPARE(FixtureDb::rows(db, m_password).size(), 10);
    }
};

QTEST_GUILESS_MAIN(TestMakeSignatureDb)
#include "tst_makesignaturedb.moc"
