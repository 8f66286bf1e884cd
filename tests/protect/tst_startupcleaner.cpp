// The autostart keep rule over the registry store (and through the run-once companion),
// and the Startup folder walk.
#include "guardfixture.h"
#include "sandbox.h"

#include "platform/userfolders.h"
#include "platform/registry.h"
#include "history/quarantine.h"
#include "protect/startupcleaner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

namespace {

// Both hives are spelled out in full because these strings end up inside the key paths that
// keepRule() compares as text with StartupCleaner::autostartKeys().
const QString kHklm = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString kHkcu = QStringLiteral("HKEY_CURRENT_USER");

// Appends the suffix to the Run path, so runKey(kHkcu, true) gives
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\RunOnce, and with false the same
// path ending in Run.
QString runKey(const QString &hive, bool once)
{
    return hive + QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run")
        + (once ? QStringLiteral("Once") : QString());
}

// One entry under test beside a neighbour that always stays and one that always goes, so a
// row also shows that the pass does not stop or skip after a removal.
void writeEntries(const QString &key, const QVariant &value)
{
    // A failing QVERIFY in a helper returns from the helper alone: the test is marked as failed,
    // but the caller still goes on to its next line.
    Platform::RegistryKey store(key);
    QVERIFY(store.setValue(QStringLiteral("Aaa neighbour"), QStringLiteral("C:\\Windows\\aaa.exe")));
    QVERIFY(store.setValue(QStringLiteral("Entry"), value));
    // The quoted path holds the text "Program Files", which is what lets this entry stay; the path
    // of the first neighbour lacks it.
    QVERIFY(store.setValue(QStringLiteral("Zzz vendor"), QStringLiteral("\"C:\\Program Files\\Zzz\\zzz.exe\" /tray")));
}

// Opens the key anew instead of taking the writer's object, so it reads what the cleaning left
// behind, even when another process did the work.
void verifyEntries(const QString &key, bool kept)
{
    Platform::RegistryKey store(key);
    QCOMPARE(store.contains(QStringLiteral("Entry")), kept);
    QVERIFY(!store.contains(QStringLiteral("Aaa neighbour")));
    QVERIFY(store.contains(QStringLiteral("Zzz vendor")));
}

} // namespace

// Each test builds its own Sandbox, fills a key or the Startup folder, runs one cleaning pass and
// then looks at the store or the disk again. The registry tests share one table of values, applied
// to Run by a direct call and to RunOnce by a separate program. The folder tests also go through
// the quarantine.
class TestStartupCleaner : public QObject
{
    Q_OBJECT

private slots:
    void keepRule_data();
    void keepRule();
    // Qt Test takes rows from the slot with the same name plus _data, so forwarding here puts the
    // companion under the same rule as cleanKey().
    void runOnceCompanion_data() { keepRule_data(); }
    void runOnceCompanion();
    void subkeyValues();
    void startupFolder_data();
    void startupFolder();
    void startupFolderLinks();
};

// Nine values for each of two hives make 18 rows. A change to the rule belongs in this table,
// which both registry tests read.
void TestStartupCleaner::keepRule_data()
{
    QTest::addColumn<QString>("hive");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("kept");

    struct Row
    {
        const char *name;
        // A QVariant and not a string, so that a row can also store a value that is not text, such
        // as the number 42.
        QVariant value;
        bool kept;
    };
    // The expected rule is a plain search for "Program Files", case included, anywhere in the
    // value. So /opt/Program Files/run stays, while c:\program files and the short form PROGRA~1
    // go, although Windows could resolve them to the same folder. A number or an empty value does
    // not hold the text and goes too.
    const Row rows[] = {
        {"Program Files (x86)", QStringLiteral("C:\\Program Files (x86)\\Vendor\\agent.exe"), true},
        {"quoted Program Files with arguments", QStringLiteral("\"C:\\Program Files\\Vendor\\app.exe\" -min"), true},
        {"Program Files anywhere in the text", QStringLiteral("/opt/Program Files/run"), true},
        {"Windows folder", QStringLiteral("C:\\Windows\\svch0st.exe"), false},
        {"user's profile", QStringLiteral("C:\\Users\\jo\\AppData\\Roaming\\upd.exe"), false},
        {"lower case", QStringLiteral("c:\\program files\\vendor\\app.exe"), false},
        {"short name", QStringLiteral("C:\\PROGRA~1\\Vendor\\app.exe"), false},
        {"number", QVariant(42), false},
        {"empty", QStringLiteral(""), false},
    };
    for (const QString &hive : {kHklm, kHkcu}) {
        for (const Row &row : rows)
            QTest::addRow("%s: %s", qPrintable(hive), row.name) << hive << row.value << row.kept;
    }
}

void TestStartupCleaner::keepRule()
{
    QFETCH(QString, hive);
    QFETCH(QVariant, value);
    QFETCH(bool, kept);

    Sandbox sandbox;
    writeEntries(runKey(hive, false), value);
    const QStringList keys = StartupCleaner::autostartKeys();
    // Pins the order as well as the content: machine before user, and no RunOnce key among them.
    QCOMPARE(keys, (QStringList {runKey(kHklm, false), runKey(kHkcu, false)}));
    // Both keys are cleaned in each row though only one was filled, so a key in which the row
    // wrote nothing must not be reported as a failure either.
    for (const QString &key : keys)
        QVERIFY(StartupCleaner::cleanKey(key).failed.isEmpty());
    verifyEntries(runKey(hive, false), kept);
}

void TestStartupCleaner::runOnceCompanion()
{
    QFETCH(QString, hive);
    QFETCH(QVariant, value);
    QFETCH(bool, kept);

    Sandbox sandbox;
    writeEntries(runKey(hive, true), value);
    // The ordinary autostart key is not the companion's business.
    Platform::RegistryKey(runKey(hive, false)).setValue(QStringLiteral("Other"), QStringLiteral("C:\\Windows\\x.exe"));

    QProcess rclean;
    // The child gets the sandbox's environment so that it works on the same store as this process.
    rclean.setProcessEnvironment(sandbox.environment());
    rclean.start(QDir(Sandbox::buildAppDir()).filePath(QStringLiteral("rclean.exe")), QStringList());
    // False both when the program could not be started and when it runs longer than 30 seconds, so
    // a missing rclean.exe already fails here.
    QVERIFY(rclean.waitForFinished(30000));
    QCOMPARE(rclean.exitCode(), 0);

    verifyEntries(runKey(hive, true), kept);
    // The value of Other points into C:\Windows and would go under the rule, so its survival shows
    // that the companion left the Run key alone.
    QVERIFY(Platform::RegistryKey(runKey(hive, false)).contains(QStringLiteral("Other")));
}

void TestStartupCleaner::subkeyValues()
{
    Sandbox sandbox;
    const QString key = runKey(kHkcu, false);
    Platform::RegistryKey(key + QStringLiteral("\\Vendor"))
        .setValue(QStringLiteral("Keep"), QStringLiteral("C:\\Program Files\\V\\v.exe"));
    Platform::RegistryKey(key + QStringLiteral("\\Vendor"))
        .setValue(QStringLiteral("Drop"), QStringLiteral("C:\\Temp\\d.exe"));
    Platform::RegistryKey(key + QStringLiteral("\\Vendor\\Deeper"))
        .setValue(QStringLiteral("Drop"), QStringLiteral("C:\\Temp\\e.exe"));
    // A key name may start with a dot (".DEFAULT"); such a key is no place to hide in.
    Platform::RegistryKey(key + QStringLiteral("\\.Hidden"))
        .setValue(QStringLiteral("Drop"), QStringLiteral("C:\\Temp\\h.exe"));

    // Only the Run key itself is passed in; the values below it are reached by the pass going down
    // through the subkeys.
    const StartupCleaner::KeyResult result = StartupCleaner::cleanKey(key);
    QCOMPARE(result.kept, QStringList {QStringLiteral("Vendor/Keep")});
    // Names are relative to the cleaned key, with slashes between the levels. The order matters to
    // QCOMPARE: the values of a key come before those of its subkeys, so Vendor/Drop precedes
    // Vendor/Deeper/Drop, which plain sorting would turn round.
    QCOMPARE(result.removed,
             (QStringList {QStringLiteral(".Hidden/Drop"), QStringLiteral("Vendor/Drop"),
                           QStringLiteral("Vendor/Deeper/Drop")}));
    QVERIFY(Platform::RegistryKey(key + QStringLiteral("\\Vendor")).contains(QStringLiteral("Keep")));
    QVERIFY(!Platform::RegistryKey(key + QStringLiteral("\\Vendor")).contains(QStringLiteral("Drop")));
    QVERIFY(!Platform::RegistryKey(key + QStringLiteral("\\Vendor\\Deeper")).contains(QStringLiteral("Drop")));
}

void TestStartupCleaner::startupFolder_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("removed");

    // The rows come from the cleaner's own list, so a type added there is tested without a change
    // here. The type is appended to "entry" as it stands.
    for (const QString &type : StartupCleaner::removalTypes())
        QTest::addRow("type %s", qPrintable(type)) << (QStringLiteral("entry") + type) << true;
    QTest::newRow("shortcut in capitals") << QStringLiteral("Updater.LNK") << true;
    QTest::newRow("batch file in mixed case") << QStringLiteral("run.Bat") << true;
    QTest::newRow("text file") << QStringLiteral("notes.txt") << false;
    QTest::newRow("type followed by another extension") << QStringLiteral("setup.exe.txt") << false;
    QTest::newRow("desktop entry") << QStringLiteral("applet.desktop") << false;
    QTest::newRow("in a subfolder") << QStringLiteral("tools/helper.exe") << true;
    QTest::newRow("two folders down") << QStringLiteral("a/b/c.VBS") << true;
    // The file inside goes by its own type, while the folder pack.exe stays: a type counts for
    // files only.
    QTest::newRow("inside a folder named like a program") << QStringLiteral("pack.exe/inner.dll") << true;
    QTest::newRow("hidden file") << QStringLiteral(".desktop.ini") << false;
    // The walk is expected not to enter a folder whose name starts with a dot, unlike the registry
    // pass, which does enter such keys.
    QTest::newRow("inside a hidden folder") << QStringLiteral(".cache/evil.exe") << false;
}

void TestStartupCleaner::startupFolder()
{
    QFETCH(QString, file);
    QFETCH(bool, removed);

    Sandbox sandbox;
    const QString folder = Platform::startupFolder();
    // Must come before the cleaning: it stops the test if the folder lies outside the sandbox,
    // where the pass would act on the user's real Startup files.
    QVERIFY(folder.startsWith(sandbox.root()));
    const QString path = folder + QLatin1Char('/') + file;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile entry(path);
    // The file stays empty, so its name and place alone can decide whether it goes.
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.close();

    Quarantine::Store store(sandbox.appDir());
    const StartupCleaner::FolderResult result = StartupCleaner::cleanStartupFolder(folder, store);
    QCOMPARE(QFileInfo::exists(path), !removed);
    QVERIFY(result.failed.isEmpty());
    // What goes is kept, under the cleaning's name, and comes back.
    const Quarantine::Listing kept = store.list();
    QCOMPARE(kept.items.size(), removed ? 1 : 0);
    if (removed) {
        // The quarantine holds paths as encoded bytes, hence encodeName() before comparing.
        QCOMPARE(kept.items.first().path, QFile::encodeName(path));
        QCOMPARE(kept.items.first().threat, StartupCleaner::cleaningName());
        QString error;
        QVERIFY2(store.restore(kept.items.first().id, QString(), nullptr, &error), qPrintable(error));
        QVERIFY(QFileInfo(path).isFile());
    }
    // Folders always stay, whatever their names.
    for (QDir parent = QFileInfo(path).absoluteDir(); parent.absolutePath().startsWith(folder); parent.cdUp())
        QVERIFY2(parent.exists(), qPrintable(parent.absolutePath()));
    QVERIFY(result.visited.contains(folder + QStringLiteral("/.")));
    QVERIFY(result.visited.contains(folder + QStringLiteral("/..")));
}

void TestStartupCleaner::startupFolderLinks()
{
    Sandbox sandbox;
    const QString folder = Platform::startupFolder();
    const QString outside = sandbox.writeFile(QStringLiteral("opt/tool/real.exe"), "program");
    const QString outsideFolder = QFileInfo(outside).absolutePath();
    sandbox.writeFile(QStringLiteral("opt/tool/other.dll"), "library");
    QVERIFY(QFile::link(outside, folder + QStringLiteral("/launcher.exe")));
    // The linked folder holds a .dll, a type that goes when found inside the Startup folder, so a
    // walk that followed the link would take other.dll away.
    QVERIFY(QFile::link(outsideFolder, folder + QStringLiteral("/linked")));

    Quarantine::Store store(sandbox.appDir());
    StartupCleaner::cleanStartupFolder(folder, store);
    // isSymLink() asks about the link itself; exists() would follow it to the target and say
    // nothing certain about the link.
    QVERIFY(!QFileInfo(folder + QStringLiteral("/launcher.exe")).isSymLink());
    QVERIFY(QFile::exists(outside));
    QVERIFY(QFile::exists(outsideFolder + QStringLiteral("/other.dll")));
    QVERIFY(QFileInfo(folder + QStringLiteral("/linked")).isSymLink());
}

// No test opens a window, so a QCoreApplication is enough. The moc include has to follow because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestStartupCleaner)
#include "tst_startupcleaner.moc"
