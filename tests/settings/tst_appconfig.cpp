// The installation's configuration values: the build's defaults, and the brevald.conf files
// overriding them without a rebuild: the one beside the installed programs, the
// installation's in /etc/brevald, the user's own in the application folder.
#include "settings/appconfig.h"
#include "buildconfig.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QtTest>

// Qt Test pairs each test with the function of the same name ending in _data and runs it once per
// row. Renaming one of the two without the other separates the test from its rows.
class TestAppConfig : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAreTheBuildOptions();
    void overrides_data();
    void overrides();
    void updatePublicKey_data();
    void updatePublicKey();
    void layers_data();
    void layers();
    void seededCopyStopsShadowing_data();
    void seededCopyStopsShadowing();
    void relativeBundleBesideItsFile();
};

namespace {

// A configuration file that sets the update address and nothing else. The address already ends in
// "/", so it comes back from loading unchanged.
QByteArray server(const char *host)
{
    return "[Config]\nUpdateServer=https://" + QByteArray(host) + "/\n";
}

// The folders of one installation in a sandbox: beside the programs, /etc/brevald and the
// user's application folder, each given its brevald.conf when the content is not empty.
struct Layers
{
    // An empty argument stands for a folder without a brevald.conf, not for an empty file.
    explicit Layers(const QByteArray &installed, const QByteArray &system, const QByteArray &user)
    {
        place(QStringLiteral("usr/lib/brevald"), installed);
        place(QStringLiteral("etc/brevald"), system);
        // appDir() is an absolute path, while place() puts the sandbox root in front of what it
        // gets, so the path is made relative first.
        place(QDir(sandbox.root()).relativeFilePath(sandbox.appDir()), user);
    }
    void place(const QString &folder, const QByteArray &content)
    {
        // The folder is made even when no file goes into it, so the rows differ only in the files
        // present.
        QDir().mkpath(sandbox.root() + QLatin1Char('/') + folder);
        if (!content.isEmpty())
            sandbox.writeFile(folder + QStringLiteral("/brevald.conf"), content);
    }
    QString installedFolder() const { return sandbox.root() + QStringLiteral("/usr/lib/brevald"); }
    QString userFile() const { return sandbox.appDir() + QStringLiteral("/brevald.conf"); }
    // The folder in /etc has no argument here; loading has to find it under the sandbox root. Each
    // call reads the files again and may also trim or remove the user's file, although this method
    // is const.
    AppConfig load() const { return AppConfig::load(sandbox.appDir() + QLatin1Char('/'), installedFolder()); }

    // Initialised before the constructor's body runs, which is why place() can already use it
    // there.
    Sandbox sandbox {QString(), false};
};

} // namespace

void TestAppConfig::defaultsAreTheBuildOptions()
{
    const AppConfig config = AppConfig::defaults();
    QCOMPARE(config.databasePassword, QStringLiteral(BREVALD_DEFAULT_DB_PASSWORD));
    const QString key = QStringLiteral(BREVALD_DEFAULT_CIPHER_KEY);
    // The build option is text in either notation: "0x1F" loses its first two characters and is
    // read in base 16 as 31, while "31" is read as decimal.
    const bool hex = key.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    QCOMPARE(config.cipherKey, hex ? key.mid(2).toULongLong(nullptr, 16) : key.toULongLong());
    // The start and the end are checked apart, because the build option may be written with or
    // without the final "/" that the configuration guarantees.
    QVERIFY(config.updateServer.startsWith(QStringLiteral(BREVALD_DEFAULT_UPDATE_URL)));
    QVERIFY(config.updateServer.endsWith(QLatin1Char('/')));
    QVERIFY(config.caCertificates.isEmpty());
    QCOMPARE(config.updatePublicKey, QStringLiteral(BREVALD_DEFAULT_UPDATE_PUBLIC_KEY));
}

void TestAppConfig::overrides_data()
{
    // Expected values come from the defaults and are not spelled out, so the table holds whatever
    // options the build was given.
    const AppConfig d = AppConfig::defaults();
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QString>("password");
    QTest::addColumn<quint64>("key");
    QTest::addColumn<QString>("server");

    QTest::newRow("no file") << QByteArray() << d.databasePassword << d.cipherKey << d.updateServer;
    // The address is written without a final "/" and is expected back with one.
    QTest::newRow("all three") << QByteArray(
        "[Config]\nDatabasePassword=Zz8Wh3Hq1Yb0Si2U\nCipherKey=0x0123456789ABCDEF\n"
        "UpdateServer=https://mirror.example/brevald\n")
                               << QStringLiteral("Zz8Wh3Hq1Yb0Si2U") << Q_UINT64_C(0x0123456789ABCDEF)
                               << QStringLiteral("https://mirror.example/brevald/");
    // 2 to the power of 64, less 1: the largest key there is. Reading it as a signed number would
    // fail.
    QTest::newRow("decimal key") << QByteArray("[Config]\nCipherKey=18446744073709551615\n") << d.databasePassword
                                 << Q_UINT64_C(18446744073709551615) << d.updateServer;
    QTest::newRow("only the server") << QByteArray("[Config]\nUpdateServer=https://u.example/\n") << d.databasePassword
                                     << d.cipherKey << QStringLiteral("https://u.example/");
    // A typo must not become an empty password, a zero key or an empty address.
    QTest::newRow("malformed values keep the defaults")
        << QByteArray("[Config]\nDatabasePassword=\"x' OR 1=1 --\"\nCipherKey=0xZZ\nUpdateServer=\n")
        << d.databasePassword << d.cipherKey << d.updateServer;
    // The value does not fit in 64 bits. It must be refused as a whole, not cut down to its lower
    // bits.
    QTest::newRow("key too large") << QByteArray("[Config]\nCipherKey=0x1FFFFFFFFFFFFFFFF\n") << d.databasePassword
                                   << d.cipherKey << d.updateServer;
    QTest::newRow("empty password") << QByteArray("[Config]\nDatabasePassword=\n") << d.databasePassword << d.cipherKey
                                    << d.updateServer;
    // The password itself is well formed, so the group is the only reason to ignore it.
    QTest::newRow("other group") << QByteArray("[General]\nDatabasePassword=Other123\n") << d.databasePassword
                                 << d.cipherKey << d.updateServer;
}

void TestAppConfig::overrides()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, password);
    QFETCH(quint64, key);
    QFETCH(QString, server);

    // A new sandbox for each row, so that no file of an earlier row is read.
    Sandbox sandbox(QString(), false);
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

    // 32 bytes become 44 characters of Base64, the last of them a single "=".
    const QByteArray key = QByteArray(32, '\x5a').toBase64();
    QTest::newRow("Base64 of 32 bytes") << key << true;
    QTest::newRow("blanks around it") << "  " + key + "\t" << true;
    QTest::newRow("empty") << QByteArray() << false;
    // 31 and 33 bytes also encode to 44 characters, with two and with no "=", so the length of the
    // text cannot tell them from a key; the decoded length must be checked.
    QTest::newRow("31 bytes") << QByteArray(31, '\x5a').toBase64() << false;
    QTest::newRow("33 bytes") << QByteArray(33, '\x5a').toBase64() << false;
    QTest::newRow("not Base64") << QByteArray("not a key at all, but 44 characters long!!!") << false;
    QTest::newRow("without its padding") << key.left(43) << false;
    // The same bytes spelled another way (a low bit set in the padding) would be a typo.
    QByteArray odd = key;
    // Character 42 is the last before the "=" and carries 4 bits of data and 2 unused ones. Here
    // it is "o" (101000) and becomes "p" (101001); a lenient decoder would return the same 32
    // bytes, so only comparing the spelling shows the difference.
    odd[42] = char(odd.at(42) + 1);
    QTest::newRow("non-canonical spelling") << odd << false;
    // 64 hexadecimal digits are all valid Base64 characters too, but decode to 48 bytes.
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
    // An accepted key comes back without the blanks around it; a refused one leaves the build's
    // key in force.
    QCOMPARE(config.updatePublicKey,
             taken ? QString::fromLatin1(value.trimmed()) : AppConfig::defaults().updatePublicKey);
    // No usable key may remain only when the file's value was refused and the build has none
    // either. A build key that does not decode would fail here as well.
    QCOMPARE(AppConfig::decodePublicKey(config.updatePublicKey).isEmpty(),
             !taken && AppConfig::defaults().updatePublicKey.isEmpty());
}

void TestAppConfig::layers_data()
{
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("server");

    const QString d = AppConfig::defaults().updateServer;
    QTest::newRow("none: the build's") << QByteArray() << QByteArray() << QByteArray() << d;
    QTest::newRow("beside the programs") << server("old.example") << QByteArray() << QByteArray()
                                         << QStringLiteral("https://old.example/");
    // The rows climb from the weakest layer to the strongest: the build, the programs' folder,
    // /etc, the user.
    QTest::newRow("/etc over the programs' folder")
        << server("old.example") << server("etc.example") << QByteArray() << QStringLiteral("https://etc.example/");
    QTest::newRow("the user's key over /etc")
        << QByteArray() << server("etc.example") << server("mine.example") << QStringLiteral("https://mine.example/");
    // The shipped file: every key commented out.
    QTest::newRow("/etc as shipped") << server("old.example")
                                     << QByteArray("[Config]\n; UpdateServer=https://updates.example/\n")
                                     << QByteArray() << QStringLiteral("https://old.example/");
    // Layers are merged key by key: a user file that sets only CipherKey does not hide the address
    // from /etc.
    QTest::newRow("the user's other key leaves /etc's")
        << QByteArray() << server("etc.example") << QByteArray("[Config]\nCipherKey=7\n")
        << QStringLiteral("https://etc.example/");
    // A key with an empty value counts as not set, so the layer below still shows.
    QTest::newRow("an empty user value leaves /etc's")
        << QByteArray() << server("etc.example") << QByteArray("[Config]\nUpdateServer=\n")
        << QStringLiteral("https://etc.example/");
}

void TestAppConfig::layers()
{
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, user);
    QFETCH(QString, server);
    const Layers layers(installed, system, user);
    QCOMPARE(layers.load().updateServer, server);
}

void TestAppConfig::seededCopyStopsShadowing_data()
{
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("userAfter"); // "<missing>": the file is gone

    // Two keys, so that a row can change one and leave the other as a plain copy.
    const QByteArray old = "[Config]\nUpdateServer=https://old.example/\nCaCertificates=/etc/ssl/old.pem\n";
    // Every key equals the installed one, so the user's file is removed and the address from /etc,
    // hidden by the copy until then, takes effect.
    QTest::newRow("a whole copy goes") << old << old << QStringLiteral("https://etc.example/")
                                       << QByteArray("<missing>");
    // CaCertificates still equals the installed value and is dropped; the changed UpdateServer is
    // kept and still wins over /etc.
    QTest::newRow("what the user changed stays")
        << old << QByteArray("[Config]\nUpdateServer=https://mine.example/\nCaCertificates=/etc/ssl/old.pem\n")
        << QStringLiteral("https://mine.example/") << QByteArray("[Config]\nUpdateServer=https://mine.example/\n");
    // Without a file beside the programs nothing can be recognised as a copy, so the user's file
    // stays byte for byte.
    QTest::newRow("nothing to compare with")
        << QByteArray() << server("mine.example") << QStringLiteral("https://mine.example/") << server("mine.example");
}

// A user folder that an earlier version filled holds a copy of the file beside the programs:
// a later change of the installation must reach that user all the same.
void TestAppConfig::seededCopyStopsShadowing()
{
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, user);
    QFETCH(QString, server);
    QFETCH(QByteArray, userAfter);
    // The local variable fetched above hides the helper function, hence the "::". /etc names its
    // own address in every row, so it shows whether the user's copy still shadows it.
    const Layers layers(installed, ::server("etc.example"), user);
    // This first load is what cleans up the user's file, so it has to come before the look at the
    // file's content.
    QCOMPARE(layers.load().updateServer, server);
    QCOMPARE(TestFiles::contentOf(layers.userFile()), userAfter);
    // Read again, the same values.
    QCOMPARE(layers.load().updateServer, server);
}

// A certificate bundle named without a folder lies beside the file that names it.
void TestAppConfig::relativeBundleBesideItsFile()
{
    // The same rule is checked for two layers: the bundle is sought in the folder of whichever
    // file names it, not in the working directory or always in the user's folder.
    const Layers layers(QByteArray(), QByteArray("[Config]\nCaCertificates=updates-ca.pem\n"), QByteArray());
    QCOMPARE(layers.load().caCertificates, layers.sandbox.root() + QStringLiteral("/etc/brevald/updates-ca.pem"));
    const Layers own(QByteArray(), QByteArray(), QByteArray("[Config]\nCaCertificates=mine.pem\n"));
    QCOMPARE(own.load().caCertificates, own.sandbox.appDir() + QStringLiteral("/mine.pem"));
}

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_appconfig.moc"
