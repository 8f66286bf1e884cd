// make-signature-db: writes a new signature database from a signature list or a feed.
//
//   make-signature-db [--password-file FILE] LIST OUTPUT
//
// LIST is told apart by its content. The tool's own list holds one signature per line: the
// MD5 digest (32 lowercase hexadecimal characters), blanks, then the threat name (the rest
// of the line); empty lines and lines starting with "#" are ignored, and any other line is
// an error. Any feed form of tools/feeds (plain digest lists, md5sum/md5deep output, ClamAV
// hash databases and containers) is read with its rules, and a summary line tells what was
// taken and skipped. The database is written under the installation's configured password
// (or the first line of FILE), to a temporary file that replaces OUTPUT only when complete.
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "settings/appconfig.h"
#include "tools/feeds/feedreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>
#include <cstring>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "make-signature-db: %s\n", message.toLocal8Bit().constData());
    return 1;
}

// One prepared insert, bound by position: the per-row cost of a ten-million-line feed.
class RowWriter
{
public:
    explicit RowWriter(QSqlDatabase db) : m_query(db)
    {
        m_ok = m_query.prepare(QStringLiteral("INSERT INTO virus_hash (name,md5_hash) values(?,?)"));
    }
    bool add(const QString &name, const QString &digest)
    {
        m_query.bindValue(0, name);
        m_query.bindValue(1, digest);
        m_ok = m_ok && m_query.exec();
        return m_ok;
    }
    // Feeds hand the same name over and over: decoded once, not once a row.
    bool add(const QByteArray &name, const char *digest)
    {
        if (name.constData() != m_lastName.constData() || name != m_lastName) {
            m_lastName = name;
            m_name = QString::fromUtf8(name);
        }
        return add(m_name, QString::fromLatin1(digest, 32));
    }
    bool ok() const { return m_ok; }
    qint64 rows = 0;

private:
    QSqlQuery m_query;
    QByteArray m_lastName;
    QString m_name;
    bool m_ok = false;
};

// The tool's own list; false after saying which line is wrong.
bool readList(QFile &list, RowWriter &writer)
{
    int lineNumber = 0;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        ++lineNumber;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        int gap = 0;
        while (gap < line.size() && !line.at(gap).isSpace())
            ++gap;
        const QString digest = line.left(gap);
        if (!SignatureSet::isPlainDigest(digest)) {
            fail(QStringLiteral("line %1: not a lowercase MD5 digest").arg(lineNumber));
            return false;
        }
        if (!writer.add(line.mid(gap).trimmed(), digest))
            return false;
        ++writer.rows;
    }
    return true;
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

    Feeds::Format format = Feeds::Format::List;
    QString error;
    if (!Feeds::detect(args.at(0), &format, &error))
        return fail(error);
    QFile list(args.at(0));
    if (!list.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read ") + args.at(0));

    const QString output = QFileInfo(args.at(1)).absoluteFilePath();
    QDir().mkpath(QFileInfo(output).absolutePath());
    const QString partial = output + QStringLiteral(".partial");
    QFile::remove(partial);

    bool ok = true;
    qint64 count = 0;
    Feeds::Reader feeds;
    {
        SignatureDatabase database(partial, password, QStringLiteral("make-signature-db"));
        if (!database.open(true))
            return fail(QStringLiteral("cannot create ") + partial);
        {
            QSqlDatabase db = QSqlDatabase::database(database.connectionName(), false);
            QSqlQuery query(db);
            // The file is a temporary one until it is complete: nothing to protect against a
            // crash half-way, so no journal and no waiting for the disk on every page.
            ok = query.exec(QStringLiteral("PRAGMA journal_mode = OFF")) && query.exec(QStringLiteral("PRAGMA synchronous = OFF"))
                && query.exec(QStringLiteral("CREATE TABLE virus_hash (name TEXT, md5_hash TEXT)")) && db.transaction();
            RowWriter writer(db);
            ok = ok && writer.ok();
            if (ok && format == Feeds::Format::List) {
                ok = readList(list, writer);
            } else if (ok) {
                // A line of a feed holds at least a digest and its line break.
                feeds.reserve(QFileInfo(list).size() / 33);
                ok = feeds.read(args.at(0), format,
                                [&](const char *digest, const QByteArray &name) {
                                    ++writer.rows;
                                    return writer.add(name, digest);
                                },
                                &error);
                if (!ok && writer.ok())
                    fail(error);
            }
            count = writer.rows;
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
    if (format != Feeds::Format::List)
        std::printf("%s: %s\n", Feeds::formatName(format).toUtf8().constData(), feeds.summary().text().toUtf8().constData());
    std::printf("%lld signatures written\n", static_cast<long long>(count));
    return 0;
}
