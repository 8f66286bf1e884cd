// "Delete" and "Delete All" after the scan, when the paths of the threat rows no longer
// lead where they did: the file swapped for a link or for another file, a folder of the path
// swapped for a link. Nothing outside the threats that were found is ever deleted.
#include "mainwindow.h"
#include "windowaccess.h"
#include "ui_mainwindow.h"

#include "dialogs.h"
#include "sandbox.h"
#include "testfiles.h"
#include "writefailure.h"

#include "history/quarantine.h"
#include "scan/signaturedatabase.h"
#include "settings/appconfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>
#include <fcntl.h>
#include <sys/stat.h>

using Access = MainWindowTestAccess;

namespace {

const QByteArray kEvil = QByteArrayLiteral("EVIL-CONTENT-FOR-DELETION");

using TestFiles::existsNative;
using TestFiles::writeFile;
using TestFiles::writeNative;

bool makeDatabase(const Sandbox &sandbox)
{
    SignatureDatabase db(sandbox.appDir() + QStringLiteral("/config/signature.db"),
                         AppConfig::defaults().databasePassword, QStringLiteral("fixture"));
    QFile::remove(sandbox.appDir() + QStringLiteral("/config/signature.db"));
    const bool ok = db.open(true) && db.createTable() && db.insert(QStringLiteral("Test.Evil"), TestFiles::md5(kEvil));
    db.close();
    return ok;
}

} // namespace

class FaultDelete : public QObject
{
    Q_OBJECT

private slots:
    void swappedPathsDeleteNothingElse_data()
    {
        QTest::addColumn<QString>("swap");
        QTest::addColumn<QString>("button");
        for (const char *button : {"pushButton_4", "pushButton_3"}) {
            for (const char *swap : {"nothing", "file for a link", "file for another file", "folder for a link",
                                     "folder for a link to a folder holding a threat"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                    QLatin1String(swap),
                    QLatin1String(qstrcmp(button, "pushButton_4") == 0 ? "Delete" : "Delete All"))))
                    << QString::fromLatin1(swap) << QString::fromLatin1(button);
            }
        }
    }

    void swappedPathsDeleteNothingElse()
    {
        QFETCH(QString, swap);
        QFETCH(QString, button);
        Sandbox sandbox;
        QVERIFY(makeDatabase(sandbox));
        const QString scanned = sandbox.root() + QStringLiteral("/scanned");
        const QString threat = scanned + QStringLiteral("/sub/x.dll");
        const QString other = scanned + QStringLiteral("/y.dll");
        // Files outside the scanned tree that a redirected deletion would hit. The one in the
        // folder is a threat by content, under the same name: only where it lies protects it.
        const QString precious = sandbox.root() + QStringLiteral("/outside/precious.txt");
        const QString elsewhere = sandbox.root() + QStringLiteral("/outside/folder/x.dll");
        QVERIFY(writeFile(threat, kEvil));
        QVERIFY(writeFile(other, kEvil));
        QVERIFY(writeFile(precious, "the user's own file"));
        QVERIFY(writeFile(elsewhere, kEvil));

        MainWindow window;
        Access::scanFolder(window, scanned);
        QCOMPARE(Access::ui(window)->tableWidget->rowCount(), 2);

        bool threatGoes = true;
        if (swap == QLatin1String("file for a link")) {
            QVERIFY(QFile::remove(threat));
            QVERIFY(QFile::link(precious, threat));
            threatGoes = false;
        } else if (swap == QLatin1String("file for another file")) {
            QVERIFY(QFile::remove(threat));
            QVERIFY(writeFile(threat, "a clean file saved later under the same name"));
            threatGoes = false;
        } else if (swap == QLatin1String("folder for a link")) {
            QVERIFY(QDir().rename(scanned + QStringLiteral("/sub"), scanned + QStringLiteral("/sub-moved")));
            QVERIFY(QFile::link(QFileInfo(precious).absolutePath(), scanned + QStringLiteral("/sub")));
            threatGoes = false;
        } else if (swap == QLatin1String("folder for a link to a folder holding a threat")) {
            QVERIFY(QDir().rename(scanned + QStringLiteral("/sub"), scanned + QStringLiteral("/sub-moved")));
            QVERIFY(QFile::link(QFileInfo(elsewhere).absolutePath(), scanned + QStringLiteral("/sub")));
            threatGoes = false;
        }

        Dialogs::setRecording(true);
        Dialogs::takeMessages();
        const QByteArray slot = QByteArray("on_") + button.toLatin1() + QByteArray("_clicked");
        QVERIFY(QMetaObject::invokeMethod(&window, slot.constData()));
        Dialogs::setRecording(false);

        // A row whose path now holds a link stays, and the user is told; a clean file in its
        // place is no threat any more, and that row goes.
        const bool kept = swap != QLatin1String("nothing") && swap != QLatin1String("file for another file");
        QCOMPARE(Access::ui(window)->tableWidget->rowCount(), kept ? 1 : 0);
        QCOMPARE(Dialogs::takeMessages().size(), kept ? 1 : 0);
        QVERIFY2(QFile::exists(precious), "a file outside the threats was deleted");
        QVERIFY2(QFile::exists(elsewhere), "a threat outside the scanned tree was deleted through a link");
        QVERIFY2(!QFileInfo::exists(other), "an untouched threat was not deleted");
        if (!swap.startsWith(QLatin1String("folder")))
            QCOMPARE(QFileInfo(threat).exists() || QFileInfo(threat).isSymLink(), !threatGoes);
        else
            QVERIFY2(QFile::exists(scanned + QStringLiteral("/sub-moved/x.dll")),
                     "the moved threat is not where the row pointed");
    }

    // File names that the plain history line cannot carry: a scan records them, and the
    // deletion (in the same session, or after a restart read them back from the history
    // file) reaches exactly that file, never the one whose name the lossy form would give.
    void namesThePlainFormCannotHold_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("decoy");
        QTest::addColumn<bool>("restart");
        for (const bool restart : {false, true}) {
            const char *when = restart ? "after a restart" : "same session";
            QTest::addRow("not UTF-8, %s", when)
                << QByteArray("bad\xff.exe") << QByteArray("bad\xef\xbf\xbd.exe") << restart;
            QTest::addRow("line break, %s", when) << QByteArray("two\nlines.exe") << QByteArray("two") << restart;
            QTest::addRow("separator, %s", when) << QByteArray("a$@b.exe") << QByteArray("a") << restart;
        }
    }

    void namesThePlainFormCannotHold()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, decoy);
        QFETCH(bool, restart);
        Sandbox sandbox;
        QVERIFY(makeDatabase(sandbox));
        const QString scanned = sandbox.root() + QStringLiteral("/scanned");
        QVERIFY(QDir().mkpath(scanned));
        const QByteArray folder = QFile::encodeName(scanned) + '/';
        QVERIFY(writeNative(folder + name, kEvil));

        auto window = std::make_unique<MainWindow>();
        Access::scanFolder(*window, scanned);
        QCOMPARE(Access::ui(*window)->tableWidget->rowCount(), 1);
        if (restart) {
            Access::saveThreats(*window);
            window = std::make_unique<MainWindow>();
            QCOMPARE(Access::ui(*window)->tableWidget->rowCount(), 1);
        }
        // The user's own copy, kept out of the scans: a threat by content, never recorded.
        QVERIFY(writeNative(folder + decoy, kEvil));

        Dialogs::setRecording(true);
        Dialogs::takeMessages();
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_pushButton_3_clicked"));
        const QStringList told = Dialogs::takeMessages();
        Dialogs::setRecording(false);

        QVERIFY2(existsNative(folder + decoy), "a file no scan recorded was deleted");
        QVERIFY2(!existsNative(folder + name), "the recorded threat was not deleted");
        QCOMPARE(Access::ui(*window)->tableWidget->rowCount(), 0);
        QCOMPARE(told, QStringList());
    }

    // "Delete All" keeps what it removes: a restore puts back the same bytes, mode and
    // modification time at the same path.
    void deleteAllThenRestore()
    {
        Sandbox sandbox;
        QVERIFY(makeDatabase(sandbox));
        const QString scanned = sandbox.root() + QStringLiteral("/scanned");
        const QString threat = scanned + QStringLiteral("/tools/setup.exe");
        QVERIFY(writeFile(threat, kEvil));
        const QByteArray native = QFile::encodeName(threat);
        QCOMPARE(::chmod(native.constData(), 0750), 0);
        const struct timespec times[2] = {{1500000000, 0}, {1400000000, 987654321}};
        QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
        const QByteArray sha = QCryptographicHash::hash(kEvil, QCryptographicHash::Sha256);

        MainWindow window;
        Access::scanFolder(window, scanned);
        QCOMPARE(Access::ui(window)->tableWidget->rowCount(), 1);
        QVERIFY(QMetaObject::invokeMethod(&window, "on_pushButton_3_clicked"));
        QCOMPARE(Access::ui(window)->tableWidget->rowCount(), 0);
        QVERIFY(!QFileInfo::exists(threat));

        Quarantine::Store store(sandbox.appDir());
        const Quarantine::Listing listing = store.list();
        QCOMPARE(listing.items.size(), 1);
        QCOMPARE(listing.items.first().threat, QStringLiteral("Test.Evil"));
        QString error;
        QVERIFY2(store.restore(listing.items.first().id, QString(), nullptr, &error), qPrintable(error));
        QCOMPARE(QCryptographicHash::hash(TestFiles::readAll(threat), QCryptographicHash::Sha256), sha);
        struct stat st;
        QCOMPARE(::stat(native.constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0750);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1400000000));
        QCOMPARE(qint64(st.st_mtim.tv_nsec), qint64(987654321));
    }

    // A threat the quarantine cannot keep (the disk is full) stays where it is, with its
    // row, and the user is told why, as for any refused deletion.
    void fullDiskKeepsFileAndTells()
    {
        Sandbox sandbox;
        QVERIFY(makeDatabase(sandbox));
        const QString scanned = sandbox.root() + QStringLiteral("/scanned");
        const QString threat = scanned + QStringLiteral("/big.exe");
        const QByteArray content = kEvil + QByteArray(64 * 1024, 'x');
        QVERIFY(writeFile(threat, content));
        SignatureDatabase db(sandbox.appDir() + QStringLiteral("/config/signature.db"),
                             AppConfig::defaults().databasePassword, QStringLiteral("fixture2"));
        QVERIFY(db.open(false) && db.insert(QStringLiteral("Test.Big"), TestFiles::md5(content)));
        db.close();
        QVERIFY(Quarantine::Store(sandbox.appDir()).prepare()); // its key exists already

        MainWindow window;
        Access::scanFolder(window, scanned);
        QCOMPARE(Access::ui(window)->tableWidget->rowCount(), 1);
        Dialogs::setRecording(true);
        Dialogs::takeMessages();
        {
            FileSizeLimit full(16 * 1024);
            QVERIFY(full.isActive());
            QVERIFY(QMetaObject::invokeMethod(&window, "on_pushButton_4_clicked"));
        }
        const QStringList told = Dialogs::takeMessages();
        Dialogs::setRecording(false);
        QCOMPARE(TestFiles::readAll(threat), content);
        QCOMPARE(Access::ui(window)->tableWidget->rowCount(), 1);
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().contains(QStringLiteral("quarantine")), qPrintable(told.first()));
        QCOMPARE(Quarantine::Store(sandbox.appDir()).list().items.size(), 0);
    }
};

QTEST_MAIN(FaultDelete)
#include "tst_fault_delete.moc"
