// The installation's configuration values: the build's defaults, and brevald.conf in the
// application folder overriding them without a rebuild.
#include "settings/appconfig.h"
#include "buildconfig.h"
#include "sandbox.h"

#include <QDir>
#include <QtTest>

// Compares what AppConfig::defaults() and AppConfig::load() return with the build's macros and
// with small brevald.conf files written into a sandbox. Qt Test calls a "_data" slot first, then
// runs the slot of the same name once per row, so column names and types must match the QFETCH
// lines. Settings that are absent or refused are expected to equal defaults(), which keeps the
// tables valid under other build options. The table-driven tests build a new Sandbox per row and
// the class holds no state.
class TestAppConfig : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAreTheBuildOptions();
    void overrides_data();
    void overrides();
    void updatePublicKey_data();
    void updatePublicKey();
};

void TestAppConfig::defaultsAreTheBuildOptions()
{
    const AppConfig config = AppConfig::defaults();
    QCOMPARE(config.databasePassword, QStringLiteral(BREVALD_DEFAULT_DB_PASSWORD));
    const QString key = QStringLiteral(BREVALD_DEFAULT_CIPHER_KEY);
    // The build option may spell the key either way: "0x1F" loses its first two characters and is
    // read in base 16 as 31, while "31" is read in base 10.
    const bool hex = key.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    QCOMPARE(config.cipherKey, hex ? key.mid(2).toULongLong(nullptr, 16) : key.toULongLong());
    // Start and end are checked apart because the loaded address may carry a final "/" that the
    // build option lacks, where plain equality would fail.
    QVERIFY(config.updateServer.startsWith(QStringLiteral(BREVALD_DEFAULT_UPDATE_URL)));
    QVERIFY(config.updateServer.endsWith(QLatin1Char('/')));
    QVERIFY(config.caCertificates.isEmpty());
    QCOMPARE(config.updatePublicKey, QStringLiteral(BREVALD_DEFAULT_UPDATE_PUBLIC_KEY));
}

void TestAppConfig::overrides_data()
{
    const AppConfig d = AppConfig::defaults();
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QString>("password");
    QTest::addColumn<quint64>("key");
    QTest::addColumn<QString>("server");

    QTest::newRow("no file") << QByteArray() << d.databasePassword << d.cipherKey << d.updateServer;
    // The address is written without a final "/" and expected with one.
    QTest::newRow("all three") << QByteArray(
        "[Config]\nDatabasePassword=Zz8Wh3Hq1Yb0Si2U\nCipherKey=0x0123456789ABCDEF\n"
        "UpdateServer=https://mirror.example/brevald\n")
                               << QStringLiteral("Zz8Wh3Hq1Yb0Si2U") << Q_UINT64_C(0x0123456789ABCDEF)
                               << QStringLiteral("https://mirror.example/brevald/");
    // This is 2^64 - 1, the largest quint64, so a key squeezed through a signed type would fail
    // here.
    QTest::newRow("decimal key") << QByteArray("[Config]\nCipherKey=18446744073709551615\n") << d.databasePassword
                                 << Q_UINT64_C(18446744073709551615) << d.updateServer;
    // An address that already ends in "/" must not get a second one.
    QTest::newRow("only the server") << QByteArray("[Config]\nUpdateServer=https://u.example/\n") << d.databasePassword
                                     << d.cipherKey << QStringLiteral("https://u.example/");
    // A typo must not become an empty password, a zero key or an empty address.
    QTest::newRow("malformed values keep the defaults")
        << QByteArray("[Config]\nDatabasePassword=\"x' OR 1=1 --\"\nCipherKey=0xZZ\nUpdateServer=\n")
        << d.databasePassword << d.cipherKey << d.updateServer;
    // The number needs more than 64 bits and must be refused as a whole, not cut down to its low
    // 64.
    QTest::newRow("key too large") << QByteArray("[Config]\nCipherKey=0x1FFFFFFFFFFFFFFFF\n") << d.databasePassword
                                   << d.cipherKey << d.updateServer;
    QTest::newRow("empty password") << QByteArray("[Config]\nDatabasePassword=\n") << d.databasePassword << d.cipherKey
                                    << d.updateServer;
    QTest::newRow("other group") << QByteArray("[General]\nDatabasePassword=Other123\n") << d.databasePassword
                                 << d.cipherKey << d.updateServer;
}

void TestAppConfig::overrides()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, password);
    QFETCH(quint64, key);
    QFETCH(QString, server);

    Sandbox sandbox(QString(), false);
    // The "no file" row writes nothing, so load() meets a folder without this test's brevald.conf.
    if (!file.isEmpty())
        sandbox.writeFile(QDir(sandbox.root()).relativeFilePath(sandbox.appDir()) + QStringLiteral("/brevald.conf"),
                          file);
    // The application folder is spelled with its trailing "/", as the window has it.
    const AppConfig config = AppConfig::load(sandbox.appDir() + QLatin1Char('/'));
    QCOMPARE(config.databasePassword, password);
    QCOMPARE(config.cipherKey, key);
    QCOMPARE(config.updateServer, server);
}

void TestAppConfig::updatePublicKey_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("taken");

    // 32 bytes encode to 44 characters, the last a padding "=". 31 and 33 bytes also give 44, so
    // those rows can't be told apart by text length, only by decoding.
    const QByteArray key = QByteArray(32, '\x5a').toBase64();
    QTest::newRow("Base64 of 32 bytes") << key << true;
    QTest::newRow("blanks around it") << "  " + key + "\t" << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("31 bytes") << QByteArray(31, '\x5a').toBase64() << false;
    QTest::newRow("33 bytes") << QByteArray(33, '\x5a').toBase64() << false;
    QTest::newRow("not Base64") << QByteArray("not a key at all, but 44 characters long!!!") << false;
    QTest::newRow("without its padding") << key.left(43) << false;
    // The same bytes spelled another way (a low bit set in the padding) would be a typo.
    QByteArray odd = key;
    // Index 42 is the last character before the "=". It carries four bits of data and two unused
    // ones: "o" (101000) becomes "p" (101001), which a lenient decoder turns into the same 32
    // bytes.
    odd[42] = char(odd.at(42) + 1);
    QTest::newRow("non-canonical spelling") << odd << false;
    // The 64 hexadecimal digits are all valid Base64 characters too, but decode to 48 bytes.
    QTest::newRow("hexadecimal instead") << QByteArray(32, '\x5a').toHex() << false;
}

void TestAppConfig::updatePublicKey()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, taken);
    Sandbox sandbox(QString(), false);
    sandbox.writeFile(QDir(sandbox.root()).relativeFilePath(sandbox.appDir()) + QStringLiteral("/brevald.conf"),
                      "[Config]\nUpdatePublicKey=" + value + "\n");
    const AppConfig config = AppConfig::load(sandbox.appDir() + QLatin1Char('/'));
    // An accepted key is kept as its Base64 text, without the blanks around it.
    QCOMPARE(config.updatePublicKey,
             taken ? QString::fromLatin1(value.trimmed()) : AppConfig::defaults().updatePublicKey);
    // The result may decode to nothing only when the value was refused and the build has no
    // default key; a default that is set must itself decode.
    QCOMPARE(AppConfig::decodePublicKey(config.updatePublicKey).isEmpty(),
             !taken && AppConfig::defaults().updatePublicKey.isEmpty());
}

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_appconfig.moc"
