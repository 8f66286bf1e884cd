// "Scan Now" on the Home and Scan tabs and "Cancel", on a sandboxed system with planted
// threats. Which folders were walked shows in the rows found; whether the process guard and
// the startup cleaning ran shows in the calls of logging stand-ins for "process.exe" and
// "rclean.exe" in the application folder, where the runner looks first.
#include "sandbox.h"
#include "testfiles.h"

#include "dialogs.h"
#include "platform/handoff.h"
#include "mainwindow.h"
#include "windowaccess.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {

const QByteArray kThreat = QByteArrayLiteral("scan command test threat 9e3a70");

using TestFiles::md5;
using TestFiles::readAll;
using TestFiles::writeFile;

QString loginName()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Runs a check on every pass of the event loop until it answers true once: the folder walk
// processes events at every entry, so this is how a click lands in the middle of a command.
class WhenReady
{
public:
    explicit WhenReady(std::function<bool()> step)
        : m_step(std::move(step))
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_step()) {
                m_done = true;
                m_timer.stop();
            }
        });
        m_timer.start();
    }
    bool done() const { return m_done; }

private:
    std::function<bool()> m_step;
    QTimer m_timer;
    bool m_done = false;
};

class CommandFixture
{
public:
    // listerExtra: shell lines the "process.exe" stand-in runs after logging its call;
    // system: files of the sandboxed system written before the window starts.
    explicit CommandFixture(const QByteArray &listerExtra = QByteArray(), const QMap<QString, QByteArray> &system = {})
    {
        for (auto it = system.cbegin(); it != system.cend(); ++it)
            sandbox.writeFile(it.key(), it.value());
        standIn(QStringLiteral("process.exe"), listerExtra);
        standIn(QStringLiteral("rclean.exe"));
        standIn(QStringLiteral("taskkill"));
        window = std::make_unique<MainWindow>();
        threatKnown = MainWindowTestAccess::addThreat(*window, md5(kThreat));
        table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        options = window->findChild<QWidget *>(QStringLiteral("groupBox"));
        scanning = window->findChild<QWidget *>(QStringLiteral("groupBox_2"));
        // The constructor's own start-up cleaning is not what the tests look at.
        QFile::remove(callLog());
        Notifications::setRecording(true);
        Notifications::take();
    }
    ~CommandFixture() { Notifications::setRecording(false); }

    QString user() const { return sandbox.home(); }
    QString callLog() const { return sandbox.appDir() + QStringLiteral("/calls.log"); }
    QString historyFile() const { return sandbox.appDir() + QStringLiteral("/config/data.txt"); }

    // The guard and the cleaning, in the order they were started (the kill tool left out).
    QStringList protectionCalls() const
    {
        QStringList calls = QString::fromUtf8(readAll(callLog())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        calls.removeAll(QStringLiteral("taskkill"));
        return calls;
    }

    QString plant(const QString &relativeToRoot, const QByteArray &content = kThreat) const
    {
        const QString path = sandbox.root() + QLatin1Char('/') + relativeToRoot;
        writeFile(path, content);
        return path;
    }

    QStringList foundPaths() const
    {
        QStringList paths;
        for (int r = 0; r < table->rowCount(); ++r)
            paths << table->item(r, 2)->text();
        return paths;
    }

    QByteArray historyOfTable() const
    {
        QByteArray bytes;
        for (int r = 0; r < table->rowCount(); ++r)
            bytes += (table->item(r, 1)->text() + QStringLiteral("$@") + table->item(r, 2)->text()
                      + QStringLiteral("$@1\n"))
                         .toUtf8();
        return bytes;
    }

    void click(const char *name) { window->findChild<QPushButton *>(QLatin1String(name))->click(); }
    void select(const char *radio) { window->findChild<QRadioButton *>(QLatin1String(radio))->setChecked(true); }

    Sandbox sandbox;
    std::unique_ptr<MainWindow> window;
    QTableWidget *table = nullptr;
    QTabWidget *tabs = nullptr;
    QWidget *options = nullptr;
    QWidget *scanning = nullptr;
    bool threatKnown = false;

private:
    void standIn(const QString &name, const QByteArray &extra = QByteArray()) const
    {
        const QString path = sandbox.appDir() + QLatin1Char('/') + name;
        writeFile(path,
                  "#!/bin/sh\n"
                  "here=$(dirname \"$0\")\n"
                  "echo "
                      + name.toUtf8() + " >> \"$here/calls.log\"\n" + extra);
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    }
};

// One threat in each quick-scan folder, and one in a hidden folder that no walk enters.
struct QuickScanThreats
{
    explicit QuickScanThreats(const CommandFixture &f)
    {
        const QString user = QStringLiteral("home/") + loginName();
        inUsers = f.plant(QStringLiteral("home/jo/Documents/f1.exe"));
        inAppData = f.plant(user + QStringLiteral("/.local/f2.bin"));
        inSystem = f.plant(QStringLiteral("usr/bin/f3.exe"));
        hidden = f.plant(user + QStringLiteral("/.cache/h.exe"));
    }
    QString inUsers, inAppData, inSystem, hidden;
};

const QStringList kScanTabBalloons {QStringLiteral("Loading Database....."), QStringLiteral("Scanning Computer....."),
                                    QStringLiteral("Scan Completed.....")};
const QStringList kHomeBalloons {QStringLiteral("Scanning Computer....."), QStringLiteral("Scan Completed.....")};
const QStringList kProtection {QStringLiteral("process.exe"), QStringLiteral("rclean.exe")};

} // namespace

class TestScanCommands : public QObject
{
    Q_OBJECT

private slots:
    void quickScanFoldersFromUserName();
    void quickScan_data();
    void quickScan();
    void cancelledDuringFirstFolder_data();
    void cancelledDuringFirstFolder();
    void fullScanWalksEveryRoot();
    void cancelDuringGuardIsDropped();
    void customScan_data();
    void customScan();
    void scanButtonDuringAScanStartsNothing_data();
    void scanButtonDuringAScanStartsNothing();
    void handOffsDuringAScanKeepTheirOrder();
};

void TestScanCommands::quickScanFoldersFromUserName()
{
    CommandFixture f;
    QVERIFY(f.threatKnown);
    QVERIFY(f.window->findChild<QRadioButton *>(QStringLiteral("quick_scan_radio"))->isChecked());
    const QString user = MainWindowTestAccess::getUser(*f.window);
    QCOMPARE(user, loginName());
    const QString root = f.sandbox.root();
    QCOMPARE(MainWindowTestAccess::quickScanFolders(*f.window),
             (QStringList {root + QStringLiteral("/home"),
                           root + QStringLiteral("/home/") + user + QStringLiteral("/.local"),
                           root + QStringLiteral("/usr/bin")}));
}

void TestScanCommands::quickScan_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("tabDuringScan");
    QTest::addColumn<QStringList>("balloons");
    QTest::addColumn<QStringList>("protection");

    QTest::newRow("Scan tab") << QStringLiteral("pushButton_2") << 1 << kScanTabBalloons << kProtection;
    // The Home command brings the Scan tab to the front and runs no guard and no cleaning.
    QTest::newRow("Home tab") << QStringLiteral("pushButton") << 1 << kHomeBalloons << QStringList();
}

void TestScanCommands::quickScan()
{
    QFETCH(QString, button);
    QFETCH(int, tabDuringScan);
    QFETCH(QStringList, balloons);
    QFETCH(QStringList, protection);

    CommandFixture f;
    QVERIFY(f.threatKnown);
    const QuickScanThreats threats(f);
    f.tabs->setCurrentIndex(button == QLatin1String("pushButton") ? 0 : 1);

    int tabSeen = -1;
    bool panelsSwapped = false;
    WhenReady watch([&] {
        tabSeen = f.tabs->currentIndex();
        panelsSwapped = f.options->isHidden() && !f.scanning->isHidden();
        return true;
    });
    f.click(button.toLatin1().constData());

    QVERIFY(watch.done());
    QCOMPARE(tabSeen, tabDuringScan);
    QVERIFY(panelsSwapped);
    QCOMPARE(f.foundPaths(), (QStringList {threats.inUsers, threats.inAppData, threats.inSystem}));
    QCOMPARE(f.protectionCalls(), protection);
    QCOMPARE(Notifications::take(), balloons);
    QCOMPARE(f.tabs->currentIndex(), 2);
    QVERIFY(!f.options->isHidden());
    QVERIFY(f.scanning->isHidden());
    // Both commands save what they found, so it outlives the program.
    QCOMPARE(readAll(f.historyFile()), f.historyOfTable());
}

void TestScanCommands::cancelledDuringFirstFolder_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("balloons");
    QTest::addColumn<QStringList>("protection");

    QTest::newRow("Scan tab") << QStringLiteral("pushButton_2") << kScanTabBalloons << kProtection;
    QTest::newRow("Home tab") << QStringLiteral("pushButton") << kHomeBalloons << QStringList();
}

void TestScanCommands::cancelledDuringFirstFolder()
{
    QFETCH(QString, button);
    QFETCH(QStringList, balloons);
    QFETCH(QStringList, protection);

    CommandFixture f;
    QVERIFY(f.threatKnown);
    const QuickScanThreats threats(f);
    // Enough clean files in the first folder that the walk is still in it after the find.
    for (int i = 0; i < 40; ++i)
        f.plant(QStringLiteral("home/jo/Documents/clean%1.exe").arg(i), QByteArray::number(i));

    WhenReady cancel([&] {
        if (f.table->rowCount() == 0)
            return false;
        f.click("pushButton_6");
        return true;
    });
    f.click(button.toLatin1().constData());

    QVERIFY(cancel.done());
    QCOMPARE(f.foundPaths(), QStringList {threats.inUsers});
    QCOMPARE(f.protectionCalls(), QStringList());
    QCOMPARE(Notifications::take(), balloons);
    QCOMPARE(f.tabs->currentIndex(), 2);
    QVERIFY(!f.options->isHidden());
    QVERIFY(f.scanning->isHidden());
    QCOMPARE(readAll(f.historyFile()), f.historyOfTable());

    // The stop request ended with the command: the next one runs in full. A threat found
    // again adds no row, so the rows go first for its finds to show.
    f.table->setRowCount(0);
    f.click(button.toLatin1().constData());
    QCOMPARE(f.foundPaths(), (QStringList {threats.inUsers, threats.inAppData, threats.inSystem}));
    QCOMPARE(f.protectionCalls(), protection);
    QCOMPARE(Notifications::take(), balloons);
    QCOMPARE(readAll(f.historyFile()), f.historyOfTable());
}

void TestScanCommands::fullScanWalksEveryRoot()
{
    const QMap<QString, QByteArray> system {{QStringLiteral("proc/self/mounts"),
                                             "/dev/sdb1 /mnt/d ext4 rw 0 0\n"
                                             "proc /proc proc rw 0 0\n"
                                             "/dev/sda1 /mnt/c ext4 rw 0 0\n"
                                             "tmpfs /run tmpfs rw 0 0\n"}};
    CommandFixture f(QByteArray(), system);
    QVERIFY(f.threatKnown);
    const QString onD = f.plant(QStringLiteral("mnt/d/y.exe"));
    const QString onC = f.plant(QStringLiteral("mnt/c/x/x.exe"));
    f.plant(QStringLiteral("run/r.exe"));
    f.plant(QStringLiteral("home/jo/elsewhere.exe"));

    f.select("full_scan_radio");
    f.click("pushButton_2");

    // Both roots, in the order the system reports them, then the guard and the cleaning.
    QCOMPARE(f.foundPaths(), (QStringList {onD, onC}));
    QCOMPARE(f.protectionCalls(), kProtection);
    QCOMPARE(Notifications::take(), kScanTabBalloons);
    QCOMPARE(readAll(f.historyFile()), f.historyOfTable());
}

void TestScanCommands::cancelDuringGuardIsDropped()
{
    // The lister names one large clean program: judging it lets the window process events,
    // which is when the click arrives.
    QByteArray big(3 * 1024 * 1024, 'b');
    CommandFixture f("printf '%s$#%s\\n' \"$BREVALD_TEST_BIG\" 999999 > \"$here/file.txt\"\n");
    QVERIFY(f.threatKnown);
    const QString bigProgram = f.plant(QStringLiteral("opt/big/program"), big);
    qputenv("BREVALD_TEST_BIG", QFile::encodeName(bigProgram));
    const QuickScanThreats threats(f);

    WhenReady cancel([&] {
        if (!f.protectionCalls().contains(QStringLiteral("process.exe")))
            return false;
        f.click("pushButton_6");
        return true;
    });
    f.click("pushButton_2");
    qunsetenv("BREVALD_TEST_BIG");

    QVERIFY2(cancel.done(), "no events were processed while the guard ran");
    // The guard went on to its end and the cleaning ran; the command finished normally.
    QCOMPARE(f.protectionCalls(), kProtection);
    QCOMPARE(Notifications::take(), kScanTabBalloons);

    f.table->setRowCount(0);
    f.click("pushButton_2");
    QCOMPARE(f.foundPaths(), (QStringList {threats.inUsers, threats.inAppData, threats.inSystem}));
    QCOMPARE(f.protectionCalls(), kProtection + kProtection);
}

void TestScanCommands::customScan_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("folder chosen") << false;
    QTest::newRow("dialog cancelled") << true;
}

void TestScanCommands::customScan()
{
    QFETCH(bool, cancelled);

    CommandFixture f;
    QVERIFY(f.threatKnown);
    const QuickScanThreats threats(f);
    const QString chosen = f.sandbox.root() + QStringLiteral("/picked");
    const QString inChosen = f.plant(QStringLiteral("picked/sub/c.exe"));
    const QString cwd = QDir::currentPath();
    // A cancelled dialog must not fall back to the current folder.
    QVERIFY(QDir::setCurrent(f.sandbox.root() + QStringLiteral("/home/jo")));
    f.select("custom_scan_radio");
    f.tabs->setCurrentIndex(1);

    Dialogs::setNextDirectory(cancelled ? QString() : chosen);
    f.click("pushButton_2");
    QDir::setCurrent(cwd);

    if (cancelled) {
        QCOMPARE(f.foundPaths(), QStringList());
        QCOMPARE(f.protectionCalls(), QStringList());
        QCOMPARE(Notifications::take(), QStringList());
        QVERIFY(!QFile::exists(f.historyFile()));
        QCOMPARE(f.tabs->currentIndex(), 1);
        QVERIFY(!f.options->isHidden());
        return;
    }
    QCOMPARE(f.foundPaths(), QStringList {inChosen});
    QCOMPARE(f.protectionCalls(), kProtection);
    QCOMPARE(Notifications::take(), kScanTabBalloons);
    QCOMPARE(f.tabs->currentIndex(), 2);
    QCOMPARE(readAll(f.historyFile()), f.historyOfTable());
}

void TestScanCommands::scanButtonDuringAScanStartsNothing_data()
{
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("pressed");
    QTest::addColumn<QStringList>("balloons");

    QTest::newRow("Home during a Scan-tab scan")
        << QStringLiteral("pushButton_2") << QStringLiteral("pushButton") << kScanTabBalloons;
    QTest::newRow("Scan tab during a Home scan")
        << QStringLiteral("pushButton") << QStringLiteral("pushButton_2") << kHomeBalloons;
    QTest::newRow("Home during a Home scan")
        << QStringLiteral("pushButton") << QStringLiteral("pushButton") << kHomeBalloons;
}

void TestScanCommands::scanButtonDuringAScanStartsNothing()
{
    QFETCH(QString, running);
    QFETCH(QString, pressed);
    QFETCH(QStringList, balloons);

    CommandFixture f;
    QVERIFY(f.threatKnown);
    const QuickScanThreats threats(f);

    // Pressed in the middle of the walk; what the panels show right after it returns.
    bool showsTheRunningScan = false;
    int tab = -1;
    WhenReady press([&] {
        f.click(pressed.toLatin1().constData());
        showsTheRunningScan = f.options->isHidden() && !f.scanning->isHidden();
        tab = f.tabs->currentIndex();
        return true;
    });
    f.click(running.toLatin1().constData());

    QVERIFY(press.done());
    QVERIFY(showsTheRunningScan);
    QCOMPARE(tab, 1);
    // One scan's finds and balloons, and the end of that scan on the History tab.
    QCOMPARE(f.foundPaths(), (QStringList {threats.inUsers, threats.inAppData, threats.inSystem}));
    QCOMPARE(Notifications::take(), balloons);
    QCOMPARE(f.tabs->currentIndex(), 2);
    QVERIFY(!f.options->isHidden());
    QVERIFY(f.scanning->isHidden());

    // With the scan over, the button works again (its finds are the same threats: no row).
    f.table->setRowCount(0);
    f.click(pressed.toLatin1().constData());
    QCOMPARE(f.foundPaths().size(), 3);
}

// Hand-offs that arrive during a scan are carried out after it, in the order they came: a
// "-h" sent after a "-s" leaves the window hidden once the file has been judged, instead of
// being undone by the judgement showing the window.
void TestScanCommands::handOffsDuringAScanKeepTheirOrder()
{
    CommandFixture f;
    QVERIFY(f.threatKnown);
    const QuickScanThreats threats(f);
    const QString judged = f.plant(QStringLiteral("elsewhere/judged.bin"));
    f.window->show();

    WhenReady arrive([&] {
        if (f.options->isHidden() == false)
            return false;
        const bool judging = MainWindowTestAccess::queueHandOff(*f.window, {HandOff::Action::JudgeFile, judged});
        const bool hiding = MainWindowTestAccess::queueHandOff(*f.window, {HandOff::Action::Hide, QString()});
        return judging && hiding;
    });
    f.click("pushButton");
    QVERIFY(arrive.done());
    QTRY_VERIFY(f.foundPaths().contains(judged));
    QTRY_VERIFY(f.window->isHidden());
    // Nothing is left to show it again.
    QTest::qWait(50);
    QVERIFY(f.window->isHidden());
}

QTEST_MAIN(TestScanCommands)
#include "tst_scancommands.moc"
