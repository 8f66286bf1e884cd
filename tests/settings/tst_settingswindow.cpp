// "Save Settings" end to end: the real window, its check boxes and button, the settings
// file, the hosts file, the USB storage switch and the message box, inside the sandbox.
#include "../hosts/immutablefile.h"
#include "sandbox.h"
#include "testfiles.h"

#include "dialogs.h"
#include "mainwindow.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/usbstorage.h"
#include "protect/hostsfile.h"
#include "settings/settingscipher.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include <memory>

// Hands the tests a copy of the m_saved of a window, so they can compare the settings it holds
// with what its check boxes show.
class MainWindowTestAccess
{
public:
    static ProtectionSettings saved(const MainWindow &window) { return window.m_saved; }
};

namespace {

// The position in this array is the box index used throughout: index 3 is murl_check and index 5
// is bk_usb. Bit strings follow the same order, so a change here must be matched in savedBits()
// and in the expected strings.
const char *const boxNames[] = {"rtp_check", "usb_check", "mail_check", "murl_check", "rw_check", "bk_usb"};
// The baseline the hosts file is compared with, byte for byte. It ends with a newline, so text
// appended after it starts on a line of its own.
const QByteArray userHosts("127.0.0.1 localhost\n10.1.2.3 intranet.corp\n");

// Null when the window has no child of that name and type; checkedBits() reads that as 0.
QCheckBox *box(MainWindow &window, int index)
{
    return window.findChild<QCheckBox *>(QLatin1String(boxNames[index]));
}

// Reads the widgets themselves, one character per box: "100001" means that only rtp_check and
// bk_usb are ticked.
QString checkedBits(MainWindow &window)
{
    QString bits;
    for (int i = 0; i < 6; ++i) {
        QCheckBox *b = box(window, i);
        bits += (b && b->isChecked()) ? QLatin1Char('1') : QLatin1Char('0');
    }
    return bits;
}

// The counterpart of checkedBits() for the settings the window holds. The fields are listed in the
// order of boxNames, so both strings can be compared with the same expected value.
QString savedBits(const MainWindow &window)
{
    const ProtectionSettings s = MainWindowTestAccess::saved(window);
    QString bits;
    for (const bool on : {s.realTime, s.usb, s.mail, s.maliciousUrl, s.ransomware, s.blockUsb})
        bits += on ? QLatin1Char('1') : QLatin1Char('0');
    return bits;
}

// Sets the boxes only; the tests call pressSave() to store them. The string must hold six
// characters, one for each box.
void check(MainWindow &window, const QString &bits)
{
    for (int i = 0; i < 6; ++i)
        box(window, i)->setChecked(bits.at(i) == QLatin1Char('1'));
}

void pressSave(MainWindow &window)
{
    auto *button = window.findChild<QPushButton *>(QStringLiteral("pushButton_10"));
    // A failed check here leaves only this helper: the calling test records the failure and runs
    // on.
    QVERIFY(button);
    // click() emits the signal before it returns, so slots connected directly have run by then and
    // the callers can look at files and messages at once.
    button->click();
}

using TestFiles::readAll;

// Reads the start value afresh on each call. As long as nothing has been saved,
// loadingAppliesNothing() expects an invalid variant here, not a number.
QVariant usbStart()
{
    return Platform::RegistryKey(Platform::UsbStorage::serviceKeyPath()).value(Platform::UsbStorage::startValueName());
}

} // namespace

// Qt Test runs init() and cleanup() around each test slot, so each starts with a sandbox of its
// own. A restart of the program is played by building another MainWindow over the same sandbox,
// which leaves the files as the only link between the two.
class TestSettingsWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void firstStartAllUnchecked();
    void loadingAppliesNothing();
    void savedBoxesSurviveARestart();
    void blockUsbSwitch();
    void hostsFollowTheBox();
    void unwritableHostsStillSaysSaved();

private:
    std::unique_ptr<Sandbox> m_sandbox;
    QString m_hosts;
};

void TestSettingsWindow::init()
{
    // Has to come first: the constructor points BREVALD_SYSROOT at the temporary folder, and the
    // hosts path is asked for after that.
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_hosts = Platform::hostsFile();
    // Stops the test before the truncating open below if the path lies outside the sandbox;
    // otherwise the hosts file of the machine could be overwritten.
    QVERIFY(m_hosts.startsWith(m_sandbox->root()));
    QFile hosts(m_hosts);
    QVERIFY(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hosts.write(userHosts);
    hosts.close();
    Dialogs::setRecording(true);
    // Drops messages left from an earlier test, since the tests compare exact texts and counts.
    Dialogs::takeMessages();
}

void TestSettingsWindow::cleanup()
{
    Dialogs::setRecording(false);
    // The windows are locals of the test functions, so they are gone before the sandbox folder is
    // removed.
    m_sandbox.reset();
}

void TestSettingsWindow::firstStartAllUnchecked()
{
    // The sandbox seeds a signature database, version.ini and hosts.txt, but no app.ini, which is
    // what makes this a first start.
    QVERIFY(!QFile::exists(m_sandbox->appDir() + QStringLiteral("/config/app.ini")));
    MainWindow window;
    QCOMPARE(checkedBits(window), QStringLiteral("000000"));
    QCOMPARE(savedBits(window), QStringLiteral("000000"));
}

void TestSettingsWindow::loadingAppliesNothing()
{
    {
        // This window is needed only for its cipher key. The inner block ends before the next
        // window is built, and the QSettings object writes its pending values to disk when it is
        // destroyed there.
        MainWindow window;
        // The key the window was configured with, as a value written by another run would use.
        SettingsCipher cipher(window.config().cipherKey);
        QSettings ini(m_sandbox->appDir() + QStringLiteral("/config/app.ini"), QSettings::IniFormat);
        for (int i = 1; i <= 6; ++i)
            ini.setValue(QStringLiteral("T3/P%1").arg(i), cipher.encryptToString(QStringLiteral("1")));
    }
    MainWindow window;
    QCOMPARE(checkedBits(window), QStringLiteral("111111"));
    QCOMPARE(savedBits(window), QStringLiteral("111111"));
    // Only a save applies the settings to the system.
    QCOMPARE(readAll(m_hosts), userHosts);
    // Blocking USB storage is among the six loaded settings, yet neither the start value nor the
    // modprobe file may exist before a save.
    QVERIFY(!usbStart().isValid());
    QVERIFY(!QFile::exists(Platform::UsbStorage::modprobeFile()));
}

void TestSettingsWindow::savedBoxesSurviveARestart()
{
    {
        MainWindow window;
        check(window, QStringLiteral("100001"));
        pressSave(window);
        QCOMPARE(Dialogs::takeMessages(), QStringList{QStringLiteral("Settings Saved")});
        QCOMPARE(savedBits(window), QStringLiteral("100001"));
    }
    QSettings ini(m_sandbox->appDir() + QStringLiteral("/config/app.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("T3"));
    // All six keys are stored, the four unchecked boxes of "100001" included.
    QCOMPARE(ini.childKeys().size(), 6);
    ini.endGroup();

    MainWindow restarted;
    QCOMPARE(checkedBits(restarted), QStringLiteral("100001"));
    QCOMPARE(savedBits(restarted), QStringLiteral("100001"));

    // Saving again without changes loads back to the same states.
    pressSave(restarted);
    QCOMPARE(Dialogs::takeMessages(), QStringList{QStringLiteral("Settings Saved")});
    MainWindow again;
    QCOMPARE(checkedBits(again), QStringLiteral("100001"));
}

void TestSettingsWindow::blockUsbSwitch()
{
    MainWindow window;
    const QString modprobe = Platform::UsbStorage::modprobeFile();
    // The modprobe file is written and removed by the saves below, so its path is first checked to
    // lie in the sandbox.
    QVERIFY(modprobe.startsWith(m_sandbox->root()));

    box(window, 5)->setChecked(true);
    pressSave(window);
    QCOMPARE(usbStart(), QVariant(4));
    const QByteArray rules = readAll(modprobe);
    // Both lines matter: blacklist only keeps modprobe from loading the module through its
    // aliases, while the install line also makes a load by name run /bin/false instead.
    QVERIFY(rules.contains("install usb-storage /bin/false\n"));
    QVERIFY(rules.contains("blacklist usb-storage\n"));

    box(window, 5)->setChecked(false);
    pressSave(window);
    // The start value goes from 4 to 3 and is not deleted, whereas the modprobe file disappears
    // altogether.
    QCOMPARE(usbStart().toInt(), 3);
    QVERIFY(!QFile::exists(modprobe));
    // Two saves so far, hence two messages.
    QCOMPARE(Dialogs::takeMessages().size(), 2);

    // Allowed again with nothing to remove: still fine, still 3.
    pressSave(window);
    QCOMPARE(usbStart().toInt(), 3);
    QVERIFY(!QFile::exists(modprobe));
}

void TestSettingsWindow::hostsFollowTheBox()
{
    MainWindow window;
    // The list seeded into the application folder. An empty one would make the contains() check
    // further down pass without proving anything.
    const QByteArray blockList = readAll(m_sandbox->appDir() + QStringLiteral("/hosts.txt"));
    QVERIFY(!blockList.isEmpty());

    // Switched off on a hosts file the program never touched: left byte for byte.
    pressSave(window);
    QCOMPARE(readAll(m_hosts), userHosts);

    box(window, 3)->setChecked(true);
    pressSave(window);
    // The second save in a row must not add the block again, which is why the begin marker is
    // counted below.
    pressSave(window);
    const QByteArray on = readAll(m_hosts);
    QVERIFY(on.startsWith(userHosts));
    QCOMPARE(on.count(HostsFile::beginMarker), 1);
    // The list is expected whole, with its last line ended: a list without a final newline is
    // looked for with one added.
    QVERIFY(on.contains(blockList.endsWith('\n') ? blockList : blockList + '\n'));
    QVERIFY(!on.contains('\r'));
    // Still the file as the user had it, even after the second save, so a backup is not replaced
    // by a file that already holds the block.
    QCOMPARE(readAll(HostsFile::backupPath(m_hosts)), userHosts);

    box(window, 3)->setChecked(false);
    pressSave(window);
    QCOMPARE(readAll(m_hosts), userHosts);
    // One save with the box off, two with it on and one with it off again make four messages.
    QCOMPARE(Dialogs::takeMessages().size(), 4);
}

void TestSettingsWindow::unwritableHostsStillSaysSaved()
{
    MainWindow window;
    // The lock lasts until the function returns, so the attribute is cleared before cleanup()
    // removes the sandbox.
    ImmutableFile lock(m_hosts);
    if (!lock.isSet())
        QSKIP("the file system of the sandbox has no immutable attribute");

    box(window, 3)->setChecked(true);
    // Has to be announced before the save. Qt Test also fails the test if the warning never comes,
    // so this checks that the failure is reported in the log.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Malicious URL Protection: ")));
    pressSave(window);
    QCOMPARE(Dialogs::takeMessages(), QStringList{QStringLiteral("Settings Saved")});
    QCOMPARE(readAll(m_hosts), userHosts);

    MainWindow restarted;
    // The choice itself was stored although it could not be applied: only index 3, murl_check,
    // comes back ticked.
    QCOMPARE(checkedBits(restarted), QStringLiteral("000100"));
}

// Supplies the application object that widgets need. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
