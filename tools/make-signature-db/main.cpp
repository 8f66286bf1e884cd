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
#include "scan/esqlite.h"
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

    // Writes every row, sorted, and lets them go; the digests stay in the set, in the order
    // a load of the table would give them, for the index written beside the database.
    bool write(QSqlDatabase db, SignatureSet &set)
    {
        std::stable_sort(m_rows.begin(), m_rows.end(),
                         [](const Row &a, const Row &b) { return std::memcmp(a.digest, b.digest, 16) < 0; });
        set.reserve(qsizetype(m_rows.size()));
        size_t next = 0;
        char hex[32];
        QString error;
        const qint64 written = Esqlite::writeRows(
            db, SignatureDatabase::insertStatement(),
            [&](Esqlite::Text *fields) {
                if (next == m_rows.size())
                    return false;
                const Row &row = m_rows[next++];
                const size_t start = m_starts[row.name];
                const size_t end = row.name + 1 < m_starts.size() ? m_starts[row.name + 1] : m_names.size();
                fields[0] = {m_names.data() + start, int(end - start)};
                FileDigest::toHex(row.digest, hex);
                fields[1] = {hex, 32};
                set.appendDigest(row.digest);
                return true;
            },
            &error);
        set.seal();
        std::vector<Row>().swap(m_rows);
        if (written < 0)
            std::fprintf(stderr, "make-signature-db: %s\n", error.toLocal8Bit().constData());
        return written >= 0;
    }

private:
    struct Row
    {
        unsigned char digest[16];
        quint32 name;
    };

    std::vector<Row> m_rows;
    std::string m_names;
    std::vector<size_t> m_starts; // where each name begins in m_names
};

// What QChar::isSpace says of an ASCII byte.
bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The common line, a digest, blanks and a name of ASCII bytes, taken from its bytes without
// a string; false for any other line, which the general reading below then takes, with the
// same outcome for these (its trimming and its UTF-8 decoding change nothing in them).
bool addPlainLine(const QByteArray &line, Rows &rows)
{
    const char *text = line.constData();
    int end = line.size();
    while (end > 0 && isAsciiSpace(text[end - 1]))
        --end;
    unsigned char digest[16];
    if (end < 34 || !isAsciiSpace(text[32]) || !SignatureSet::parsePlainDigest(text, 32, digest))
        return false;
    int start = 33;
    while (start < end && isAsciiSpace(text[start]))
        ++start;
    for (int i = start; i < end; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    }
    rows.add(QByteArray::fromRawData(text + start, end - start), text);
    return true;
}

// The tool's own list; false after saying which line is wrong.
bool readList(QFile &list, Rows &rows)
{
    int lineNumber = 0;
    while (!list.atEnd()) {
        const QByteArray raw = list.readLine();
        ++lineNumber;
        if (addPlainLine(raw, rows))
            continue;
        const QString line = QString::fromUtf8(raw).trimmed();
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
        if (!feeds.read(
                args.at(0), format,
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
    SignatureSet digests;
    {
        SignatureDatabase database(partial, password, QStringLiteral("make-signature-db"));
        if (!database.open(true))
            return fail(QStringLiteral("cannot create ") + partial);
        {
            QSqlDatabase db = QSqlDatabase::database(database.connectionName(), false);
            QSqlQuery query(db);
            // The file is a temporary one until it is complete: nothing to protect against a
            // crash half-way, so no journal and no waiting for the disk on every page.
            ok = query.exec(QStringLiteral("PRAGMA journal_mode = OFF"))
                && query.exec(QStringLiteral("PRAGMA synchronous = OFF"))
                // The index is sorted in memory rather than in encrypted temporary files, and
                // its pages and the table's last ones are written once each, not evicted and
                // read again: a fifth less time on two million rows.
                && query.exec(QStringLiteral("PRAGMA temp_store = MEMORY"))
                && query.exec(QStringLiteral("PRAGMA cache_size = -262144"))
                && query.exec(SignatureDatabase::createTableStatement()) && db.transaction() && rows.write(db, digests)
                && db.commit()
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
        // From the rows still in memory: the same bytes a read of the table would give.
        if (!database.writeIndexOf(digests) && count > 0)
            std::fprintf(stderr, "make-signature-db: note: the signature index %s was not written\n",
                         database.indexFile().toLocal8Bit().constData());
    }
    if (format != Feeds::Format::List)
        std::printf("%s: %s\n", Feeds::formatName(format).toUtf8().constData(), summary.text().toUtf8().constData());
    std::printf("%lld signatures written\n", static_cast<long long>(count));
    return 0;
}
