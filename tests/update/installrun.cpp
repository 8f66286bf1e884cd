// One signature installation in a process of its own, as the window runs it once the list
// has been downloaded: the test kills it at random moments.
//
//   install-run APPDIR PASSWORD SERVERNUMBER
// The list is APPDIR/update.txt. Prints "installing" once the database is open. Exit code:
// 0 installed, 1 installation failed, 2 database not opened, 3 already up to date.
#include "scan/signaturedatabase.h"
#include "update/signatureinstaller.h"
#include "update/updateformat.h"
#include "update/versionfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: install-run APPDIR PASSWORD SERVERNUMBER\n");
        return 64;
    }
    const QString appDir = args.at(1);
    const QString server = args.at(3);
    const QString local = VersionFile::read(appDir);
    if (UpdateFormat::number(server) <= UpdateFormat::number(local))
        return 3;
    SignatureDatabase db(QDir(appDir).filePath(QStringLiteral("config/signature.db")), args.at(2));
    if (!db.open())
        return 2;
    std::printf("installing\n");
    std::fflush(stdout);
    const SignatureInstaller::Result result = SignatureInstaller::installUpdate(
        QDir(appDir).filePath(UpdateFormat::listFileName()),
        QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false), appDir, local, server);
    db.close();
    if (!result.ok)
        std::fprintf(stderr, "%s\n", qUtf8Printable(result.error));
    return result.ok ? 0 : 1;
}
