// The file-backed registry store: what the hand-off values and the autostart cleaning rely on.
#include "platform/registry.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

// Checks a registry kept in files: which file a key path leads to, whether values survive and are
// seen by other processes, which subkeys are found, and how failure is told. init() makes a new
// sandbox before each test and each data row and cleanup() drops it, so no row sees another's
// keys. Expected locations are built from userRoot() and machineRoot(), which spell the folders
// out themselves instead of asking the code under test.
class TestRegistry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void writeReachesTheFileAtOnce();
    void keyFile_data();
    void keyFile();
    void pathsCannotLeaveTheirHive_data();
    void pathsCannotLeaveTheirHive();
    void unknownHiveOpensNothing();
    void subkeys_data();
    void subkeys();
    void unwritableStoreReportsFailure();

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

namespace {
// Its values lie in Software/Veskar.ini and its subkeys in the folder Software/Veskar beside that
// file.
const QString kKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Veskar");

// Includes the hive's folder and ends without a slash, so whatever is appended must begin with
// one.
QString userRoot(const Sandbox &sandbox)
{
    return sandbox.home() + QStringLiteral("/.config/brevald/registry/HKEY_CURRENT_USER");
}

// Stops above the hive and ends with a slash, so what is appended begins with the hive's name.
QString machineRoot(const Sandbox &sandbox)
{
    return sandbox.root() + QStringLiteral("/etc/brevald/registry/");
}
} // namespace

void TestRegistry::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
}

void TestRegistry::cleanup()
{
    // Without this, the assignment in init() would build the next sandbox while the last one still
    // exists, and destroy the old one only afterwards.
    m_sandbox.reset();
}

void TestRegistry::roundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("flag") << QVariant(QStringLiteral("-d"));
    // A null string need not come back as null, since QString treats null and empty as equal. It
    // must still be there, which contains() checks.
    QTest::newRow("empty") << QVariant(QString());
    QTest::newRow("windows path") << QVariant(QStringLiteral("C:\\Users\\Ann\\Down loads\\a.exe"));
    QTest::newRow("unix path, not ASCII") << QVariant(QStringLiteral("/home/ann/Téléchargements/файл ☃.txt"));
    // Each of these characters means something in an INI file. Written raw, the value would end at
    // "[T1]" and "key" would turn into a second value, which the valueNames() check would also
    // show.
    QTest::newRow("INI syntax") << QVariant(QStringLiteral("[T1]\nkey=value;comment, \"quoted\""));
    // Qt's INI format marks serialised values with this prefix, so text that merely looks like one
    // has to be escaped to come back as text.
    QTest::newRow("variant-looking text") << QVariant(QStringLiteral("@Variant(\\0\\0\\0\\x7f)"));
    QTest::newRow("leading and trailing blanks") << QVariant(QStringLiteral("  padded  "));
    QTest::newRow("number") << QVariant(4);
}

void TestRegistry::roundTrip()
{
    QFETCH(QVariant, value);
    {
        // The block ends the writer's life before the key is opened again, so the value cannot
        // come from the same object.
        Platform::RegistryKey key(kKey);
        QVERIFY(key.setValue(QStringLiteral("argv2"), value));
    }
    Platform::RegistryKey reopened(kKey);
    QVERIFY(reopened.contains(QStringLiteral("argv2")));
    // An INI file stores text, so the number may return as a string. Comparing the variants
    // directly would depend on that type.
    if (value.type() == QVariant::Int)
        QCOMPARE(reopened.value(QStringLiteral("argv2")).toInt(), value.toInt());
    else
        QCOMPARE(reopened.value(QStringLiteral("argv2")).toString(), value.toString());
    QCOMPARE(reopened.valueNames(), QStringList {QStringLiteral("argv2")});
}

void TestRegistry::writeReachesTheFileAtOnce()
{
    // The writer stays open: what another process sees must already be on disk.
    Platform::RegistryKey writer(kKey);
    QVERIFY(writer.setValue(QStringLiteral("argv1"), QStringLiteral("-q")));
    QFile file(writer.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The raw line is compared because the sed command below depends on this plain form, without
    // quotes or blanks around the equals sign.
    QVERIFY(file.readAll().contains("argv1=-q"));

    // And a value written by another process is what this one reads next.
    QProcess other;
    other.setProcessEnvironment(m_sandbox->environment());
    // sed -i puts a new file in place of the old one, so a handle kept on the old file would never
    // show the change. The single quotes keep a path with blanks whole.
    const QString script = QStringLiteral("sed -i 's/^argv1=.*/argv1=-h/' '%1'").arg(writer.filePath());
    other.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 0);
    // Same size as before: the change must still be noticed.
    QCOMPARE(Platform::RegistryKey(kKey).value(QStringLiteral("argv1")).toString(), QStringLiteral("-h"));

    // The writer was opened before the outside change and must still act on the current file. A
    // second key object then has to find the value gone at once.
    QVERIFY(writer.remove(QStringLiteral("argv1")));
    QVERIFY(!Platform::RegistryKey(kKey).contains(QStringLiteral("argv1")));
}

void TestRegistry::keyFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // relative to the user's (u:) or machine's (m:) root
    QTest::newRow("hand-off key") << kKey << QStringLiteral("u:/Software/Veskar.ini");
    QTest::newRow("short hive") << QStringLiteral("HKCU\\Software\\Veskar") << QStringLiteral("u:/Software/Veskar.ini");
    // Only the hive's name is matched without regard to case; the parts below it keep the spelling
    // they were given.
    QTest::newRow("hive in other case") << QStringLiteral("hkey_current_user\\Software\\Veskar")
                                        << QStringLiteral("u:/Software/Veskar.ini");
    QTest::newRow("forward slashes") << QStringLiteral("HKEY_CURRENT_USER/Software/Veskar")
                                     << QStringLiteral("u:/Software/Veskar.ini");
    // Empty parts are dropped at the start, in the middle and at the end, leaving
    // HKEY_CURRENT_USER, Software and Veskar.
    QTest::newRow("doubled and leading separators")
        << QStringLiteral("\\HKEY_CURRENT_USER\\\\Software\\Veskar\\") << QStringLiteral("u:/Software/Veskar.ini");
    QTest::newRow("machine run key")
        << QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run")
        << QStringLiteral("m:HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Run.ini");
    QTest::newRow("short machine hive") << QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Services\\USBSTOR")
                                        << QStringLiteral(
                                               "m:HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/USBSTOR.ini");
    // Goes below the machine's root although it is not the machine hive. The leading dot is part
    // of the name and stays.
    QTest::newRow("other hive") << QStringLiteral("HKEY_USERS\\.DEFAULT")
                                << QStringLiteral("m:HKEY_USERS/.DEFAULT.ini");
    // With no part left to name the file, the hive's own values get a fixed name inside the hive's
    // folder.
    QTest::newRow("hive itself") << QStringLiteral("HKEY_CURRENT_USER") << QStringLiteral("u:/(root).ini");
}

void TestRegistry::keyFile()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // mid(2) cuts the two-character mark. "u:/Software/Veskar.ini" becomes userRoot() plus
    // "/Software/Veskar.ini", while the "m:" rows have no slash there because machineRoot() ends
    // with one.
    const QString file = expected.startsWith(QLatin1String("u:")) ? userRoot(*m_sandbox) + expected.mid(2)
                                                                  : machineRoot(*m_sandbox) + expected.mid(2);
    QCOMPARE(Platform::registryKeyFile(path), file);
}

void TestRegistry::pathsCannotLeaveTheirHive_data()
{
    QTest::addColumn<QString>("path");
    // Taken literally, three steps up from the hive's folder would put escaped.ini straight into
    // .config.
    QTest::newRow("parent of the hive") << QStringLiteral("HKEY_CURRENT_USER\\..\\..\\..\\escaped");
    QTest::newRow("climbing from a key") << QStringLiteral(
        "HKEY_CURRENT_USER\\Software\\..\\..\\..\\..\\..\\etc\\passwd");
    QTest::newRow("forward slashes") << QStringLiteral("HKEY_CURRENT_USER/../../../escaped");
    QTest::newRow("dots in the machine hive") << QStringLiteral("HKLM\\.\\..\\..\\..\\..\\tmp\\escaped");
    // Each separator must split the path by itself: splitting at slashes alone would leave "..\.."
    // as one odd name.
    QTest::newRow("mixed separators") << QStringLiteral("HKCU\\a/..\\../b/../../escaped");
}

void TestRegistry::pathsCannotLeaveTheirHive()
{
    QFETCH(QString, path);
    const QString file = Platform::registryKeyFile(path);
    // cleanPath resolves the dots in the text without touching the disk. The prefix must be tested
    // on this form, because a path like "hive/../../x" starts with the hive's folder and still
    // leaves it.
    const QString clean = QDir::cleanPath(file);
    // The closing slash keeps a sibling folder whose name merely begins like the hive's from
    // matching.
    QVERIFY2(clean.startsWith(userRoot(*m_sandbox) + QLatin1Char('/'))
                 || clean.startsWith(machineRoot(*m_sandbox) + QStringLiteral("HKEY_LOCAL_MACHINE/")),
             qPrintable(file));
    // Stricter than the prefix: the returned path must have nothing left to resolve, so no dot
    // parts and no doubled slashes.
    QCOMPARE(clean, file);

    Platform::RegistryKey key(path);
    // Such a path is not refused. It still names a usable key, so the write must succeed and its
    // file must appear where registryKeyFile said.
    QVERIFY(key.setValue(QStringLiteral("v"), 1));
    // Whatever was written, it lies inside one of the hives' folders.
    QVERIFY(!QFileInfo::exists(m_sandbox->root() + QStringLiteral("/escaped.ini")));
    QVERIFY(!QFileInfo::exists(m_sandbox->home() + QStringLiteral("/.config/brevald/escaped.ini")));
    QVERIFY(QFileInfo(file).isFile());
}

void TestRegistry::unknownHiveOpensNothing()
{
    // The hive is the first part that is not empty: here "..", an unknown name, or none at all
    // when the path is empty or just separators.
    for (const QString &path : {QStringLiteral("..\\..\\escaped"), QStringLiteral("HKEY_NOWHERE\\Software"),
                                QStringLiteral(""), QStringLiteral("\\\\")}) {
        QVERIFY2(Platform::registryKeyFile(path).isEmpty(), qPrintable(path));
        Platform::RegistryKey key(path);
        QVERIFY(!key.isValid());
        QVERIFY(!key.setValue(QStringLiteral("argv1"), QStringLiteral("-q")));
        // Reading from an invalid key gives the caller's default, so a caller cannot tell it from
        // a missing value without isValid().
        QCOMPARE(key.value(QStringLiteral("argv1"), QStringLiteral("default")).toString(), QStringLiteral("default"));
        QVERIFY(key.valueNames().isEmpty());
    }
    QDir root(m_sandbox->root());
    QVERIFY(!root.exists(QStringLiteral("escaped.ini")));
}

void TestRegistry::subkeys_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("subkeys");
    // "Deep" has no values file, only a folder holding Er.ini, and still counts as a subkey. The
    // names are expected in sorted order.
    QTest::newRow("values and a deeper key")
        << kKey << QStringList {QStringLiteral(".Hidden"), QStringLiteral("Deep"), QStringLiteral("Plain")};
    QTest::newRow("only a deeper key below") << kKey + QStringLiteral("\\Deep") << QStringList {QStringLiteral("Er")};
    QTest::newRow("leaf") << kKey + QStringLiteral("\\Plain") << QStringList();
    // A missing key and a key without subkeys both give an empty list.
    QTest::newRow("missing key") << kKey + QStringLiteral("\\Missing") << QStringList();
    // subkeys() also stores a value in the hive itself, and the file for that must not show up as
    // a subkey here.
    QTest::newRow("hive") << QStringLiteral("HKCU")
                          << QStringList {QStringLiteral("Other"), QStringLiteral("Software")};
    QTest::newRow("short hive path") << QStringLiteral("HKCU\\Software") << QStringList {QStringLiteral("Veskar")};
    QTest::newRow("unknown hive") << QStringLiteral("HKEY_NOWHERE\\Software") << QStringList();
}

void TestRegistry::subkeys()
{
    QFETCH(QString, path);
    QFETCH(QStringList, subkeys);
    // Every row writes the same set of keys, so the rows differ only in the path that is asked.
    QVERIFY(Platform::RegistryKey(kKey).setValue(QStringLiteral("v"), 1));
    QVERIFY(Platform::RegistryKey(kKey + QStringLiteral("\\Plain")).setValue(QStringLiteral("v"), 1));
    QVERIFY(Platform::RegistryKey(kKey + QStringLiteral("\\.Hidden")).setValue(QStringLiteral("v"), 1));
    QVERIFY(Platform::RegistryKey(kKey + QStringLiteral("\\Deep\\Er")).setValue(QStringLiteral("v"), 1));
    QVERIFY(Platform::RegistryKey(QStringLiteral("HKCU\\Other")).setValue(QStringLiteral("v"), 1));
    QVERIFY(Platform::RegistryKey(QStringLiteral("HKCU")).setValue(QStringLiteral("v"), 1));
    // Neither a file of another kind nor a link that leads back up is a key.
    const QString folder = userRoot(*m_sandbox) + QStringLiteral("/Software/Veskar");
    // writeFile is given a path relative to the sandbox's root, hence the conversion from the full
    // path.
    m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(folder + QStringLiteral("/notes.txt")), "x");
    // Counted as a folder, the link would add "Loop" to the first row's list, and a walk that
    // followed it would come round to this place again and again.
    QVERIFY(QFile::link(userRoot(*m_sandbox), folder + QStringLiteral("/Loop")));

    QCOMPARE(Platform::RegistryKey(path).subkeyNames(), subkeys);
}

void TestRegistry::unwritableStoreReportsFailure()
{
    // A file where the hive's folder should be: nothing can be stored below it.
    const QString hive = machineRoot(*m_sandbox) + QStringLiteral("HKEY_LOCAL_MACHINE");
    // Missing write permission would not stop a superuser, but a file in the folder's place stops
    // everyone, so the test does not depend on who runs it.
    m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(hive), "not a folder");
    Platform::RegistryKey key(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Brevald"));
    QVERIFY(!key.setValue(QStringLiteral("v"), QStringLiteral("x")));
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
