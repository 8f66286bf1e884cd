#include "signatureinstaller.h"

#include "updateformat.h"
#include "versionfile.h"

#include "scan/esqlite.h"
#include "scan/signaturedatabase.h"

#include <QFile>
#include <QIODevice>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cstring>

namespace SignatureInstaller {

namespace {

// The list's lines wait here until all are read: the rows already in the table are then
// dropped in one pass, so that a list installed again (its number lost to a crash after the
// commit) adds no second copy of a line.
const QString kIncoming = QStringLiteral("brevald_incoming");

bool run(QSqlQuery &query, const QString &statement, QString *failure)
{
    if (query.exec(statement))
        return true;
    *failure = statement.section(QLatin1Char(' '), 0, 1) + QStringLiteral(" failed: ") + query.lastError().text();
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

} // namespace

Result install(QIODevice &list, QSqlDatabase db, qint64 local, qint64 server, const std::function<bool()> &beforeCommit)
{
    Result result;
    if (!db.isOpen()) {
        result.error = QStringLiteral("the signature database is not open: ") + db.lastError().text();
        return result;
    }
    {
        // The lines wait in memory, not in a temporary file; the new rows' index pages stay
        // in the cache instead of being read and written again for every row.
        QSqlQuery pragma(db);
        pragma.exec(QStringLiteral("PRAGMA temp_store = MEMORY"));
        pragma.exec(QStringLiteral("PRAGMA cache_size = -131072"));
    }
    if (!db.transaction()) {
        result.error = QStringLiteral("cannot start a transaction: ") + db.lastError().text();
        return result;
    }

    QString failure;
    {
        // The statements are gone before the transaction ends, so no driver sees one in progress.
        QSqlQuery query(db);
        if (run(query, QStringLiteral("DROP TABLE IF EXISTS temp.") + kIncoming, &failure)
            && run(query, SignatureDatabase::createTableStatement(QStringLiteral("temp.") + kIncoming), &failure)) {
            // Bound from the line's own bytes: a value object per field cost more than the
            // row's insertion.
            QByteArray raw, name, digest;
            const qint64 held = Esqlite::writeRows(
                db, SignatureDatabase::insertStatement(QStringLiteral("temp.") + kIncoming),
                [&](Esqlite::Text *fields) {
                    for (;;) {
                        const LineRead read = readBoundedLine(list, &raw);
                        if (read == LineRead::End)
                            return false;
                        if (read == LineRead::TooLong) {
                            ++result.tooLong;
                            continue;
                        }
                        const UpdateFormat::SignatureLine line = UpdateFormat::parseSignatureLine(raw);
                        if (!UpdateFormat::isInstalled(line.update, local, server)) {
                            ++result.skipped;
                            continue;
                        }
                        name = line.name.toUtf8();
                        digest = line.digest.toUtf8();
                        // A missing field stays NULL, as it was when bound as a value.
                        fields[0] = {line.name.isNull() ? nullptr : name.constData(), name.size()};
                        fields[1] = {line.digest.isNull() ? nullptr : digest.constData(), digest.size()};
                        return true;
                    }
                },
                &failure);
            if (held < 0)
                failure = QStringLiteral("cannot hold a line: ") + failure;
        }

        const auto readDigests = [&] {
            const QString select
                = QStringLiteral("SELECT md5_hash FROM temp.") + kIncoming + QStringLiteral(" ORDER BY rowid");
            if (Esqlite::forEachField(
                    db, select,
                    [&](const char *text, int length) { result.digests << QString::fromUtf8(text, length); })
                >= 0)
                return true;
            failure = QStringLiteral("SELECT md5_hash failed: ") + db.lastError().text();
            return false;
        };
        // The join walks the table once and looks each row up in the index of the new lines,
        // whatever the sizes of the two.
        if (failure.isEmpty()
            && run(query,
                   QStringLiteral("CREATE INDEX temp.brevald_incoming_key ON ") + kIncoming
                       + QStringLiteral(" (md5_hash, name)"),
                   &failure)
            && run(query,
                   QStringLiteral("DELETE FROM temp.") + kIncoming
                       + QStringLiteral(" WHERE rowid IN (SELECT i.rowid FROM main.") + SignatureDatabase::tableName()
                       + QStringLiteral(" AS v JOIN temp.") + kIncoming
                       + QStringLiteral(" AS i ON i.md5_hash = v.md5_hash AND i.name = v.name)"),
                   &failure)
            && readDigests()) {
            const QString columns = SignatureDatabase::columnList();
            // Many new rows go into the lookup index faster as one sorted build than as
            // many scattered inserts (a million into a million: 15 s against a few); the
            // index is the same one either way, and dropping it is undone by a rollback.
            bool ok = false;
            const qint64 span = Esqlite::firstText(db,
                                                   QStringLiteral("SELECT max(rowid) - min(rowid) + 1 FROM main.")
                                                       + SignatureDatabase::tableName(),
                                                   {}, &ok)
                                    .toLongLong();
            const bool rebuild = ok && qint64(result.digests.size()) * 8 >= span;
            if ((!rebuild || run(query, SignatureDatabase::dropIndexStatement(), &failure))
                && run(query,
                       QStringLiteral("INSERT INTO main.") + SignatureDatabase::tableName() + QStringLiteral(" (")
                           + columns + QStringLiteral(") SELECT ") + columns + QStringLiteral(" FROM temp.") + kIncoming
                           + QStringLiteral(" ORDER BY rowid"),
                       &failure)
                && (!rebuild || run(query, SignatureDatabase::createIndexStatement(), &failure)))
                run(query, QStringLiteral("DROP TABLE temp.") + kIncoming, &failure);
        }
        query.finish();
    }
    if (failure.isEmpty() && beforeCommit && !beforeCommit())
        failure = QStringLiteral("abandoned before the commit");
    if (failure.isEmpty() && !db.commit())
        failure = QStringLiteral("cannot commit: ") + db.lastError().text();

    if (!failure.isEmpty()) {
        db.rollback();
        result.error = failure;
        result.digests.clear();
        return result;
    }
    result.ok = true;
    return result;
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
    Result result = install(list, db, UpdateFormat::number(localNumber), UpdateFormat::number(serverNumber),
                            [&] { return VersionFile::write(appLocation, localNumber, &why); });
    if (!result.ok && !why.isEmpty())
        result.error += QStringLiteral(": the version file cannot be written: ") + why;
    // The next load then finds an index of the new rows. It is only derived: one that cannot
    // be written costs that load its speed, never the update.
    if (result.ok)
        SignatureDatabase(db.databaseName(), QString(), db.connectionName()).rebuildIndex();
    // Only after the commit: the number must never name rows that are not there. Killed
    // before this line, the next update installs the same lines again, and finds them in.
    if (result.ok && !VersionFile::write(appLocation, serverNumber, &why)) {
        result.ok = false;
        result.error = QStringLiteral("the signatures are in, but the version file could not be written: ") + why;
    }
    return result;
}

} // namespace SignatureInstaller
