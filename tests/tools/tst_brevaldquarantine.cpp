// The quarantine on the command line: "brevald-scan --quarantine" moves what it finds into
// it, "brevald-quarantine" lists, restores, deletes and purges, with the exit codes and
// messages a script relies on.
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

using TestFiles::antiMalwareTestFile;
using TestFiles::place;

// Holds what one program run left behind. An exit code of -1 means that the run did not start, did
// not finish in time or crashed, so it can match none of the codes 0, 1 and 2 the tests expect.
// The output stays as bytes, so file names are compared exactly as printed.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// Starts the built programs as separate processes in the environment of a sandbox that lives for
// one test. What a scan puts into the quarantine is therefore there for the next call within the
// same test and gone for the next one. The usual path is a scan, then listed() to learn the IDs,
// then a command with such an ID, then listed() again to see its effect.
class TestBrevaldQuarantine : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;

    Run run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_sandbox->environment());
        process.start(Sandbox::buildAppDir() + QLatin1Char('/') + program, arguments);
        Run result;
        // False after a minute, and also when the program could not be started; the untouched
        // result with -1 then fails the caller's comparison.
        if (!process.waitForFinished(60000))
            return result;
        // After a crash exitCode() has no meaning, so the exit status is asked first.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }
    Run tool(const QStringList &arguments) { return run(QStringLiteral("brevald-quarantine"), arguments); }
    // Gives one row for each line of the list and one field for each tab-separated part. The
    // newline that ends the output makes split() return an empty last piece, which is dropped, so
    // empty output gives no row.
    QList<QByteArrayList> listed()
    {
        const Run list = tool({QStringLiteral("list")});
        QList<QByteArrayList> rows;
        for (const QByteArray &line : list.out.split('\n')) {
            if (!line.isEmpty())
                rows << line.split('\t');
        }
        return rows;
    }

private slots:
    // Runs before every test, so each one counts its rows from an empty quarantine.
    void init() { m_sandbox = new Sandbox(QStringLiteral("brevald")); }
    void cleanup() { delete m_sandbox; }

    // Follows one item all the way: found, moved away, listed, refused at its old place and
    // restored to another folder.
    void scanQuarantinesThenRestore()
    {
        const QString root = m_sandbox->root() + QStringLiteral("/scan");
        const QString found = place(root + QStringLiteral("/sub/setup.exe"), antiMalwareTestFile());
        const QString clean = place(root + QStringLiteral("/clean.exe"), "clean");

        const Run scan = run(QStringLiteral("brevald-scan"),
                             {QStringLiteral("--quarantine"), QStringLiteral("--no-summary"), root});
        // A find counts as 1 even when it has been moved away successfully.
        QCOMPARE(scan.exitCode, 1);
        // Without trimmed() the last newline would add a third, empty line.
        const QByteArrayList lines = scan.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).startsWith(QFile::encodeName(found) + ": ") && lines.at(0).endsWith(" FOUND"),
                 lines.at(0).constData());
        QCOMPARE(lines.at(1), QFile::encodeName(found) + ": quarantined");
        QVERIFY(!QFile::exists(found));
        QVERIFY(QFile::exists(clean));

        const QList<QByteArrayList> rows = listed();
        QCOMPARE(rows.size(), 1);
        // The fields are the ID, an ISO date, a text that must only be non-empty here, and the
        // path the file came from.
        QCOMPARE(rows.first().size(), 4);
        const QString id = QString::fromLatin1(rows.first().at(0));
        QVERIFY(QDateTime::fromString(QString::fromLatin1(rows.first().at(1)), Qt::ISODate).isValid());
        QVERIFY(!rows.first().at(2).isEmpty());
        QCOMPARE(rows.first().at(3), QFile::encodeName(found));

        // Never over a file that is there now; elsewhere when asked.
        TestFiles::writeAll(found, "the user's new file");
        Run restore = tool({QStringLiteral("restore"), id});
        // The refusal must leave the item in quarantine too: the second restore below uses the
        // same ID and succeeds.
        QCOMPARE(restore.exitCode, 2);
        QVERIFY2(restore.err.contains("already exists"), restore.err.constData());
        QCOMPARE(TestFiles::readAll(found), QByteArray("the user's new file"));
        const QString other = m_sandbox->root() + QStringLiteral("/other");
        QVERIFY(QDir().mkpath(other));
        restore = tool({QStringLiteral("restore"), id, QStringLiteral("--to"), other});
        QCOMPARE(restore.exitCode, 0);
        // The file keeps its own name in the folder given with --to, and its bytes are the same as
        // before the quarantine.
        QCOMPARE(TestFiles::readAll(other + QStringLiteral("/setup.exe")), antiMalwareTestFile());
        QCOMPARE(listed().size(), 0);
    }

    void errorsExitTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("no command") << QStringList() << QByteArray("usage");
        QTest::newRow("unknown command") << QStringList {QStringLiteral("move")} << QByteArray("usage");
        QTest::newRow("restore of an unknown ID")
            << QStringList {QStringLiteral("restore"), QStringLiteral("0123456789abcdef")}
            << QByteArray("no quarantined item");
        // A path given as an ID must get the same answer as an ID that does not exist.
        QTest::newRow("delete of a path, not an ID")
            << QStringList {QStringLiteral("delete"), QStringLiteral("../x")} << QByteArray("no quarantined item");
        QTest::newRow("purge with a bad age")
            << QStringList {QStringLiteral("purge"), QStringLiteral("--older-than"), QStringLiteral("soon")}
            << QByteArray("number of days");
    }

    void errorsExitTwo()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const Run result = tool(arguments);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), result.err.constData());
    }

    // Asked for, the usage goes to standard output with 0; a call without a command has to end
    // with 2 instead.
    void helpIsNoError()
    {
        const Run result = tool({QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains("brevald-quarantine restore ID"), result.out.constData());
    }

    // The steps build on each other, and the number of rows goes 2, 1 after the delete, still 1
    // after the purge with an age, and 0 at the end.
    void deleteAndPurge()
    {
        const QString root = m_sandbox->root() + QStringLiteral("/scan");
        // Both files have the same content, yet each must get its own row and ID.
        for (const char *name : {"/a.exe", "/b.exe"})
            place(root + QLatin1String(name), antiMalwareTestFile());
        QCOMPARE(run(QStringLiteral("brevald-scan"), {QStringLiteral("--quarantine"), root}).exitCode, 1);
        QList<QByteArrayList> rows = listed();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(tool({QStringLiteral("delete"), QString::fromLatin1(rows.first().at(0))}).exitCode, 0);
        QCOMPARE(listed().size(), 1);
        // Nothing is that old yet; then everything goes.
        QCOMPARE(tool({QStringLiteral("purge"), QStringLiteral("--older-than"), QStringLiteral("90")}).exitCode, 0);
        QCOMPARE(listed().size(), 1);
        const Run purge = tool({QStringLiteral("purge")});
        QCOMPARE(purge.exitCode, 0);
        // The count covers this purge alone, not the item deleted earlier.
        QCOMPARE(purge.out, QByteArray("1 deleted\n"));
        QCOMPARE(listed().size(), 0);
    }
};

// Needs no display, since it creates only a core application. The moc file is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestBrevaldQuarantine)
#include "tst_brevaldquarantine.moc"
