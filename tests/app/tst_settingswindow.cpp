// "Save Settings" end to end: the real window, its check boxes and button, the settings
// file, the hosts file, the USB storage switch and the message box, inside the sandbox.
#include "immutablefile.h"
#include "ordinaryuser.h"
#include "sandbox.h"
#include "testfiles.h"

#include "dialogs.h"
#include "mainwindow.h"
#include "windowaccess.h"
#include "platform/systempaths.h"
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

namespace {

// The position in this array is the position in every bit string of these tests, and savedBits()
// lists the settings in the same order. "000100" therefore ticks murl_check alone, and index 5 is
// bk_usb. Reordering one list without the other would make boxes and settings disagree.
const char *const boxNames[] = {"rtp_check", "usb_check", "mail_check", "murl_check", "rw_check", "bk_usb"};
// Ends in a line feed and holds no carriage return. The tests compare the hosts file with it byte
// for byte and look for '\r' after a save.
const QByteArray userHosts("127.0.0.1 localhost\n10.1.2.3 intranet.corp\n");

QCheckBox *box(MainWindow &window, int index)
{
    return window.findChild<QCheckBox *>(QLatin1String(boxNames[index]));
}

QString checkedBits(MainWindow &window)
{
    // A box that cannot be found reads as '0', so where a '1' is expected the result is a failed
    // comparison and not a crash.
    QString bits;
    for (int i = 0; i < 6; ++i) {
        QCheckBox *b = box(window, i);
        bits += (b && b->isChecked()) ? QLatin1Char('1') : QLatin1Char('0');
    }
    return bits;
}

QString savedBits(const MainWindow &window)
{
    // Reads the settings the window holds and not its check boxes. Comparing this next to
    // checkedBits() shows whether the two agree after a load or a save.
    const ProtectionSettings s = MainWindowTestAccess::saved(window);
    QString bits;
    for (const bool on : {s.realTime, s.usb, s.mail, s.maliciousUrl, s.ransomware, s.blockUsb})
        bits += on ? QLatin1Char('1') : QLatin1Char('0');
    return bits;
}

void check(MainWindow &window, const QString &bits)
{
    // The string needs six characters, one for each box, because QString::at() does not accept an
    // index past the end. The tests follow this with pressSave() when the ticks are to be stored.
    for (int i = 0; i < 6; ++i)
        box(window, i)->setChecked(bits.at(i) == QLatin1Char('1'));
}

void pressSave(MainWindow &window)
{
    // QVERIFY returns from this helper only: a missing button marks the test as failed, but the
    // caller runs on. click() calls directly connected slots before it returns, so the callers can
    // read the recorded message on the next line.
    auto *button = window.findChild<QPushButton *>(QStringLiteral("pushButton_10"));
    QVERIFY(button);
    button->click();
}

using TestFiles::readAll;

QVariant usbStart()
{
    // Opens the key anew on each call, so the result is what stands there now. An invalid QVariant
    // means that no start value exists, which is how loadingAppliesNothing() tells "never written"
    // from "allowed".
    return Platform::RegistryKey(Platform::UsbStorage::serviceKeyPath()).value(Platform::UsbStorage::startValueName());
}

} // namespace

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
    void failedSaveIsTold_data();
    void failedSaveIsTold();

private:
    // Replaced by init() before every test function and every data row, so no test sees the files
    // another one left.
    std::unique_ptr<Sandbox> m_sandbox;
    QString m_hosts;
};

void TestSettingsWindow::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_hosts = Platform::hostsFile();
    // The path must be asked for after the sandbox exists. This check stands before the truncating
    // open so that the machine's own hosts file can never be the one emptied.
    QVERIFY(m_hosts.startsWith(m_sandbox->root()));
    QFile hosts(m_hosts);
    QVERIFY(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hosts.write(userHosts);
    hosts.close();
    Dialogs::setRecording(true);
    // Taking the messages also empties the record, so the tests start with none and can compare
    // exact lists and counts.
    Dialogs::takeMessages();
}

void TestSettingsWindow::cleanup()
{
    Dialogs::setRecording(false);
    m_sandbox.reset();
}

void TestSettingsWindow::firstStartAllUnchecked()
{
    // Checked before the window exists, so that the unticked boxes are those of a start without a
    // settings file.
    QVERIFY(!QFile::exists(m_sandbox->appDir() + QStringLiteral("/config/app.ini")));
    MainWindow window;
    QCOMPARE(checkedBits(window), QStringLiteral("000000"));
    QCOMPARE(savedBits(window), QStringLiteral("000000"));
}

void TestSettingsWindow::loadingAppliesNothing()
{
    {
        MainWindow window;
        // The key the window was configured with, as a value written by another run would use.
        SettingsCipher cipher(window.config().cipherKey);
        // The QSettings object writes its values out when it is destroyed at the end of this
        // block. The second window is built after that and finds all six in the file.
        QSettings ini(m_sandbox->appDir() + QStringLiteral("/config/app.ini"), QSettings::IniFormat);
        for (int i = 1; i <= 6; ++i)
            ini.setValue(QStringLiteral("T3/P%1").arg(i), cipher.encryptToString(QStringLiteral("1")));
    }
    MainWindow window;
    QCOMPARE(checkedBits(window), QStringLiteral("111111"));
    QCOMPARE(savedBits(window), QStringLiteral("111111"));
    // Only a save applies the settings to the system.
    QCOMPARE(readAll(m_hosts), userHosts);
    // An invalid value means that the switch was never written, neither to block nor to allow,
    // although the loaded settings have blocking on.
    QVERIFY(!usbStart().isValid());
    QVERIFY(!QFile::exists(Platform::UsbStorage::modprobeFile()));
}

void TestSettingsWindow::savedBoxesSurviveARestart()
{
    {
        MainWindow window;
        check(window, QStringLiteral("100001"));
        pressSave(window);
        QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Settings Saved")});
        QCOMPARE(savedBits(window), QStringLiteral("100001"));
    }
    QSettings ini(m_sandbox->appDir() + QStringLiteral("/config/app.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("T3"));
    // Six keys for two ticked boxes: the unticked ones are stored too and are not merely left out.
    QCOMPARE(ini.childKeys().size(), 6);
    ini.endGroup();

    // A new window in the same process stands for the restart. Its boxes can come only from what
    // the first one stored.
    MainWindow restarted;
    QCOMPARE(checkedBits(restarted), QStringLiteral("100001"));
    QCOMPARE(savedBits(restarted), QStringLiteral("100001"));

    // Saving again without changes loads back to the same states.
    pressSave(restarted);
    QCOMPARE(Dialogs::takeMessages(), QStringList {QStringLiteral("Settings Saved")});
    MainWindow again;
    QCOMPARE(checkedBits(again), QStringLiteral("100001"));
}

void TestSettingsWindow::blockUsbSwitch()
{
    // Three saves in a row: block, allow, then allow again with nothing left to undo. The start
    // value is 4 while blocked and 3 while allowed, and the modprobe file exists only while
    // blocked.
    MainWindow window;
    const QString modprobe = Platform::UsbStorage::modprobeFile();
    QVERIFY(modprobe.startsWith(m_sandbox->root()));

    box(window, 5)->setChecked(true);
    pressSave(window);
    QCOMPARE(usbStart(), QVariant(4));
    const QByteArray rules = readAll(modprobe);
    // Both lines matter to modprobe: "blacklist" only stops loading through the module's aliases,
    // while "install" runs /bin/false in place of loading the module when it is asked for by name.
    QVERIFY(rules.contains("install usb-storage /bin/false\n"));
    QVERIFY(rules.contains("blacklist usb-storage\n"));

    box(window, 5)->setChecked(false);
    pressSave(window);
    QCOMPARE(usbStart().toInt(), 3);
    QVERIFY(!QFile::exists(modprobe));
    // One message for each of the two saves so far. The message of the third save is not taken
    // here; the next init() drops it.
    QCOMPARE(Dialogs::takeMessages().size(), 2);

    // Allowed again with nothing to remove: still fine, still 3.
    pressSave(window);
    QCOMPARE(usbStart().toInt(), 3);
    QVERIFY(!QFile::exists(modprobe));
}

void TestSettingsWindow::hostsFollowTheBox()
{
    MainWindow window;
    const QByteArray blockList = readAll(m_sandbox->appDir() + QStringLiteral("/hosts.txt"));
    // With an empty block list the search for it in the hosts file below would succeed on a lone
    // line feed and prove nothing.
    QVERIFY(!blockList.isEmpty());

    // Switched off on a hosts file the program never touched: left byte for byte.
    pressSave(window);
    QCOMPARE(readAll(m_hosts), userHosts);

    box(window, 3)->setChecked(true);
    pressSave(window);
    // The second save with the box still ticked must not add a second block, hence the count of
    // one begin marker below.
    pressSave(window);
    const QByteArray on = readAll(m_hosts);
    QVERIFY(on.startsWith(userHosts));
    QCOMPARE(on.count(HostsFile::beginMarker), 1);
    // The list is expected with a closing line feed even if hosts.txt lacks one, so that whatever
    // follows starts on its own line.
    QVERIFY(on.contains(blockList.endsWith('\n') ? blockList : blockList + '\n'));
    QVERIFY(!on.contains('\r'));
    // Still the user's own text after two saves: the second one must not replace the backup with a
    // file that already holds the block.
    QCOMPARE(readAll(HostsFile::backupPath(m_hosts)), userHosts);

    box(window, 3)->setChecked(false);
    pressSave(window);
    QCOMPARE(readAll(m_hosts), userHosts);
    // Four saves, four messages: one while off, two while on, one after switching off again.
    QCOMPARE(Dialogs::takeMessages().size(), 4);
}

void TestSettingsWindow::failedSaveIsTold_data()
{
    QTest::addColumn<QString>("ticked");
    QTest::addColumn<bool>("ordinaryUser"); // saved without administrator rights
    QTest::addColumn<bool>("settingsClosed"); // the settings folder refuses the user
    QTest::addColumn<bool>("hostsLocked"); // the hosts file refuses even root
    QTest::addColumn<QStringList>("told"); // each in the message; none: "Settings Saved"
    QTest::addColumn<QString>("shown"); // the boxes, and what takes effect, right after the save
    QTest::addColumn<QString>("restarted"); // the boxes a restart shows

    const QString admin = QStringLiteral("needs administrator rights");
    const QString unticked = QStringLiteral("The box was unticked.");
    // A refused switch-on leaves its box unticked and stored off: nothing claims a protection
    // that is not in force, now or after a restart.
    QTest::newRow("hosts file, ordinary user")
        << QStringLiteral("000100") << true << false << false
        << QStringList {QStringLiteral("Malicious URL Protection could not be switched on"),
                        QStringLiteral("/etc/hosts"), admin, unticked}
        << QStringLiteral("000000") << QStringLiteral("000000");
    QTest::newRow("USB storage switch, ordinary user")
        << QStringLiteral("000001") << true << false << false
        << QStringList {QStringLiteral("Block USB could not be switched on"), admin, unticked}
        << QStringLiteral("000000") << QStringLiteral("000000");
    // Only the refused setting goes off; the others are kept as ticked.
    QTest::newRow("hosts refused among others, ordinary user")
        << QStringLiteral("110110") << true << false << false
        << QStringList {QStringLiteral("Malicious URL Protection could not be switched on"), unticked}
        << QStringLiteral("110010") << QStringLiteral("110010");
    // Nothing on the system to change: an ordinary user's save goes through.
    QTest::newRow("nothing to apply, ordinary user")
        << QStringLiteral("101010") << true << false << false << QStringList() << QStringLiteral("101010")
        << QStringLiteral("101010");
    // Not stored, the ticked boxes still hold for this session.
    QTest::newRow("settings file, ordinary user")
        << QStringLiteral("100000") << true << true << false
        << QStringList {QStringLiteral("settings were not saved"), QStringLiteral("/config")}
        << QStringLiteral("100000") << QStringLiteral("000000");
    QTest::newRow("write-protected hosts file, administrator")
        << QStringLiteral("000100") << false << false << true
        << QStringList {QStringLiteral("Malicious URL Protection could not be switched on"),
                        QStringLiteral("/etc/hosts"), unticked}
        << QStringLiteral("000000") << QStringLiteral("000000");
}

void TestSettingsWindow::failedSaveIsTold()
{
    QFETCH(QString, ticked);
    QFETCH(bool, ordinaryUser);
    QFETCH(bool, settingsClosed);
    QFETCH(bool, hostsLocked);
    QFETCH(QStringList, told);
    QFETCH(QString, shown);
    QFETCH(QString, restarted);

    auto window = std::make_unique<MainWindow>();
    check(*window, ticked);
    std::unique_ptr<ImmutableFile> lock;
    if (hostsLocked) {
        lock = std::make_unique<ImmutableFile>(m_hosts);
        if (!lock->isSet())
            QSKIP("the file system of the sandbox has no immutable attribute");
    }
    const QString configFolder = m_sandbox->appDir() + QStringLiteral("/config");
    if (ordinaryUser && !settingsClosed)
        QVERIFY(OrdinaryUser::openToAll(configFolder));
    {
        std::unique_ptr<OrdinaryUser> user;
        if (ordinaryUser) {
            user = std::make_unique<OrdinaryUser>(m_sandbox->root());
            if (!user->isActive())
                QSKIP("switching to an ordinary user needs root");
        }
        pressSave(*window);
    }

    const QStringList messages = Dialogs::takeMessages();
    QCOMPARE(messages.size(), 1);
    if (told.isEmpty()) {
        QCOMPARE(messages.first(), QStringLiteral("Settings Saved"));
    } else {
        QVERIFY2(!messages.first().contains(QStringLiteral("Settings Saved")), qPrintable(messages.first()));
        for (const QString &part : qAsConst(told))
            QVERIFY2(messages.first().contains(part), qPrintable(messages.first()));
        if (!ordinaryUser)
            QVERIFY2(!messages.first().contains(QStringLiteral("administrator")), qPrintable(messages.first()));
        // Undoing a refused switch-on finds nothing to refuse.
        QVERIFY2(!messages.first().contains(QStringLiteral("could not be switched off")), qPrintable(messages.first()));
    }
    QCOMPARE(checkedBits(*window), shown);
    QCOMPARE(savedBits(*window), shown);
    QCOMPARE(readAll(m_hosts), userHosts);
    window.reset();
    MainWindow again;
    QCOMPARE(checkedBits(again), restarted);
}

QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
