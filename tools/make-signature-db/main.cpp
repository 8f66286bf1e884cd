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
#include "scan/filedigest.h"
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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "make-signature-db: %s\n", message.toLocal8Bit().constData());
    return 1;
}

// The rows, held as 16 digest bytes and a name number until all are read. They are written
// sorted by digest, so that building the index afterwards, the costliest step, sorts rows
// that already lie in its order: twice as fast on ten million rows. The sort is stable, so
// rows of one digest keep the order of the list (the first is the one a lookup names).
//
// The names lie one after the other in one block of UTF-8. Feeds hand the same name to a
// run of rows, which then share it; a list of ten million distinct names costs their bytes
// and an offset each, not a string and a table entry each.
class Rows
{
public:
    void reserve(qint64 rows) { m_rows.reserve(size_t(qMax<qint64>(0, rows))); }
    // digest: 32 lowercase hexadecimal characters.
    void add(const QByteArray &name, const char *digest)
    {
        const size_t lastSize = m_starts.empty() ? 0 : m_names.size() - m_starts.back();
        if (m_starts.empty() || size_t(name.size()) != lastSize
            || std::memcmp(name.constData(), m_names.data() + m_starts.back(), lastSize) != 0) {
            m_starts.push_back(m_names.size());
            m_names.append(name.constData(), size_t(name.size()));
        }
        Row row;
        SignatureSet::parsePlainDigest(digest, 32, row.digest);
        row.name = quint32(m_starts.size() - 1);
        m_rows.push_back(row);
    }
    qint64 size() const { return qint64(m_rows.size()); }

    // Writes every row, in batches of one prepared statement of many value pairs bound by
    // position, and lets the rows go.
    bool write(QSqlDatabase db)
    {
        std::stable_sort(m_rows.begin(), m_rows.end(),
                         [](const Row &a, const Row &b) { return std::memcmp(a.digest, b.digest, 16) < 0; });
        constexpr int kBatch = 256;  // two placeholders a row; SQLite takes at most 999
        QSqlQuery single(db);
        QSqlQuery batch(db);
        bool ok = single.prepare(SignatureDatabase::insertStatement())
            && batch.prepare(SignatureDatabase::insertStatement(SignatureDatabase::tableName(), kBatch));
        const size_t whole = m_rows.size() - m_rows.size() % kBatch;
        for (size_t i = 0; ok && i < m_rows.size(); ++i) {
            QSqlQuery &query = i < whole ? batch : single;
            const int slot = i < whole ? int(i % kBatch) : 0;
            query.bindValue(2 * slot, name(m_rows[i].name));
            query.bindValue(2 * slot + 1, FileDigest::toHex(m_rows[i].digest));
            if (i >= whole || slot == kBatch - 1)
                ok = query.exec();
        }
        std::vector<Row>().swap(m_rows);
        return ok;
    }

private:
    struct Row
    {
        unsigned char digest[16];
        quint32 name;
    };

    QString name(quint32 number) const
    {
        const size_t start = m_starts[number];
        const size_t end = number + 1 < m_starts.size() ? m_starts[number + 1] : m_names.size();
        return QString::fromUtf8(m_names.data() + start, int(end - start));
    }

    std::vector<Row> m_rows;
    std::string m_names;
    std::vector<size_t> m_starts;  // where each name begins in m_names
};

// The tool's own list; false after saying which line is wrong.
bool readList(QFile &list, Rows &rows)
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
        rows.add(line.mid(gap).trimmed().toUtf8(), digest.toLatin1().constData());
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

    // Everything is read before the database is made: a bad list leaves no file behind.
    Rows rows;
    // A line holds at least a digest and its line break.
    const qint64 estimate = list.size() / 33;
    rows.reserve(estimate);
    Feeds::Summary summary;
    if (format == Feeds::Format::List) {
        if (!readList(list, rows))
            return 1;
    } else {
        // The digests seen are let go before the database is written.
        Feeds::Reader feeds;
        feeds.reserve(estimate);
        if (!feeds.read(args.at(0), format,
                        [&](const char *digest, const QByteArray &name) {
                            rows.add(name, digest);
                            return true;
                        },
                        &error))
            return fail(error);
        summary = feeds.summary();
    }
    const qint64 count = rows.size();

    const QString output = QFileInfo(args.at(1)).absoluteFilePath();
    QDir().mkpath(QFileInfo(output).absolutePath());
    const QString partial = output + QStringLiteral(".partial");
    QFile::remove(partial);

    bool ok = true;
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
                && query.exec(SignatureDatabase::createTableStatement()) && db.transaction()
                && rows.write(db) && db.commit()
                // Built after the rows: one sorted pass instead of a million scattered inserts.
                && query.exec(SignatureDatabase::createIndexStatement());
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
    {
        // Written beside it at once, so that the first load after this one is fast too. Only
        // derived: a database without it is complete, its first load only reads the table.
        SignatureDatabase database(output, password, QStringLiteral("make-signature-db"));
        if ((!database.open() || !database.rebuildIndex()) && count > 0)
            std::fprintf(stderr, "make-signature-db: note: the signature index %s was not written\n",
                         database.indexFile().toLocal8Bit().constData());
        database.close();
    }
    if (format != Feeds::Format::List)
        std::printf("%s: %s\n", Feeds::formatName(format).toUtf8().constData(), summary.text().toUtf8().constData());
    std::printf("%lld signatures written\n", static_cast<long long>(count));
    return 0;
}
