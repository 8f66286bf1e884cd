// The process table as the lister reads it: only processes whose program file it can name.
#include "platform/processlist.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

// Checks how entry names become process numbers and which entries of a process table are reported
// as running programs. The number rules are tested on plain strings; the listing rules on a table
// of folders and exe links built in a sandbox and passed in by path. A last test reads the
// system's real table and looks for the test process itself, which ties the imitation to what the
// kernel provides.
class TestProcessList : public QObject
{
    Q_OBJECT

private slots:
    void processNumber_data();
    void processNumber();
    void tableEntries();
    void listsThisProcess();
};

// An expected 0 means that the entry is no process. That works as an answer because 0 itself is
// not accepted as a process number either.
void TestProcessList::processNumber_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<qint64>("pid");
    QTest::newRow("first") << QStringLiteral("1") << qint64(1);
    QTest::newRow("plain") << QStringLiteral("4711") << qint64(4711);
    // The limit is the largest signed 32-bit value, 2147483647; one more already gives 0.
    QTest::newRow("largest") << QStringLiteral("2147483647") << qint64(2147483647);
    QTest::newRow("beyond pids") << QStringLiteral("2147483648") << qint64(0);
    // Twenty digits do not fit into 64 bits either, so the conversion must notice the overflow and
    // not wrap round to some valid number.
    QTest::newRow("overflow") << QStringLiteral("99999999999999999999") << qint64(0);
    // The value counts, not the spelling: the list line and taskkill read it the same way.
    QTest::newRow("leading zeros") << QStringLiteral("000000000004711") << qint64(4711);
    QTest::newRow("zero") << QStringLiteral("0") << qint64(0);
    QTest::newRow("self") << QStringLiteral("self") << qint64(0);
    QTest::newRow("signed") << QStringLiteral("+12") << qint64(0);
    QTest::newRow("negative") << QStringLiteral("-1") << qint64(0);
    QTest::newRow("blank") << QStringLiteral(" 12") << qint64(0);
    // Two characters that Unicode counts as digits but that are not ASCII 0 to 9.
    QTest::newRow("arabic digits") << QString::fromUtf8("\xd9\xa1\xd9\xa2") << qint64(0);
    QTest::newRow("empty") << QString() << qint64(0);
}

void TestProcessList::processNumber()
{
    QFETCH(QString, entry);
    QFETCH(qint64, pid);
    QCOMPARE(Platform::processNumber(entry), pid);
}

// A table laid out like the kernel's, with the entries the lister must pass over.
void TestProcessList::tableEntries()
{
    Sandbox sandbox;
    const QString table = sandbox.root() + QStringLiteral("/table");
    // The space in the name shows that path and name are taken whole.
    const QString program = sandbox.writeFile(QStringLiteral("opt/app/run me"), "#!/bin/sh\n");
    const QString gone = sandbox.writeFile(QStringLiteral("opt/app/gone"), "#!/bin/sh\n");
    const QString folder = sandbox.root() + QStringLiteral("/opt/app");
    // Makes one entry: a folder and, unless the target is a null string, an exe link in it like
    // the one the kernel provides.
    const auto addProcess = [&](const QString &entry, const QString &target) {
        QVERIFY(QDir().mkpath(table + QLatin1Char('/') + entry));
        if (!target.isNull())
            QVERIFY(QFile::link(target, table + QLatin1Char('/') + entry + QStringLiteral("/exe")));
    };
    addProcess(QStringLiteral("300"), program);
    addProcess(QStringLiteral("20"), program);
    addProcess(QStringLiteral("self"), program);
    // This entry and "self" have a good exe link, so only their names can exclude them.
    addProcess(QStringLiteral("0"), program);
    addProcess(QStringLiteral("7"), QString()); // a kernel thread
    addProcess(QStringLiteral("8"), QStringLiteral("run me")); // relative target
    // The link is made while the file exists; removing the file further down leaves it pointing at
    // nothing, as when a running program is deleted.
    addProcess(QStringLiteral("9"), gone);
    addProcess(QStringLiteral("10"), folder); // not a program file
    QVERIFY(QFile::remove(gone));
    QVERIFY(QFile::link(program, table + QStringLiteral("/11"))); // not a process folder

    const QList<Platform::RunningProcess> processes = Platform::runningProcesses(table);
    // Nine entries go in and two come out, 20 before 300 although 300 was created first.
    QCOMPARE(processes.size(), 2);
    QCOMPARE(processes.at(0).pid, qint64(20));
    QCOMPARE(processes.at(1).pid, qint64(300));
    for (const Platform::RunningProcess &process : processes) {
        QCOMPARE(process.path, program);
        QCOMPARE(process.name, QStringLiteral("run me"));
    }
    // A table that cannot be found gives an empty list.
    QVERIFY(Platform::runningProcesses(sandbox.root() + QStringLiteral("/none")).isEmpty());
}

void TestProcessList::listsThisProcess()
{
    const QList<Platform::RunningProcess> processes = Platform::runningProcesses();
    // The kernel's exe link names the resolved file, so symbolic links in the test's own path must
    // be resolved before the comparison.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    bool found = false;
    for (const Platform::RunningProcess &process : processes) {
        if (process.pid == qint64(::getpid())) {
            found = true;
            QCOMPARE(process.path, self);
            QCOMPARE(process.name, QFileInfo(self).fileName());
        }
    }
    // Without the flag the test would pass on an empty list, as the comparisons inside the loop
    // would not run.
    QVERIFY(found);
}

QTEST_GUILESS_MAIN(TestProcessList)
#include "tst_processlist.moc"
