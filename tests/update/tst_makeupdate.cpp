/*
 * Runs the publishing program as a separate process on small signature lists and checks the two
 * files it writes, update.txt and version.php. init() gives each test a fresh sandbox, where the
 * input lists are written and out() names the output folder. run() starts the program and hands
 * back its exit code: 0 when it published, 2 when it refused the input. The accepting tests read
 * the files back, the reply through UpdateFormat's parser, while the refusing ones require that
 * neither file exists.
 */
#include "update/updateformat.h"

#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>

namespace {
// Both are in lower case, the form expected in the published list. The tests also feed kEicar in
// capitals to see that the program treats the two spellings as one digest.
const QByteArray kEicar = "44d88612fea8a8f36de82e1278abb02f";
const QByteArray kOther = "0123456789abcdef0123456789abcdef";
}

class TestMakeUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void publishesListAndReply();
    void announcesALaterNumber();
    void refusesBadInput_data();
    void refusesBadInput();

private:
    // Returns -1 when the program crashes or takes over 30 seconds, a value that no test expects.
    // After a timeout, errors is left as it was.
    int run(const QStringList &arguments, QByteArray *errors = nullptr);
    QString out() const { return m_sandbox->root() + QStringLiteral("/published"); }

    std::unique_ptr<Sandbox> m_sandbox;
};

void TestMakeUpdate::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
}

void TestMakeUpdate::cleanup()
{
    m_sandbox.reset();
}

int TestMakeUpdate::run(const QStringList &arguments, QByteArray *errors)
{
    QProcess tool;
    tool.setProcessEnvironment(m_sandbox->environment());
    tool.start(QStringLiteral(MAKE_UPDATE_PROGRAM), arguments);
    if (!tool.waitForFinished(30000))
        return -1;
    if (errors)
        *errors = tool.readAllStandardError();
    // exitCode() means something only after a normal exit, so a crash must not pass for a code of
    // the program's own.
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

void TestMakeUpdate::publishesListAndReply()
{
    // This input mixes what the program has to tidy: a comment, CR LF line ends, blanks around the
    // fields, a digest in capitals and an empty line.
    const QString first = m_sandbox->writeFile(QStringLiteral("in/a.txt"),
        "# the newest first, on purpose\r\n"
        "  Eicar-Test-File @ 44D88612FEA8A8F36DE82E1278ABB02F @ 12 \r\n"
        "\n");
    // Given second on the command line but belonging to update 3, so it must come before the line
    // of update 12 in the published list.
    const QString second = m_sandbox->writeFile(QStringLiteral("in/b.txt"), "Trojan.Old@" + kOther + "@3\n");
    const QString address = QStringLiteral("https://updates.example/brevald/update.txt");
    QByteArray errors;
    QCOMPARE(run({QStringLiteral("--address"), address, QStringLiteral("--out"), out(), first, second}, &errors), 0);
    QVERIFY2(errors.isEmpty(), errors.constData());

    QFile list(out() + QStringLiteral("/update.txt"));
    QVERIFY(list.open(QIODevice::ReadOnly));
    const QByteArray listBytes = list.readAll();
    // Update order, digests in the lower case clients match, no blanks.
    QCOMPARE(listBytes, "Trojan.Old@" + kOther + "@3\nEicar-Test-File@" + kEicar + "@12\n");

    QFile replyFile(out() + QStringLiteral("/version.php"));
    QVERIFY(replyFile.open(QIODevice::ReadOnly));
    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(replyFile.readAll());
    QCOMPARE(reply.number, QStringLiteral("12"));
    // The announced size is that of the list as written, not of the inputs, which are longer by
    // the comment and the blanks.
    QCOMPARE(UpdateFormat::number(reply.size), qint64(listBytes.size()));
    QCOMPARE(reply.address, address);
}

void TestMakeUpdate::announcesALaterNumber()
{
    // The newest line belongs to update 4, and --number raises the announced number to 7. The
    // opposite case, 3 for the same line, is among the refused inputs.
    const QString input = m_sandbox->writeFile(QStringLiteral("in/a.txt"), "A@" + kEicar + "@4\n");
    QCOMPARE(run({QStringLiteral("--address"), QStringLiteral("https://h/update.txt"), QStringLiteral("--out"), out(),
                  QStringLiteral("--number"), QStringLiteral("7"), input}), 0);
    QFile replyFile(out() + QStringLiteral("/version.php"));
    QVERIFY(replyFile.open(QIODevice::ReadOnly));
    QCOMPARE(UpdateFormat::parseVersionReply(replyFile.readAll()).number, QStringLiteral("7"));
}

void TestMakeUpdate::refusesBadInput_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("extra");

    // Valid by itself, so the rows that use it unchanged are refused for their extra option alone.
    const QByteArray good = "A@" + kEicar + "@4\n";
    const QString http = QStringLiteral("--address=http://h/update.txt");
    QTest::newRow("digest too short") << QByteArray("A@44d88612@4\n") << QStringList();
    QTest::newRow("digest not hexadecimal") << QByteArray("A@zzd88612fea8a8f36de82e1278abb02f@4\n") << QStringList();
    QTest::newRow("empty name") << QByteArray("@" + kEicar + "@4\n") << QStringList();
    QTest::newRow("update 0") << QByteArray("A@" + kEicar + "@0\n") << QStringList();
    QTest::newRow("update not a number") << QByteArray("A@" + kEicar + "@four\n") << QStringList();
    QTest::newRow("missing field") << QByteArray("A@" + kEicar + "\n") << QStringList();
    QTest::newRow("extra field") << QByteArray("A@" + kEicar + "@4@x\n") << QStringList();
    // Name, update number and letter case differ, yet it is the same digest, and that is enough to
    // refuse the list.
    QTest::newRow("digest listed twice") << QByteArray(good + "B@" + kEicar.toUpper() + "@5\n") << QStringList();
    QTest::newRow("nothing to publish") << QByteArray("# empty\n") << QStringList();
    QTest::newRow("plain http address") << good << QStringList{http};
    QTest::newRow("address names another file")
        << good << QStringList{QStringLiteral("--address=https://h/signature.db")};
    QTest::newRow("number below the newest update") << good << QStringList{QStringLiteral("--number=3")};
}

void TestMakeUpdate::refusesBadInput()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, extra);
    const QString input = m_sandbox->writeFile(QStringLiteral("in/list.txt"), list);
    QStringList arguments{QStringLiteral("--out"), out()};
    // A row without an address of its own gets a valid one. Otherwise the missing address could be
    // the reason for the refusal, and the fault in the list would go untested.
    if (std::none_of(extra.begin(), extra.end(), [](const QString &a) { return a.startsWith(QLatin1String("--address")); }))
        arguments << QStringLiteral("--address=https://h/update.txt");
    arguments << extra << input;
    QByteArray errors;
    // Exactly 2, so that a crash or a timeout, which run() reports as -1, does not count as a
    // refusal.
    QCOMPARE(run(arguments, &errors), 2);
    QVERIFY(!errors.isEmpty());
    // The sandbox is new for each row, so a file found here could only come from this run: refused
    // input must not leave even one of the two behind.
    QVERIFY(!QFile::exists(out() + QStringLiteral("/update.txt")));
    QVERIFY(!QFile::exists(out() + QStringLiteral("/version.php")));
}

QTEST_GUILESS_MAIN(TestMakeUpdate)
#include "tst_makeupdate.moc"
