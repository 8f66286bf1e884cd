// The version file when something else than a file of ours stands at its name. The window
// reads it at start-up, so none of these may block or end the program.
#include "update/versionfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestVersionFile : public QObject
{
    Q_OBJECT

private slots:
    void oddFileInItsPlace_data();
    void oddFileInItsPlace();
};

void TestVersionFile::oddFileInItsPlace_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("read"); // what reading gives
    QTest::addColumn<bool>("writable"); // whether a new number can be stored in its place

    QTest::newRow("regular file") << "file"
                                  << "9" << true;
    QTest::newRow("named pipe") << "fifo"
                                << "" << true;
    QTest::newRow("link to a named pipe") << "link to fifo"
                                          << "" << true;
    QTest::newRow("folder") << "folder"
                            << "" << false;
}

void TestVersionFile::oddFileInItsPlace()
{
    QFETCH(QString, kind);
    QFETCH(QString, read);
    QFETCH(bool, writable);
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QString path = VersionFile::path(app.path());
    const QByteArray fifo = QFile::encodeName(app.filePath(QStringLiteral("pipe")));
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("[T1]\nVersion=9\n[Other]\nKept=yes\n") > 0);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("link to fifo")) {
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QVERIFY(QFile::link(QString::fromLocal8Bit(fifo), path));
    } else {
        QVERIFY(QDir(app.path()).mkdir(QStringLiteral("version.ini")));
    }

    QString number = QStringLiteral("unread");
    QThread *reader = QThread::create([&] { number = VersionFile::read(app.path()); });
    reader->start();
    const bool returned = reader->wait(5000);
    if (!returned) {
        // A writer that comes and goes lets the blocked reader go, so the test can end.
        const QByteArray target = kind == QLatin1String("fifo") ? QFile::encodeName(path) : fifo;
        ::close(::open(target.constData(), O_WRONLY | O_NONBLOCK));
        reader->wait();
    }
    delete reader;
    QVERIFY2(returned, "reading the version file blocked");
    QCOMPARE(number, read);

    QString error;
    QCOMPARE(VersionFile::write(app.path(), QStringLiteral("10"), &error), writable);
    QCOMPARE(error.isEmpty(), writable);
    if (writable) {
        QCOMPARE(VersionFile::read(app.path()), QStringLiteral("10"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.contains("Version=10"));
        QCOMPARE(content.contains("Kept=yes"), kind == QLatin1String("file"));
    }
}

QTEST_GUILESS_MAIN(TestVersionFile)
#include "tst_versionfile.moc"
