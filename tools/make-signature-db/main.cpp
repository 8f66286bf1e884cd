// make-signature-db: writes a new signature database from a text list.
//
//   make-signature-db [--password-file FILE] LIST OUTPUT
//
// LIST holds one signature per line: the MD5 digest (32 lowercase hexadecimal characters),
// blanks, then the threat name (the rest of the line). Empty lines and lines starting with
// "#" are ignored. The database is written under the installation's configured password
// (or the first line of FILE), to a temporary file that replaces OUTPUT only when complete.
#include "scan/esqlite.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "settings/appconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>

#include <cstdio>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "make-signature-db: %s\n", message.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);

    QString password = AppConfig::defaults().databasePassword;
    if (args.size() >= 2 && args.at(0) == QLatin1String("--password-file")) {
        QFile file(args.at(1));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return fail(QStringLiteral("cannot read the password file"));
        password = QString::fromUtf8(file.readLine()).trimmed();
        args = args.mid(2);
    }
    if (args.size() != 2)
        return fail(QStringLiteral("usage: make-signature-db [--password-file FILE] LIST OUTPUT"));
    if (password.isEmpty())
        return fail(QStringLiteral("empty password"));

    QFile list(args.at(0));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(QStringLiteral("cannot read ") + args.at(0));

    const QString output = QFileInfo(args.at(1)).absoluteFilePath();
    QDir().mkpath(QFileInfo(output).absolutePath());
    const QString partial = output + QStringLiteral(".partial");
    QFile::remove(partial);

    bool ok = true;
    qint64 count = 0;
    {
        SignatureDatabase database(partial, password, QStringLiteral("make-signature-db"));
        if (!database.open(true))
            return fail(QStringLiteral("cannot create ") + partial);
        {
            QSqlDatabase db = QSqlDatabase::database(database.connectionName(), false);
            QSqlQuery query(db);
            ok = query.exec(QStringLiteral("CREATE TABLE virus_hash (name TEXT, md5_hash TEXT)"))
                && db.transaction()
                && query.prepare(QStringLiteral("INSERT INTO virus_hash (name,md5_hash) values(:name,:hash)"));
            QTextStream in(&list);
            in.setCodec("UTF-8");
            int lineNumber = 0;
            while (ok && !in.atEnd()) {
                const QString line = in.readLine().trimmed();
                ++lineNumber;
                if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                    continue;
                const int gap = line.indexOf(QRegularExpression(QStringLiteral("\\s")));
                const QString digest = gap < 0 ? line : line.left(gap);
                const QString name = gap < 0 ? QString() : line.mid(gap).trimmed();
                if (!SignatureSet::isPlainDigest(digest)) {
                    fail(QStringLiteral("line %1: not a lowercase MD5 digest").arg(lineNumber));
                    ok = false;
                    break;
                }
                query.bindValue(QStringLiteral(":name"), name);
                query.bindValue(QStringLiteral(":hash"), digest);
                ok = query.exec();
                ++count;
            }
            // Built after the rows: one sorted pass instead of a million scattered inserts.
            ok = ok && db.commit()
                && query.exec(QStringLiteral("CREATE INDEX virus_hash_md5 ON virus_hash (md5_hash)"));
        }
        database.close();
    }
    if (!ok) {
        QFile::remove(partial);
        return fail(QStringLiteral("writing the database failed"));
    }
    QFile::remove(output);
    if (!QFile::rename(partial, output)) {
        QFile::remove(partial);
        return fail(QStringLiteral("cannot replace ") + output);
    }
    std::printf("%lld signatures written\n", static_cast<long long>(count));
    return 0;
}
