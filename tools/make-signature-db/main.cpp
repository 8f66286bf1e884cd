// make-signature-db: writes a new signature database from a signature list or a feed.
//
//   make-signature-db [--password-file FILE] [--no-verify] LIST OUTPUT
//
// LIST is told apart by its content. The tool's own list holds one signature per line: the
// MD5 digest (32 lowercase hexadecimal characters), blanks, then the threat name (the rest
// of the line, without control characters); empty lines and lines starting with "#" are
// ignored, a line longer than 64 KiB is skipped and counted, and any other line is an error.
// Any feed form of tools/feeds (plain digest lists, md5sum/md5deep output, ClamAV hash
// databases and containers) is read with its rules, and a summary line tells what was
// taken and skipped. A container whose header names no digest is refused unless
// --no-verify is given; one that does not match its digest always is. The database is written under the installation's
// configured password (or the first line of FILE), to a temporary file that replaces OUTPUT only when complete.
#include "platform/atomicfile.h"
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
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "make-signature-db: %s\n", message.toLocal8Bit().constData());
    return 1;
}

// The rows, held as 16 digest bytes and a name number until all are read. They are written
// sorted by digest, so that the table and its lookup index both only ever grow at their
// right edge: each page is filled once and written once.
//
// They are held in buckets by their first digest byte, each with its own names, one after
// the other in one block of UTF-8. Written in digest order, the rows of a list of ten
// million would otherwise fetch their names from all over a few hundred megabytes, a cache
// miss or two per row that cost more than its insertion; a bucket's rows and names fit in
// the cache. Within a bucket the name numbers grow with the list and break ties, so rows of
// one digest keep the order of the list (the first is the one a lookup names).
//
// Feeds hand the same name to a run of rows, which then share it; a list of ten million
// distinct names costs their bytes and an offset each, not a string and a table entry each.
class Rows
{
public:
    void reserve(qint64 rows)
    {
        // Digests spread evenly over the buckets; what is reserved and not used is never
        // touched, so it costs no memory.
        const size_t each = size_t(qMax<qint64>(0, rows)) / kBuckets * 9 / 8;
        for (Bucket &bucket : m_buckets)
            bucket.rows.reserve(each);
    }
    // digest: 32 lowercase hexadecimal characters.
    void add(const QByteArray &name, const char *digest)
    {
        unsigned char bytes[16];
        SignatureSet::parsePlainDigest(digest, 32, bytes);
        add(name, bytes);
    }
    void add(const QByteArray &name, const unsigned char *digest)
    {
        Bucket &bucket = m_buckets[digest[0]];
        const size_t lastSize = bucket.starts.empty() ? 0 : bucket.names.size() - bucket.starts.back();
        if (bucket.starts.empty() || size_t(name.size()) != lastSize
            || std::memcmp(name.constData(), bucket.names.data() + bucket.starts.back(), lastSize) != 0) {
            bucket.starts.push_back(bucket.names.size());
            bucket.names.append(name.constData(), size_t(name.size()));
        }
        Row row;
        std::memcpy(row.digest, digest, 16);
        row.name = quint32(bucket.starts.size() - 1);
        bucket.rows.push_back(row);
        ++m_count;
    }
    qint64 size() const { return m_count; }

    // Writes every row, sorted, and lets them go; the digests stay in the set, in the order
    // a load of the table would give them, for the index written beside the database.
    bool write(QSqlDatabase db, SignatureSet &set)
    {
        set.reserve(qsizetype(m_count));
        // A row's hexadecimal digest stays in its statement's slot until that statement ran;
        // the buckets written so far go once it did.
        QString error;
        const bool ok = SignatureDatabase::insertRows(
            db, SignatureDatabase::tableName(), m_count,
            [&](Esqlite::Text *fields, int slot) {
                if (slot == 0)
                    release();
                take(set, fields, m_hex[slot]);
            },
            &error);
        set.seal();
        for (Bucket &bucket : m_buckets)
            bucket = Bucket();
        if (!ok)
            std::fprintf(stderr, "make-signature-db: %s\n", error.toLocal8Bit().constData());
        return ok;
    }

private:
    static constexpr int kBuckets = 256;

    struct Row
    {
        unsigned char digest[16];
        quint32 name; // in the bucket's starts
    };
    struct Bucket
    {
        std::vector<Row> rows;
        std::string names;
        std::vector<size_t> starts; // where each name begins in names
    };

    // Lets the buckets written so far go, once the statement that held their names ran: the
    // page cache grows meanwhile.
    void release()
    {
        for (; m_released < m_bucket; ++m_released)
            m_buckets[size_t(m_released)] = Bucket();
    }

    // The fields (name, digest) of the next row in digest order; its hexadecimal text goes
    // to hex. Only called while rows are left.
    void take(SignatureSet &set, Esqlite::Text *fields, char *hex)
    {
        for (;;) {
            Bucket &bucket = m_buckets[m_bucket];
            if (!m_sorted) {
                std::sort(bucket.rows.begin(), bucket.rows.end(), [](const Row &a, const Row &b) {
                    // Read as numbers that order as the bytes do.
                    const quint64 aHigh = qFromBigEndian<quint64>(a.digest);
                    const quint64 bHigh = qFromBigEndian<quint64>(b.digest);
                    if (aHigh != bHigh)
                        return aHigh < bHigh;
                    const quint64 aLow = qFromBigEndian<quint64>(a.digest + 8);
                    const quint64 bLow = qFromBigEndian<quint64>(b.digest + 8);
                    return aLow != bLow ? aLow < bLow : a.name < b.name;
                });
                m_sorted = true;
            }
            if (m_next < bucket.rows.size())
                break;
            ++m_bucket;
            m_next = 0;
            m_sorted = false;
        }
        const Bucket &bucket = m_buckets[m_bucket];
        const Row &row = bucket.rows[m_next++];
        const size_t start = bucket.starts[row.name];
        const size_t end = row.name + 1 < bucket.starts.size() ? bucket.starts[row.name + 1] : bucket.names.size();
        fields[0] = {bucket.names.data() + start, int(end - start)};
        FileDigest::toHex(row.digest, hex);
        fields[1] = {hex, 32};
        set.appendDigest(row.digest);
    }

    std::vector<Bucket> m_buckets = std::vector<Bucket>(kBuckets);
    qint64 m_count = 0;
    // Where take() is: the bucket, whether it is sorted yet, its next row.
    int m_bucket = 0;
    int m_released = 0;
    bool m_sorted = false;
    size_t m_next = 0;
    char m_hex[SignatureDatabase::kInsertBatch][32];
};

// What QChar::isSpace says of an ASCII byte.
bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The common line, a digest, blanks and a name of printable ASCII, taken from its bytes
// without a string; false for any other line, which the general reading below then takes,
// with the same outcome for these (its trimming and its UTF-8 decoding change nothing in
// them).
bool addPlainLine(const char *text, int size, Rows &rows)
{
    int end = size;
    while (end > 0 && isAsciiSpace(text[end - 1]))
        --end;
    unsigned char digest[16];
    if (end < 34 || !isAsciiSpace(text[32]) || !SignatureSet::parsePlainDigest(text, 32, digest))
        return false;
    int start = 33;
    while (start < end && isAsciiSpace(text[start]))
        ++start;
    for (int i = start; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f)
            return false;
    }
    rows.add(QByteArray::fromRawData(text + start, end - start), digest);
    return true;
}

bool hasControl(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The tool's own list; false after saying which line is wrong. A line longer than any
// list line is skipped and counted in overlong, never held.
bool readList(QFile &list, Rows &rows, qint64 *overlong)
{
    constexpr qint64 kBlock = 1 << 20;
    Feeds::LineSplitter lines;
    int lineNumber = 0;
    bool ok = true;
    const auto onLine = [&](const char *text, int size) {
        ++lineNumber;
        if (!text) {
            ++*overlong;
            return true;
        }
        if (addPlainLine(text, size, rows))
            return true;
        const QString line = QString::fromUtf8(text, size).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            return true;
        int gap = 0;
        while (gap < line.size() && !line.at(gap).isSpace())
            ++gap;
        const QString digest = line.left(gap);
        const QString name = line.mid(gap).trimmed();
        if (!SignatureSet::isPlainDigest(digest)) {
            fail(QStringLiteral("line %1: not a lowercase MD5 digest").arg(lineNumber));
            ok = false;
        } else if (hasControl(name)) {
            // A zero byte would end the name wherever it is read back; no control character
            // belongs in a name the window shows and the history stores.
            fail(QStringLiteral("line %1: the threat name holds a control character").arg(lineNumber));
            ok = false;
        } else {
            rows.add(name.toUtf8(), digest.toLatin1().constData());
        }
        return ok;
    };
    QByteArray block(int(kBlock), Qt::Uninitialized);
    qint64 got = 0;
    while (ok && (got = list.read(block.data(), kBlock)) > 0)
        lines.feed(block.constData(), got, onLine);
    if (got < 0) {
        fail(QStringLiteral("cannot read ") + list.fileName());
        return false;
    }
    if (ok)
        lines.finish(onLine);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);

    QString password = AppConfig::defaults().databasePassword;
    bool verify = true;
    for (;;) {
        if (args.size() >= 2 && args.at(0) == QLatin1String("--password-file")) {
            QFile file(args.at(1));
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                return fail(QStringLiteral("cannot read the password file"));
            password = QString::fromUtf8(file.readLine()).trimmed();
            args = args.mid(2);
        } else if (!args.isEmpty() && args.at(0) == QLatin1String("--no-verify")) {
            verify = false;
            args = args.mid(1);
        } else {
            break;
        }
    }
    if (args.size() != 2)
        return fail(QStringLiteral("usage: make-signature-db [--password-file FILE] [--no-verify] LIST OUTPUT"));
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
    // A line holds at least a digest and its line break. A sparse file holds no lines in its
    // holes: the room reserved goes by the bytes it really holds.
    qint64 held = list.size();
    struct stat status;
    if (::fstat(list.handle(), &status) == 0)
        held = qMin<qint64>(held, qint64(status.st_blocks) * 512);
    const qint64 estimate = held / 33;
    rows.reserve(estimate);
    Feeds::Summary summary;
    qint64 overlong = 0;
    if (format == Feeds::Format::List) {
        if (!readList(list, rows, &overlong))
            return 1;
    } else {
        // The digests seen are let go before the database is written.
        Feeds::Reader feeds;
        feeds.reserve(estimate);
        feeds.acceptUncheckedContainers(!verify);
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
    QString moveError;
    if (!Platform::moveIntoPlace(partial, output, &moveError)) {
        QFile::remove(partial);
        return fail(moveError);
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
    else if (overlong > 0)
        std::printf("%s: %lld line%s longer than %d KiB skipped\n", Feeds::formatName(format).toUtf8().constData(),
                    static_cast<long long>(overlong), overlong == 1 ? "" : "s", Feeds::kMaxLineBytes / 1024);
    std::printf("%lld signatures written\n", static_cast<long long>(count));
    return 0;
}
