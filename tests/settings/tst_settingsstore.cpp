// The six protection settings in config/app.ini, through the real cipher and QSettings.
#include "settings/settingsstore.h"

#include "immutablefile.h"
#include "sandbox.h"
#include "testfiles.h"
#include "settings/settingscipher.h"

#include <QFile>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

namespace {

// The stores in these tests share this key, so that what one writes another can read; its
// complement serves as the wrong key in storedValuesThatAreNotOn_data().
const quint64 key = Q_UINT64_C(0x8E3B5D17A2C4F609);

// The string needs at least SettingCount characters, because at() does not check the index in
// release builds; any character other than '1' counts as off. For "100001" settings 0 and 5 are
// on, which are P1 and P6.
ProtectionSettings fromBits(const QString &bits) // "100001": P1..P6
{
    ProtectionSettings settings;
    for (int i = 0; i < SettingsStore::SettingCount; ++i)
        SettingsStore::setValue(settings, SettingsStore::Setting(i), bits.at(i) == QLatin1Char('1'));
    return settings;
}

QString toBits(const ProtectionSettings &settings)
{
    QString bits;
    for (int i = 0; i < SettingsStore::SettingCount; ++i)
        bits += SettingsStore::value(settings, SettingsStore::Setting(i)) ? QLatin1Char('1') : QLatin1Char('0');
    return bits;
}

using TestFiles::readAll;

} // namespace

// The tests drive a SettingsStore on a file inside a sandbox and check the result a second way:
// through a fresh store, a plain QSettings on the same file, or the raw bytes. init() and
// cleanup() run around every data row too, so no row sees a file left by another.
class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstStartAllOff();
    void saveThenLoad_data();
    void saveThenLoad();
    void effectsFollowTheirValues_data();
    void effectsFollowTheirValues();
    void storedValuesThatAreNotOn_data();
    void storedValuesThatAreNotOn();
    void keepsTheRestOfTheFile();
    void failedWriteKeepsTheOldFile();
    void namedPipeInPlaceOfTheFile_data();
    void namedPipeInPlaceOfTheFile();

private:
    // Set only between init() and cleanup(); QtTest calls the _data() functions before init(), so
    // they must not touch it.
    std::unique_ptr<Sandbox> m_sandbox;
    // Ends in a slash, unlike the path it is made from, so firstStartAllOff() also checks that
    // filePath() does not double it.
    QString m_appLocation;
};

// The cipher's notes are debug lines, off by default; turned on, the tests see them.
void TestSettingsStore::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("brevald.settings.debug=true"));
}

void TestSettingsStore::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_appLocation = m_sandbox->appDir() + QLatin1Char('/');
}

void TestSettingsStore::cleanup()
{
    m_sandbox.reset();
}

void TestSettingsStore::firstStartAllOff()
{
    const SettingsStore store(m_appLocation, key);
    QCOMPARE(store.filePath(), m_sandbox->appDir() + QStringLiteral("/config/app.ini"));
    QVERIFY(!QFile::exists(store.filePath()));
    QCOMPARE(toBits(store.load()), QStringLiteral("000000"));
}

void TestSettingsStore::saveThenLoad_data()
{
    QTest::addColumn<QString>("bits");
    QTest::newRow("all off") << QStringLiteral("000000");
    QTest::newRow("all on") << QStringLiteral("111111");
    QTest::newRow("real time and block USB") << QStringLiteral("100001");
    QTest::newRow("malicious URL only") << QStringLiteral("000100");
    QTest::newRow("alternating") << QStringLiteral("010101");
}

void TestSettingsStore::saveThenLoad()
{
    QFETCH(QString, bits);

    QVERIFY(SettingsStore(m_appLocation, key).save(fromBits(bits)));
    // A later run: new store, new cipher.
    QCOMPARE(toBits(SettingsStore(m_appLocation, key).load()), bits);

    // On disk: six enciphered values, each the 8-character form of "1" or "0".
    QSettings ini(m_sandbox->appDir() + QStringLiteral("/config/app.ini"), QSettings::IniFormat);
    QCOMPARE(ini.childGroups(), QStringList {QStringLiteral("T3")});
    ini.beginGroup(QStringLiteral("T3"));
    QCOMPARE(ini.childKeys(),
             (QStringList {QStringLiteral("P1"), QStringLiteral("P2"), QStringLiteral("P3"), QStringLiteral("P4"),
                           QStringLiteral("P5"), QStringLiteral("P6")}));
    SettingsCipher cipher(key);
    // A round trip alone would pass if save() and load() mixed up two keys in the same way; this
    // ties each key to its position. For "000100" only i = 3, key P4, may decipher to 1.
    for (int i = 0; i < 6; ++i) {
        const QString stored = ini.value(QStringLiteral("P%1").arg(i + 1)).toString();
        QCOMPARE(stored.size(), 8);
        QCOMPARE(cipher.decryptToString(stored), QString(bits.at(i)));
    }
}

void TestSettingsStore::effectsFollowTheirValues_data()
{
    QTest::addColumn<QString>("bits");
    QTest::addColumn<QString>("refused"); // the keys whose switch-on the system refuses
    // Expected calls of the effect callback in order: the key name, then + for on or - for off.
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QString>("stored");

    // Everything switched on first, then everything switched off, each in key order.
    QTest::newRow("hosts on, USB allowed") << QStringLiteral("000100") << QString()
                                           << QStringLiteral("P4+ P1- P2- P3- P5- P6-") << QStringLiteral("000100");
    QTest::newRow("USB blocked, hosts off") << QStringLiteral("000001") << QString()
                                            << QStringLiteral("P6+ P1- P2- P3- P4- P5-") << QStringLiteral("000001");
    QTest::newRow("both on") << QStringLiteral("000101") << QString() << QStringLiteral("P4+ P6+ P1- P2- P3- P5-")
                             << QStringLiteral("000101");
    QTest::newRow("mixed") << QStringLiteral("101010") << QString() << QStringLiteral("P1+ P3+ P5+ P2- P4- P6-")
                           << QStringLiteral("101010");
    // A refused switch-on is stored off and switched off in its place among the others.
    QTest::newRow("hosts refused") << QStringLiteral("000101") << QStringLiteral("P4")
                                   << QStringLiteral("P4+ P6+ P1- P2- P3- P4- P5-") << QStringLiteral("000001");
    // P1, P4 and P6 are tried first; P4 and P6 are refused, so they join P2, P3 and P5 in the
    // second pass. That makes eight calls, and only P1 is left on.
    QTest::newRow("both refused") << QStringLiteral("100101") << QStringLiteral("P4 P6")
                                  << QStringLiteral("P1+ P4+ P6+ P2- P3- P4- P5- P6-") << QStringLiteral("100000");
    // Only a switch-on can be refused into another value.
    QTest::newRow("switch-off refused") << QStringLiteral("000000") << QStringLiteral("P4")
                                        << QStringLiteral("P1- P2- P3- P4- P5- P6-") << QStringLiteral("000000");
}

void TestSettingsStore::effectsFollowTheirValues()
{
    QFETCH(QString, bits);
    QFETCH(QString, refused);
    QFETCH(QString, sequence);
    QFETCH(QString, stored);

    const SettingsStore store(m_appLocation, key);
    const QStringList refusing = refused.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList seen;
    ProtectionSettings kept;
    // save() has to return true in the refused rows as well: a refused effect changes the stored
    // value but is no write error.
    QVERIFY(store.save(
        fromBits(bits),
        [&](SettingsStore::Setting setting, bool on) {
            seen << SettingsStore::keyName(setting) + (on ? QLatin1Char('+') : QLatin1Char('-'));
            // Answers false for a refused key on switch-off too, which the store has to disregard:
            // in the last row P4- gets false, and P4 is still called only once and stored off.
            return !refusing.contains(SettingsStore::keyName(setting));
        },
        nullptr, &kept));
    QCOMPARE(seen.join(QLatin1Char(' ')), sequence);
    QCOMPARE(toBits(kept), stored);
    QCOMPARE(toBits(SettingsStore(m_appLocation, key).load()), stored);
}

void TestSettingsStore::storedValuesThatAreNotOn_data()
{
    QTest::addColumn<QString>("p1"); // what P1 holds; "<missing>" for no value
    QTest::addColumn<bool>("warns"); // the cipher reports a value that is no ciphertext
    QTest::addColumn<bool>("on");

    SettingsCipher own(key);
    SettingsCipher other(~key);
    QTest::newRow("enciphered 1") << own.encryptToString(QStringLiteral("1")) << false << true;
    QTest::newRow("missing") << QStringLiteral("<missing>") << false << false;
    QTest::newRow("empty") << QString() << false << false;
    QTest::newRow("enciphered 0") << own.encryptToString(QStringLiteral("0")) << false << false;
    QTest::newRow("enciphered other text") << own.encryptToString(QStringLiteral("true")) << false << false;
    // This is the very text that an enciphered on deciphers to; in clear it must read as off, so
    // typing 1 into the file by hand switches nothing on.
    QTest::newRow("clear 1") << QStringLiteral("1") << false << false;
    QTest::newRow("clear true") << QStringLiteral("true") << true << false;
    QTest::newRow("garbage") << QStringLiteral("%%garbage%%") << true << false;
    QTest::newRow("cut short") << own.encryptToString(QStringLiteral("1")).left(4) << false << false;
    QTest::newRow("written with another key") << other.encryptToString(QStringLiteral("1")) << false << false;
}

void TestSettingsStore::storedValuesThatAreNotOn()
{
    QFETCH(QString, p1);
    QFETCH(bool, warns);
    QFETCH(bool, on);

    const SettingsStore store(m_appLocation, key);
    // P1 starts off and the rest on, so an on in P1 can come only from the row's value, and a
    // change in the others would show that one bad value spoils its neighbours.
    QVERIFY(store.save(fromBits(QStringLiteral("011111"))));
    {
        // The enclosing block matters: the destructor of QSettings writes pending changes to disk,
        // and load() below has to find them there.
        QSettings ini(store.filePath(), QSettings::IniFormat);
        // An empty p1 writes a key with an empty value, which is a different case from no key at
        // all.
        if (p1 == QLatin1String("<missing>"))
            ini.remove(QStringLiteral("T3/P1"));
        else
            ini.setValue(QStringLiteral("T3/P1"), p1);
    }
    // QtTest fails a test whose ignored message never arrives, so this requires the line as well
    // as hiding it; it depends on the filter rule set in initTestCase().
    if (warns)
        QTest::ignoreMessage(QtDebugMsg, "Invalid version or not a cyphertext.");
    const ProtectionSettings loaded = store.load();
    QCOMPARE(loaded.realTime, on);
    QCOMPARE(toBits(loaded).mid(1), QStringLiteral("11111"));
}

void TestSettingsStore::keepsTheRestOfTheFile()
{
    const SettingsStore store(m_appLocation, key);
    {
        QSettings ini(store.filePath(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Window/Geometry"), QStringLiteral("10,20"));
        // Lies in the same group as P1 to P6, so a save() that cleared the whole group first would
        // lose it.
        ini.setValue(QStringLiteral("T3/Note"), QStringLiteral("kept"));
    }
    QVERIFY(store.save(fromBits(QStringLiteral("100000"))));

    QSettings ini(store.filePath(), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Window/Geometry")).toString(), QStringLiteral("10,20"));
    QCOMPARE(ini.value(QStringLiteral("T3/Note")).toString(), QStringLiteral("kept"));
    QCOMPARE(toBits(store.load()), QStringLiteral("100000"));
}

void TestSettingsStore::failedWriteKeepsTheOldFile()
{
    const SettingsStore store(m_appLocation, key);
    QVERIFY(store.save(fromBits(QStringLiteral("110000"))));
    const QByteArray before = readAll(store.filePath());

    // On Linux the immutable attribute stops writing and also replacing by rename, even for root.
    // Taking away write permission would not do: a rename needs rights on the folder only, and
    // root is not bound by the mode.
    ImmutableFile lock(store.filePath());
    if (!lock.isSet())
        QSKIP("the file system of the sandbox has no immutable attribute");
    int effects = 0;
    QString error;
    QVERIFY(!store.save(
        fromBits(QStringLiteral("001111")),
        [&](SettingsStore::Setting, bool) {
            ++effects;
            return true;
        },
        &error));
    // The callback accepts everything, so each key is called once: P3 to P6 on, then P1 and P2
    // off. The failed write must not hold these back.
    QCOMPARE(effects, 6);
    QVERIFY(error.contains(QStringLiteral("app.ini")));
    // The values of the last good save are still on disk for the next start.
    QCOMPARE(readAll(store.filePath()), before);
}

void TestSettingsStore::namedPipeInPlaceOfTheFile_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("named pipe") << false;
    QTest::newRow("link to a named pipe") << true;
}

// Anyone who may write in the application folder can put a pipe there; with no writer, an
// open that waits for one would hang the start and every save.
void TestSettingsStore::namedPipeInPlaceOfTheFile()
{
    QFETCH(bool, throughLink);
    const SettingsStore store(m_appLocation, key);
    // Neither mkfifo() nor QFile::link() creates parent folders, and no save has run in this
    // sandbox yet.
    QVERIFY(QDir().mkpath(QFileInfo(store.filePath()).absolutePath()));
    // In the link row the pipe lies in the sandbox root, and only a link to it stands at
    // filePath().
    const QString pipe = throughLink ? m_sandbox->root() + QStringLiteral("/pipe") : store.filePath();
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    if (throughLink)
        QVERIFY(QFile::link(pipe, store.filePath()));

    QString bits;
    QVERIFY2(TestFiles::returnsWithoutBlocking([&] { bits = toBits(store.load()); }, {pipe}), "loading blocked");
    QCOMPARE(bits, QStringLiteral("000000"));

    int effects = 0;
    // Starts as the wrong answer, so the check for false below passes only if save() really
    // returned it.
    bool saved = true;
    QString error;
    QVERIFY2(TestFiles::returnsWithoutBlocking(
                 [&] {
                     saved = store.save(
                         fromBits(QStringLiteral("100001")),
                         [&](SettingsStore::Setting, bool) {
                             ++effects;
                             return true;
                         },
                         &error);
                 },
                 {pipe}),
             "saving blocked");
    QVERIFY(!saved);
    // The values still take effect for the session, as with any file that cannot be written.
    QCOMPARE(effects, 6);
    QVERIFY2(error.contains(QStringLiteral("app.ini")) && error.contains(QStringLiteral("not a regular file")),
             qPrintable(error));
    // A save that wrote a new file and renamed it over filePath() would have replaced the link, or
    // in the first row the pipe, with a regular file.
    QCOMPARE(QFileInfo(store.filePath()).isSymLink(), throughLink);
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(pipe).constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
