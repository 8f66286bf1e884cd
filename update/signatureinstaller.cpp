#include "signatureinstaller.h"

#include "updateformat.h"
#include "versionfile.h"

#include "platform/logging.h"
#include "scan/esqlite.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"

#include <QFile>
#include <QIODevice>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace SignatureInstaller {

namespace {

bool run(QSqlQuery &query, const QString &statement, QString *error)
{
    if (query.exec(statement))
        return true;
    *error = statement.section(QLatin1Char(' '), 0, 1) + QStringLiteral(" failed: ") + query.lastError().text();
    return false;
}

enum class LineRead { Line, TooLong, End };

// The next line into *line (its line break removed), holding at most the bound and a line
// break: the rest of a longer line is read and dropped piece by piece.
LineRead readBoundedLine(QIODevice &list, QByteArray *line)
{
    if (list.atEnd())
        return LineRead::End;
    line->resize(int(kMaxLineBytes) + 3); // the bound, "\r\n" and readLine's terminating zero
    const qint64 n = list.readLine(line->data(), line->size());
    if (n <= 0) {
        line->clear();
        return LineRead::End;
    }
    line->resize(int(n));
    const bool ended = line->endsWith('\n');
    if (!ended && !list.atEnd()) {
        char rest[65536];
        qint64 piece = 0;
        while ((piece = list.peek(rest, sizeof rest)) > 0) {
            const char *end = static_cast<const char *>(memchr(rest, '\n', size_t(piece)));
            list.skip(end ? end - rest + 1 : piece);
            if (end)
                break;
        }
        line->clear();
        return LineRead::TooLong;
    }
    if (ended)
        line->chop(1);
    if (line->endsWith('\r'))
        line->chop(1);
    return line->size() > kMaxLineBytes ? LineRead::TooLong : LineRead::Line;
}

// The lines of the update range, held until all are read: none may be compared with the
// table once the first is in it, or a line listed twice would stand in for a row.
struct Held
{
    QByteArray text; // every name and digest, UTF-8, one after the other
    struct Line
    {
        int name = -1; // offset in text; -1 for a missing field (SQL NULL)
        int nameSize = 0;
        int digest = -1;
        int digestSize = 0;
        bool dropped = false; // already a row of the table
        bool plain = false; // its digest is in sorted
    };
    std::vector<Line> lines;
    struct Digest
    {
        unsigned char bytes[16];
        size_t line;
    };
    std::vector<Digest> sorted; // the lines' plain digests, in byte order
    size_t dropped = 0; // lines already rows

    Esqlite::Text field(int at, int size) const { return {at < 0 ? nullptr : text.constData() + at, size}; }
    QString digestOf(const Line &line) const
    {
        return line.digest < 0 ? QString() : QString::fromUtf8(text.constData() + line.digest, line.digestSize);
    }
    int add(const char *field, int size)
    {
        if (!field)
            return -1;
        const int at = text.size();
        text.append(field, size);
        return at;
    }
};

// The rows the table holds now, as the loader sees them: a line whose digest equals none
// of their digests cannot be a row already, and only the rare one that does is looked up by
// its name and digest. The set holds the table's digests once the call returns true.
bool dropRowsAlreadyIn(QSqlDatabase db, Held &held, SignatureSet &table, QString *error)
{
    const SignatureDatabase reader(db.databaseName(), QString(), db.connectionName());
    // A stale index is not written again here: the commit makes it stale anyway. An empty
    // set from a table that holds rows would let every line in again.
    if (!reader.loadFromIndex(table) && reader.loadInto(table) == 0 && reader.hasSignature()) {
        *error = QStringLiteral("cannot read the signatures already in the table");
        return false;
    }
    // Compared in digest order, the new lines' digests against the set's sorted ones: one
    // pass over each, instead of a search of the whole set per line. A text of another shape
    // can only equal an entry of another shape.
    std::vector<Held::Digest> &plain = held.sorted;
    plain.reserve(held.lines.size());
    const QSet<QString> odd(table.oddEntries().cbegin(), table.oddEntries().cend());
    std::vector<size_t> candidates;
    for (size_t i = 0; i < held.lines.size(); ++i) {
        Held::Line &line = held.lines[i];
        // A missing field is NULL, which equals no row's.
        if (line.name < 0 || line.digest < 0)
            continue;
        Held::Digest digest;
        digest.line = i;
        line.plain = SignatureSet::parsePlainDigest(held.text.constData() + line.digest, line.digestSize, digest.bytes);
        if (line.plain)
            plain.push_back(digest);
        else if (odd.contains(held.digestOf(line)))
            candidates.push_back(i);
    }
    // Byte order, as memcmp gives it, from two words instead of sixteen bytes.
    const auto less = [](const Held::Digest &a, const Held::Digest &b) {
        const quint64 a0 = qFromBigEndian<quint64>(a.bytes), b0 = qFromBigEndian<quint64>(b.bytes);
        return a0 != b0 ? a0 < b0 : qFromBigEndian<quint64>(a.bytes + 8) < qFromBigEndian<quint64>(b.bytes + 8);
    };
    std::sort(plain.begin(), plain.end(), less);
    auto next = plain.cbegin();
    table.forEachDigest([&](const unsigned char *bytes) {
        for (; next != plain.cend() && std::memcmp(next->bytes, bytes, 16) <= 0; ++next) {
            if (std::memcmp(next->bytes, bytes, 16) == 0)
                candidates.push_back(next->line);
        }
    });

    const QString lookup = QStringLiteral("SELECT 1 FROM main.") + SignatureDatabase::tableName()
        + QStringLiteral(" WHERE md5_hash = ? AND name = ? LIMIT 1");
    for (const size_t i : candidates) {
        Held::Line &line = held.lines[i];
        bool ok = false;
        line.dropped
            = !Esqlite::firstText(
                   db, lookup,
                   {held.digestOf(line), QString::fromUtf8(held.text.constData() + line.name, line.nameSize)}, &ok)
                   .isEmpty();
        if (!ok) {
            *error = QStringLiteral("SELECT 1 failed: ") + db.lastError().text();
            return false;
        }
    }
    return true;
}

// install(), and with after given, the set of what the table holds after the commit and the
// connection's data version before it.
Result installInto(QIODevice &list, QSqlDatabase db, qint64 local, qint64 server,
                   const std::function<bool()> &beforeCommit, SignatureSet *after, QString *version)
{
    Result result;
    if (!db.isOpen()) {
        result.error = QStringLiteral("the signature database is not open: ") + db.lastError().text();
        return result;
    }
    {
        // The lookup index's pages stay in the cache instead of being read and written again
        // for every row. Temporary storage stays in memory: the cipher covers only the
        // database and its journal, and the sort that rebuilds the index would otherwise
        // spill its runs, digests in the clear, into files of the temporary folder once
        // they outgrow the cache. Files would make a million rows about a second faster.
        QSqlQuery pragma(db);
        pragma.exec(QStringLiteral("PRAGMA temp_store = MEMORY"));
        pragma.exec(QStringLiteral("PRAGMA cache_size = -131072"));
    }
    if (!db.transaction()) {
        result.error = QStringLiteral("cannot start a transaction: ") + db.lastError().text();
        return result;
    }

    QString failure;
    Held held;
    UpdateFormat::SignatureLineBytes parsed;
    for (QByteArray raw;;) {
        const LineRead read = readBoundedLine(list, &raw);
        if (read == LineRead::End)
            break;
        if (read == LineRead::TooLong) {
            ++result.tooLong;
            continue;
        }
        UpdateFormat::parseSignatureLine(raw.constData(), raw.size(), &parsed);
        if (!UpdateFormat::isInstalled(parsed.update, local, server)) {
            ++result.skipped;
            continue;
        }
        Held::Line kept;
        kept.name = held.add(parsed.name, parsed.nameSize);
        kept.nameSize = parsed.nameSize;
        kept.digest = held.add(parsed.digest, parsed.digestSize);
        kept.digestSize = parsed.digestSize;
        held.lines.push_back(kept);
    }

    SignatureSet table;
    {
        // The statements are gone before the transaction ends, so no driver sees one in progress.
        QSqlQuery query(db);
        // The first read takes the table as it is from here to the commit: what the set holds
        // is then what the lines are compared with.
        bool ok = false;
        // Each end in a query of its own, which finds it at the edge of the table: both in one
        // query read every row.
        const QString from = QStringLiteral(" FROM main.") + SignatureDatabase::tableName() + QStringLiteral(")");
        const qint64 span
            = Esqlite::firstText(db,
                                 QStringLiteral("SELECT (SELECT max(rowid)") + from
                                     + QStringLiteral(" - (SELECT min(rowid)") + from + QStringLiteral(" + 1"),
                                 {}, &ok)
                  .toLongLong();
        if (!ok)
            failure = QStringLiteral("cannot read the table: ") + db.lastError().text();
        if (failure.isEmpty() && dropRowsAlreadyIn(db, held, table, &failure)) {
            for (const Held::Line &line : held.lines)
                held.dropped += line.dropped ? 1 : 0;
            const qint64 added = qint64(held.lines.size() - held.dropped);
            // Many new rows go into the lookup index faster as one sorted build than as
            // many scattered inserts (a million into a million: 15 s against a few); the
            // index is the same one either way, and dropping it is undone by a rollback.
            const bool rebuild = added * 8 >= span;
            size_t next = 0;
            const auto take = [&](Esqlite::Text *fields, int) {
                while (held.lines[next].dropped)
                    ++next;
                const Held::Line &line = held.lines[next++];
                fields[0] = held.field(line.name, line.nameSize);
                fields[1] = held.field(line.digest, line.digestSize);
            };
            const QString into = QStringLiteral("main.") + SignatureDatabase::tableName();
            if (!rebuild || run(query, SignatureDatabase::dropIndexStatement(), &failure)) {
                if (!SignatureDatabase::insertRows(db, into, added, take, &failure))
                    failure = QStringLiteral("INSERT INTO failed: ") + failure;
                else if (rebuild)
                    run(query, SignatureDatabase::createIndexStatement(), &failure);
            }
        }
        query.finish();
    }
    // Another connection's commit changes this number, this connection's own does not: the
    // same number after the commit tells that the table still holds what the set holds.
    if (failure.isEmpty() && after)
        *version = Esqlite::firstText(db, QStringLiteral("PRAGMA data_version"), {});
    if (failure.isEmpty() && beforeCommit && !beforeCommit())
        failure = QStringLiteral("abandoned before the commit");
    if (failure.isEmpty() && !db.commit())
        failure = QStringLiteral("cannot commit: ") + db.lastError().text();

    if (!failure.isEmpty()) {
        db.rollback();
        result.error = failure;
        return result;
    }
    // Collected first and sorted in once: added one by one, they would be folded in again
    // and again. The plain digests go in the order sorted for the comparison, which the set
    // then takes as it is.
    if (after) {
        table.reserve(qsizetype(held.lines.size()));
        // Asked only when a line was dropped: in digest order, the lines are far apart.
        for (const Held::Digest &digest : held.sorted) {
            if (held.dropped == 0 || !held.lines[digest.line].dropped)
                table.appendDigest(digest.bytes);
        }
    }
    result.digests.reserve(int(held.lines.size()));
    for (const Held::Line &line : held.lines) {
        if (line.dropped)
            continue;
        result.digests << held.digestOf(line);
        if (after && !line.plain)
            table.append(result.digests.constLast());
    }
    if (after) {
        table.seal();
        *after = std::move(table);
    }
    result.ok = true;
    return result;
}

// The index of the table an update has just committed. Written from the digests in hand
// rather than a second read of the table, under a read lock and only while no other
// connection has committed since: the index is bound to the file as it is when written.
// Entries of other shapes keep, in the index, the order of the table's read, which only a
// read gives.
void writeIndexAfterCommit(QSqlDatabase db, const SignatureSet &after, const QString &version)
{
    const SignatureDatabase written(db.databaseName(), QString(), db.connectionName());
    const bool began = db.transaction();
    const bool locked = began
        && Esqlite::firstText(
               db, QStringLiteral("SELECT 1 FROM main.") + SignatureDatabase::tableName() + QStringLiteral(" LIMIT 1"),
               {})
            == QLatin1String("1");
    if (locked && after.oddEntries().isEmpty() && !version.isEmpty()
        && Esqlite::firstText(db, QStringLiteral("PRAGMA data_version"), {}) == version)
        written.writeIndexOf(after);
    else if (!written.rebuildIndex())
        qCInfo(lcUpdate) << "signature index not written after the update:" << written.indexFile();
    if (began)
        db.commit();
}

} // namespace

Result install(QIODevice &list, QSqlDatabase db, qint64 local, qint64 server, const std::function<bool()> &beforeCommit)
{
    return installInto(list, db, local, server, beforeCommit, nullptr, nullptr);
}

Result installUpdate(const QString &listPath, QSqlDatabase db, const QString &appLocation, const QString &localNumber,
                     const QString &serverNumber)
{
    QFile list(listPath);
    if (!list.open(QIODevice::ReadOnly)) {
        Result result;
        result.error = QStringLiteral("cannot open the downloaded list: ") + list.errorString();
        return result;
    }
    // A version file that cannot be written at all (a folder in its place, a read-only
    // folder) is found before the commit by writing the current number again, which a kill
    // leaves as it was: the rows then stay out, as they would if the number were unwritable.
    QString why;
    SignatureSet after;
    QString version;
    Result result = installInto(
        list, db, UpdateFormat::number(localNumber), UpdateFormat::number(serverNumber),
        [&] { return VersionFile::write(appLocation, localNumber, &why); }, &after, &version);
    if (!result.ok && !why.isEmpty())
        result.error += QStringLiteral(": the version file cannot be written: ") + why;
    // The next load then finds an index of the new rows. It is only derived: one that cannot
    // be written costs that load its speed, never the update.
    if (result.ok)
        writeIndexAfterCommit(db, after, version);
    // Only after the commit: the number must never name rows that are not there. Killed
    // before this line, the next update installs the same lines again, and finds them in.
    if (result.ok && !VersionFile::write(appLocation, serverNumber, &why)) {
        result.ok = false;
        result.error = QStringLiteral("the signatures are in, but the version file could not be written: ") + why;
    }
    return result;
}

} // namespace SignatureInstaller
