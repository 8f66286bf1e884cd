#include "sandbox.h"
#include "testfiles.h"

#include "platform/handoff.h"
#include "platform/inifile.h"
#include "platform/registry.h"
#include "settings/appconfig.h"
#include "settings/settingscipher.h"
#include "settings/settingsstore.h"
#include "update/versionfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QSettings::SettingsMap readWithQt(const QString &file)
{
    QSettings::SettingsMap map;
    QSettings ini(file, QSettings::IniFormat);
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys)
        map.insert(key, ini.value(key));
    return map;
}

QSettings::SettingsMap readWithOurs(const QString &file)
{
    QSettings::SettingsMap map;
    QSettings ini(file, Platform::iniFormat());
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys)
        map.insert(key, ini.value(key));
    return map;
}

using TestFiles::writeAll;

// Text with the characters the format has to escape: separators, quotes, escapes, blanks at
// the ends, control characters, Latin-1, other planes, a leading "@".
QString randomText(QRandomGenerator &random)
{
    static const QString alphabet = QStringLiteral("ab Z09;,=\"\\\t\n\r@%/[]\x01\x7f") + QChar(0xe9) + QChar(0x20ac)
        + QChar(0xd83d) + QChar(0xde00);
    QString text;
    const int length = int(random.bounded(12));
    for (int i = 0; i < length; ++i)
        text += alphabet.at(int(random.bounded(alphabet.size())));
    return text;
}

QString randomKey(QRandomGenerator &random)
{
    static const QString alphabet = QStringLiteral("abcXYZ019_-. %") + QChar(0xe9) + QChar(0x4e2d);
    QString key;
    const int length = 1 + int(random.bounded(6));
    for (int i = 0; i < length; ++i)
        key += alphabet.at(int(random.bounded(alphabet.size())));
    return key;
}

// A value of a few bytes that Qt's own reader turns into a request for gigabytes: a
// serialised string list that claims 2^31 - 1 entries.
const QByteArray kHostileValue = QByteArrayLiteral("@Variant(\\0\\0\\0\\xb\\x7f\\xff\\xff\\xff)");

} // namespace

class FaultIni : public QObject
{
    Q_OBJECT

private slots:
    void readsLikeQt_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("plain") << QByteArray("[T1]\nVersion=12\n");
        QTest::newRow("crlf and blanks") << QByteArray("\xef\xbb\xbf  [T3]  \r\n P1 = AwJ3 \r\nP2=\r\n");
        QTest::newRow("quoted") << QByteArray("[a]\nk=\"  x, y; z \"\nl=\"a\"b  \n");
        QTest::newRow("escapes") << QByteArray("[a]\nk=\\a\\b\\f\\n\\r\\t\\v\\\"\\?\\'\\\\\\x41\\101\\0\\;x\n");
        QTest::newRow("hex at end") << QByteArray("[a]\nk=x  \\x20\nl=y\\\nm=z\\x");
        QTest::newRow("comments") << QByteArray("; first\n[a]\nk=v ; trailing\n;k2=w\nl=\"v;w\"\n");
        QTest::newRow("lists") << QByteArray(
            "[a]\nk=a, b ,c\nl=\"x\" , \"\"\nm=@@one, two\nn=@Invalid(), @ByteArray(q)\n");
        QTest::newRow("typed") << QByteArray("[a]\nb=@ByteArray(\\x1\\0)\ns=@String(x\\0y)\ni=@Invalid()\nd=@@t\n");
        QTest::newRow("keys") << QByteArray(
            "[%General]\nx=1\n[General]\ny=2\n[s%20t%U00E9]\na\\b=3\nc%2Fd=4\n%=5\n%4=6\n");
        QTest::newRow("latin-1 bytes") << QByteArray("[a]\nk=\xe9t\xe9\n");
        QTest::newRow("quoted line break") << QByteArray("[a]\nk=\"one\ntwo\"\nl=a\\\nb\n");
        QTest::newRow("damaged") << QByteArray("[unclosed\nk=1\nno equals\n=empty key\n[b]\nk=2\n");
    }

    // Files as the program, its users and earlier versions wrote them read exactly as Qt
    // reads them.
    void readsLikeQt()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f.ini"));
        writeAll(file, content);
        QCOMPARE(readWithOurs(file), readWithQt(file));
    }

    // Whatever the one writes, the other reads back unchanged: text values, lists of text,
    // byte arrays and numbers under keys of any spelling.
    void writesLikeQt()
    {
        QRandomGenerator random(20261222);
        QTemporaryDir dir;
        for (int round = 0; round < 300; ++round) {
            QSettings::SettingsMap map;
            const int keys = 1 + int(random.bounded(6));
            for (int k = 0; k < keys; ++k) {
                QString key = randomKey(random);
                if (random.bounded(3) != 0)
                    key = randomKey(random) + QLatin1Char('/') + key;
                switch (random.bounded(4)) {
                case 0:
                    map.insert(key, QStringList {randomText(random), randomText(random)});
                    break;
                case 1:
                    map.insert(key, randomText(random).toUtf8());
                    break;
                case 2:
                    map.insert(key, QString::number(random.bounded(100000)));
                    break;
                default:
                    map.insert(key, randomText(random));
                    break;
                }
            }
            const QString ours = dir.filePath(QStringLiteral("ours.ini"));
            QFile::remove(ours);
            {
                QSettings ini(ours, Platform::iniFormat());
                for (auto it = map.cbegin(); it != map.cend(); ++it)
                    ini.setValue(it.key(), it.value());
            }
            const QString theirs = dir.filePath(QStringLiteral("theirs.ini"));
            QFile::remove(theirs);
            {
                QSettings ini(theirs, QSettings::IniFormat);
                for (auto it = map.cbegin(); it != map.cend(); ++it)
                    ini.setValue(it.key(), it.value());
            }
            const QSettings::SettingsMap byQt = readWithQt(ours);
            const QSettings::SettingsMap byUs = readWithOurs(theirs);
            if (byQt != map || byUs != map) {
                QFile f(ours);
                f.open(QIODevice::ReadOnly);
                qWarning().noquote() << "written by us:\n" << f.readAll();
            }
            QCOMPARE(byQt, map);
            QCOMPARE(byUs, map);
        }
    }

    void hostileValuesStayText_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("variant") << kHostileValue;
        QTest::newRow("variant spelt with escapes")
            << QByteArrayLiteral("\\x40Variant(\\0\\0\\0\\xb\\x7f\\xff\\xff\\xff)");
        QTest::newRow("variant in a list") << (QByteArrayLiteral("a, ") + kHostileValue);
        QTest::newRow("date") << QByteArrayLiteral("@DateTime(\\0\\0\\0\\x10\\xff\\xff\\xff\\xff)");
        QTest::newRow("geometry") << QByteArrayLiteral("@Rect(1 2 3 4)");
    }

    // Every INI file of the program is read through these: a value made to crash the
    // decoder behind Qt's own reader is just text here.
    void hostileValuesStayText()
    {
        QFETCH(QByteArray, value);
        QSettings::SettingsMap map;
        QVERIFY(Platform::readIniData("[T1]\nVersion=" + value + "\nOther=1\n", map));
        QCOMPARE(map.value(QStringLiteral("T1/Other")), QVariant(QStringLiteral("1")));
        const QVariant version = map.value(QStringLiteral("T1/Version"));
        const QVariantList items
            = version.userType() == QMetaType::QVariantList ? version.toList() : QVariantList {version};
        for (const QVariant &item : items)
            QVERIFY2(item.userType() == QMetaType::QString || item.userType() == QMetaType::QStringList,
                     item.typeName());
    }

    // The readers of the program, each given a file that carries such a value beside its own:
    // none of them goes down, and what they read is text.
    void programReadersSurviveHostileFiles()
    {
        Sandbox sandbox;
        const QString app = sandbox.appDir();
        const quint64 key = AppConfig::defaults().cipherKey;
        SettingsCipher cipher(key);
        const QByteArray on = cipher.encryptToString(QStringLiteral("1")).toLatin1();

        writeAll(app + QStringLiteral("/version.ini"), "[T1]\nVersion=" + kHostileValue + "\n");
        QVERIFY(VersionFile::read(app).startsWith(QLatin1String("@Variant(")));
        QVERIFY(VersionFile::write(app, QStringLiteral("7")));
        QCOMPARE(VersionFile::read(app), QStringLiteral("7"));

        writeAll(app + QStringLiteral("/config/app.ini"),
                 "[T3]\nP1=" + on + "\nP2=" + kHostileValue + "\n[X]\nk=" + kHostileValue + "\n");
        const SettingsStore store(app, key);
        const ProtectionSettings loaded = store.load();
        QVERIFY(loaded.realTime);
        QVERIFY(!loaded.usb);
        QVERIFY(store.save(loaded));
        QVERIFY(store.load().realTime);

        writeAll(app + QStringLiteral("/brevald.conf"),
                 "[Config]\nDatabasePassword=" + kHostileValue + "\nCipherKey=" + kHostileValue + "\n");
        const AppConfig config = AppConfig::load(app);
        QCOMPARE(config.databasePassword, AppConfig::defaults().databasePassword);
        QCOMPARE(config.cipherKey, AppConfig::defaults().cipherKey);

        // Any program of the user can write the user's registry, the hand-off key included.
        writeAll(Platform::registryKeyFile(HandOff::storeKey()), "[General]\nargv1=-s\nargv2=" + kHostileValue + "\n");
        const HandOff::Request request = HandOff::readStored();
        QCOMPARE(int(request.action), int(HandOff::Action::JudgeFile));
        Platform::RegistryKey handOff(HandOff::storeKey());
        QVERIFY(handOff.setValue(QStringLiteral("argv1"), QStringLiteral("-h")));
        QCOMPARE(int(HandOff::readStored().action), int(HandOff::Action::Hide));
    }

    // A stored value is deciphered before it is decompressed; the length field of the
    // compressed form is the writer's word only. Deflate cannot expand data by more than
    // about 1032 times, so a field claiming more is damage, and it must not make the reader
    // reserve that much memory.
    void storedValueWithImpossibleLengthIsRefused_data()
    {
        QTest::addColumn<quint32>("declared");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as written") << quint32(5) << true;
        QTest::newRow("2 GiB") << quint32(0x7fffff00) << false;
        QTest::newRow("1 GiB") << quint32(0x40000000) << false;
        QTest::newRow("beyond deflate") << quint32(20000) << false;
    }

    void storedValueWithImpossibleLengthIsRefused()
    {
        QFETCH(quint32, declared);
        QFETCH(bool, accepted);
        const quint64 key = Q_UINT64_C(0x0123456789ABCDEF);
        // random byte, then qCompress("hello") with its length field replaced
        QByteArray body(1, '\0');
        QByteArray compressed = qCompress(QByteArrayLiteral("hello"), 9);
        compressed[0] = char(declared >> 24);
        compressed[1] = char(declared >> 16);
        compressed[2] = char(declared >> 8);
        compressed[3] = char(declared);
        QCOMPARE(compressed.size(), 17);
        body += compressed;
        QByteArray stored;
        stored += char(3);
        stored += char(SettingsCipher::CryptoFlagCompression);
        char feedback = 0;
        for (int pos = 0; pos < body.size(); ++pos) {
            stored += char(body.at(pos) ^ char(key >> (8 * (pos % 8))) ^ feedback);
            feedback = stored.at(stored.size() - 1);
        }
        SettingsCipher cipher(key);
        const QByteArray plain = cipher.decryptToByteArray(stored);
        if (accepted) {
            QCOMPARE(plain, QByteArrayLiteral("hello"));
            QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoError);
        } else {
            QVERIFY(plain.isEmpty());
            QCOMPARE(cipher.lastError(), SettingsCipher::ErrorIntegrityFailed);
        }
    }

    // The bound leaves every value the cipher itself writes alone, the most compressible
    // ones included.
    void compressibleValuesStillRoundTrip()
    {
        SettingsCipher cipher(Q_UINT64_C(0x0123456789ABCDEF));
        cipher.setCompressionMode(SettingsCipher::CompressionAlways);
        for (const int size : {0, 1, 1000, 1 << 20, 8 << 20}) {
            const QByteArray plain(size, '\0');
            QCOMPARE(cipher.decryptToByteArray(cipher.encryptToByteArray(plain)), plain);
        }
    }
};

QTEST_GUILESS_MAIN(FaultIni)
#include "tst_fault_ini.moc"
