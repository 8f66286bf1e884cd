// The window's "Update Now" end to end against a local HTTPS server, timed: the version
// reply, the list's transfer and check, the installation and what follows it.
//
//   update_bench --database FILE --lines N
//
// FILE is copied into a sandboxed application folder; the list holds N new lines. Prints
// "update S s lines N rows R message M".
#include "mainwindow.h"
#include "dialogs.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "testpki.h"
#include "windowaccess.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>

#include <cstdio>

// Prepares everything the update needs, in order: keys, running server, database copy,
// configuration, installed version and served list. Only then is the window built and its update
// button clicked under the clock. A failed check during the preparation ends the program with 2.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString database;
    // Starts at -1 so that a missing --lines is refused, while an explicit 0 passes and serves an
    // empty list.
    qint64 lines = -1;
    // Arguments are read in pairs, so a last word without a partner is ignored.
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--database"))
            database = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--lines"))
            lines = args.at(i + 1).toLongLong();
    }
    if (database.isEmpty() || lines < 0) {
        std::fprintf(stderr, "usage: update_bench --database FILE --lines N\n");
        return 2;
    }

    // OpenSSL takes its default certificate file from this variable; without it, the caller's
    // environment cannot add to the CA file configured below.
    qunsetenv("SSL_CERT_FILE");
    Sandbox sandbox;
    TestPki pki;
    QByteArray key;
    QString publicKey, error;
    // An invalid pki skips the key generation and leaves error empty, so the message can simply
    // join both texts.
    if (!pki.isValid() || !UpdateSignature::generateKey(&key, &publicKey, &error)) {
        std::fprintf(stderr, "cannot make the keys: %s\n", qPrintable(error + pki.error()));
        return 2;
    }
    HttpsServer server(pki);
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 2;
    }
    const QString target = sandbox.appDir() + QStringLiteral("/config/signature.db");
    QFile::remove(target);
    if (!QFile::copy(database, target)) {
        std::fprintf(stderr, "cannot copy the database\n");
        return 2;
    }
    {
        // The block ends the QSettings object's life, and its destructor writes pending values to
        // the file before the window is built.
        QSettings conf(sandbox.appDir() + QStringLiteral("/brevald.conf"), QSettings::IniFormat);
        conf.beginGroup(QStringLiteral("Config"));
        conf.setValue(QStringLiteral("UpdateServer"), server.url(QStringLiteral("srv/")));
        conf.setValue(QStringLiteral("CaCertificates"), pki.caFile());
        conf.setValue(QStringLiteral("UpdatePublicKey"), publicKey);
        conf.endGroup();
    }
    QFile::remove(sandbox.appDir() + QStringLiteral("/version.ini"));
    // The installed version is 9 and the reply below announces 10, so there is an update to fetch.
    // writeFile gets the path relative to the sandbox root.
    sandbox.writeFile(QDir(sandbox.root()).relativeFilePath(sandbox.appDir() + QStringLiteral("/version.ini")),
                      "[T1]\nVersion=9\n");

    // Digests no corpus file has, all new to the database.
    QByteArray list;
    // Reserves 60 bytes a line, so 100000 lines take 6000000 bytes at once instead of growing step
    // by step.
    list.reserve(int(lines * 60));
    for (qint64 i = 0; i < lines; ++i) {
        // Hashing a fixed prefix and the index gives the same digests in every run, so timings for
        // equal N compare like with like.
        const QByteArray digest
            = QCryptographicHash::hash("brevald-update-bench-" + QByteArray::number(i), QCryptographicHash::Md5)
                  .toHex();
        list += UpdateFormat::formatSignatureLine(QStringLiteral("Bench.Update"), QString::fromLatin1(digest), 10);
    }
    const QString listPath = QStringLiteral("/files/update.txt");
    server.serve(listPath, list);
    // The reply carries the list's size and is made from its bytes, so the list must be complete
    // here and is cleared only afterwards.
    server.serve(QStringLiteral("/srv/version.php"),
                 signedVersionReply("10", QByteArray::number(list.size()), server.url(listPath), list, key));
    list.clear();

    // Switched on before the click, because the messages printed at the end are taken from this
    // record.
    Dialogs::setRecording(true);
    MainWindow window;
    QElapsedTimer clock;
    // Started once the window stands, so its construction is not in the figure.
    clock.start();
    // The click handler returns only when the update has ended, so the time read next covers the
    // whole run.
    MainWindowTestAccess::clickUpdate(window);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // The exit code stays 0 however the update ended; the message in this line tells the outcome.
    std::printf("update %.3f s lines %lld message %s\n", seconds, static_cast<long long>(lines),
                qPrintable(Dialogs::takeMessages().join(QLatin1Char('|'))));
    return 0;
}
