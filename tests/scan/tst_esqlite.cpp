/*
 * Checks an encrypted SQLite driver for Qt's SQL classes, through QSqlDatabase and through the
 * direct lookup calls, with the SQLCipher and OpenSSL libraries as the reference. Test data is
 * written through the driver, or by SQLCipher itself in the compatibility test, and read back over
 * a fresh Connection. The driver has to be registered before the first Connection is made, which
 * initTestCase does. The databases live in one temporary folder shared by the test functions, so
 * two functions must not use the same file name for different data. Several tests reopen a file on
 * purpose, because keys, handles and statements kept from an earlier open must not change what a
 * later one finds.
 */
#include "scan/esqlite.h"
#include "scan/esqlitekeycache_p.h"
#include "sandbox.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

// The SQLCipher header declares sqlite3_key only when this is defined, so it has to stand before
// the include.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <openssl/evp.h>

namespace {

const QString kPassword = QStringLiteral("Zq1Sc9RnNt5Ts7Lv");

// One connection under its own name, closed and removed when it goes out of scope.
class Connection
{
public:
    // The counter gives each object a connection name of its own (c1, c2, ...), so two can be open
    // on the same file at once. A failed open is only remembered, not reported, because some tests
    // expect it.
    Connection(const QString &file, const QString &password, const QString &options = QString())
        : m_name(QStringLiteral("c%1").arg(++s_counter))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(Esqlite::driverName(), m_name);
        db.setDatabaseName(file);
        db.setPassword(password);
        db.setConnectOptions(options);
        m_opened = db.open();
    }
    // The inner block ends the local QSqlDatabase before removeDatabase runs; Qt warns that the
    // connection is still in use when a copy is alive. For the same reason a test declares its
    // queries after the Connection, so that they are destroyed first.
    ~Connection()
    {
        {
            // With false Qt hands back the connection as it is; the default would try to open a
            // closed one again.
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool opened() const { return m_opened; }
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

    // The first field of each row as text. A statement that fails gives an empty list, just like
    // one without rows, so callers compare with a list that has entries.
    QStringList column(const QString &sql) const
    {
        QStringList values;
        QSqlQuery query(db());
        if (query.exec(sql)) {
            while (query.next())
                values << query.value(0).toString();
        }
        return values;
    }

private:
    static int s_counter;
    QString m_name;
    bool m_opened = false;
};
int Connection::s_counter = 0;

// What a plain SQLCipher program does: passphrase key, the library derives it.
QStringList readWithLibrary(const QString &file, const QByteArray &password, const char *sql)
{
    QStringList values;
    // Starts as null so that the close at the end is a harmless call if no handle was made.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Without a password no key is set and the file is read as plain SQLite. A wrong key is
        // not noticed here but when the first statement has to read a page, which then leaves the
        // list empty.
        if (!password.isEmpty())
            sqlite3_key(db, password.constData(), password.size());
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                values << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        }
        // Reached after a failed prepare too; stmt is then null and finalizing null does nothing.
        // The statement must go before the connection is closed, as sqlite3_close refuses while
        // one is left.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return values;
}

// The counterpart of readWithLibrary: makes a database without the driver taking part. True only
// if the open, the key, the table and the inserts all succeeded.
bool writeWithLibrary(const QString &file, const QByteArray &password, const QStringList &names)
{
    sqlite3 *db = nullptr;
    // The order of the chain matters: the key has to be set before the first statement touches the
    // file, and && stops at the first step that fails.
    bool ok
        = sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            == SQLITE_OK
        && sqlite3_key(db, password.constData(), password.size()) == SQLITE_OK
        && sqlite3_exec(db, "CREATE TABLE virus_hash (name TEXT, md5_hash TEXT);", nullptr, nullptr, nullptr)
            == SQLITE_OK;
    for (const QString &name : names) {
        const QByteArray sql = "INSERT INTO virus_hash VALUES ('" + name.toUtf8() + "', 'x');";
        // Once a step has failed, ok stays false and the remaining inserts are skipped.
        ok = ok && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

} // namespace

// QtTest calls initTestCase first, then the other slots in the order they are declared, and
// cleanupTestCase last. A slot whose name ends in _data supplies rows for the slot named before
// the suffix, which then runs once for each row.
class TestEsqlite : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    // Deleted with its contents when the test object goes. Files stay between the data rows of one
    // test, which is why some tests write theirs only if it does not exist yet.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A database with rows (name, md5_hash) written through the driver.
    void writeDatabase(const QString &file, const QVector<QPair<QString, QString>> &rows,
                       const QString &password = kPassword)
    {
        // Without the ESQLITE_CREATE option a missing file is not created and the open fails. A
        // QVERIFY that fails in this helper leaves only the helper: the failure is recorded, but
        // the calling test runs on.
        Connection c(file, password, QStringLiteral("ESQLITE_CREATE"));
        QVERIFY(c.opened());
        QSqlDatabase db = c.db();
        QSqlQuery query(db);
        QVERIFY2(query.exec(QStringLiteral("CREATE TABLE virus_hash (name TEXT, md5_hash TEXT)")),
                 qPrintable(query.lastError().text()));
        // One transaction around the inserts, so that they are committed once together and not row
        // by row.
        QVERIFY(db.transaction());
        // Prepared once and run for each row; binding a name again replaces the value of the row
        // before.
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO virus_hash (name,md5_hash) values(:name,:hash)")));
        for (const auto &row : rows) {
            query.bindValue(QStringLiteral(":name"), row.first);
            query.bindValue(QStringLiteral(":hash"), row.second);
            QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        }
        QVERIFY(db.commit());
    }

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox;
        QVERIFY(m_dir.isValid());
        Esqlite::registerDriver();
        // The second call is deliberate: registering again must leave the driver in the list.
        Esqlite::registerDriver();
        QVERIFY(QSqlDatabase::drivers().contains(QStringLiteral("ESQLITE")));
    }
    void cleanupTestCase() { delete m_sandbox; }

    void writtenRowsReadBackInOrder()
    {
        const QString file = path(QStringLiteral("roundtrip.db"));
        // The second name has a non-ASCII letter and both kinds of quotes, the third is a null
        // string. Read back as text, the null name is empty, hence the expected "|ccc".
        writeDatabase(file,
                      {{QStringLiteral("Alpha"), QStringLiteral("aaa")},
                       {QStringLiteral("Bet\u00e4 \"q\" 'x'"), QStringLiteral("bbb")},
                       {QString(), QStringLiteral("ccc")}});
        Connection c(file, kPassword);
        QVERIFY(c.opened());
        QSqlQuery query(c.db());
        QVERIFY(query.exec(QStringLiteral("SELECT name, md5_hash FROM virus_hash")));
        QCOMPARE(query.record().count(), 2);
        QStringList seen;
        while (query.next())
            seen << query.value(0).toString() + QLatin1Char('|') + query.value(1).toString();
        QCOMPARE(seen,
                 QStringList(
                     {QStringLiteral("Alpha|aaa"), QStringLiteral("Bet\u00e4 \"q\" 'x'|bbb"), QStringLiteral("|ccc")}));
        // Back to the first row after a full pass.
        QVERIFY(query.first());
        QCOMPARE(query.value(1).toString(), QStringLiteral("aaa"));
        // The cursor has to move both ways: to the first row after running off the end, then from
        // there to the last.
        QVERIFY(query.last());
        QCOMPARE(query.value(1).toString(), QStringLiteral("ccc"));
    }

    // A row fills either the named or the positional values and leaves the other empty. The table
    // behind them is A/aaa, B/bbb, C/ccc.
    void placeholders_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QVariantMap>("named");
        QTest::addColumn<QVariantList>("positional");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("named") << QStringLiteral("SELECT name FROM virus_hash WHERE md5_hash = :hash")
                               << QVariantMap {{QStringLiteral(":hash"), QStringLiteral("bbb")}} << QVariantList()
                               << QStringList {QStringLiteral("B")};
        // The value A equals no md5_hash, so the row is found only through the second :h. Had just
        // the first place been bound, the second would be NULL and nothing would match.
        QTest::newRow("same name twice") << QStringLiteral(
            "SELECT name FROM virus_hash WHERE md5_hash = :h OR name = :h")
                                         << QVariantMap {{QStringLiteral(":h"), QStringLiteral("A")}} << QVariantList()
                                         << QStringList {QStringLiteral("A")};
        // Two different names in one statement pick the rows aaa and ccc; ORDER BY makes the
        // result A, C whichever value is bound first.
        QTest::newRow("two names") << QStringLiteral(
            "SELECT name FROM virus_hash WHERE md5_hash IN (:x, :y) ORDER BY name")
                                   << QVariantMap {{QStringLiteral(":y"), QStringLiteral("aaa")},
                                                   {QStringLiteral(":x"), QStringLiteral("ccc")}}
                                   << QVariantList() << QStringList {QStringLiteral("A"), QStringLiteral("C")};
        QTest::newRow("positional") << QStringLiteral("SELECT name FROM virus_hash WHERE md5_hash = ?") << QVariantMap()
                                    << QVariantList {QStringLiteral("ccc")} << QStringList {QStringLiteral("C")};
        // A bound value is data: quotes in it cannot end the statement's text.
        QTest::newRow("quote in value") << QStringLiteral("SELECT name FROM virus_hash WHERE md5_hash = :hash")
                                        << QVariantMap {{QStringLiteral(":hash"), QStringLiteral("x' OR '1'='1")}}
                                        << QVariantList() << QStringList();
        // Inside quotes :no is text and must not be counted as a place to bind. The comparison of
        // the two literals is true for any row, so the hash alone decides and A is found.
        QTest::newRow("colon inside literal")
            << QStringLiteral("SELECT name FROM virus_hash WHERE md5_hash = :hash AND ':no' = ':no'")
            << QVariantMap {{QStringLiteral(":hash"), QStringLiteral("aaa")}} << QVariantList()
            << QStringList {QStringLiteral("A")};
    }
    void placeholders()
    {
        QFETCH(QString, sql);
        QFETCH(QVariantMap, named);
        QFETCH(QVariantList, positional);
        QFETCH(QStringList, expected);
        const QString file = path(QStringLiteral("placeholders.db"));
        // The first data row writes the file, the later ones only read it.
        if (!QFile::exists(file)) {
            writeDatabase(file,
                          {{QStringLiteral("A"), QStringLiteral("aaa")},
                           {QStringLiteral("B"), QStringLiteral("bbb")},
                           {QStringLiteral("C"), QStringLiteral("ccc")}});
        }
        Connection c(file, kPassword);
        QVERIFY(c.opened());
        QSqlQuery query(c.db());
        QVERIFY2(query.prepare(sql), qPrintable(query.lastError().text()));
        for (auto it = named.cbegin(); it != named.cend(); ++it)
            query.bindValue(it.key(), it.value());
        // Positional values count from 0.
        for (int i = 0; i < positional.size(); ++i)
            query.bindValue(i, positional.at(i));
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        QStringList seen;
        while (query.next())
            seen << query.value(0).toString();
        QCOMPARE(seen, expected);
    }

    void plainStatementIgnoresEarlierBindings()
    {
        const QString file = path(QStringLiteral("params.db"));
        writeDatabase(file, {{QStringLiteral("A"), QStringLiteral("aaa")}});
        Connection c(file, kPassword);
        QSqlQuery query(c.db());
        QVERIFY(query.prepare(QStringLiteral("SELECT name FROM virus_hash WHERE md5_hash = :a AND name = :b")));
        query.bindValue(QStringLiteral(":a"), QStringLiteral("aaa"));
        query.bindValue(QStringLiteral(":b"), QStringLiteral("A"));
        QVERIFY(query.exec());
        // Only one step is taken, so the prepared statement is still active when the next one
        // replaces it on the same query.
        QVERIFY(query.next());
        // A plain statement on the same query object ignores the values bound before.
        QVERIFY(query.exec(QStringLiteral("SELECT count(*) FROM virus_hash")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 1);
    }

    // The lookup of a match: first row's name, the value bound, and still right when the
    // handle it kept its statement on is reused or the file is written anew.
    void firstTextLookup()
    {
        const QString file = path(QStringLiteral("lookup.db"));
        writeDatabase(file,
                      {{QStringLiteral("First"), QStringLiteral("aaa")},
                       {QStringLiteral("Second"), QStringLiteral("aaa")},
                       {QStringLiteral("Other"), QStringLiteral("bbb")}});
        const QString sql = QStringLiteral("SELECT name FROM virus_hash where md5_hash = :hash");
        // Each round opens a new Connection, so rounds two and three can meet a handle and a
        // statement kept from the round before.
        for (int round = 0; round < 3; ++round) {
            Connection c(file, kPassword);
            bool ok = false;
            // Two rows have the hash aaa; the one inserted first is the answer.
            QCOMPARE(Esqlite::firstText(c.db(), sql, {QStringLiteral("aaa")}, &ok), QStringLiteral("First"));
            QVERIFY(ok);
            QCOMPARE(Esqlite::firstText(c.db(), sql, {QStringLiteral("bbb")}), QStringLiteral("Other"));
            // A value that matches nothing gives an empty string with ok true, a statement that
            // cannot run gives the same string with ok false. Only the flag tells them apart.
            QCOMPARE(Esqlite::firstText(c.db(), sql, {QStringLiteral("x' OR '1'='1")}, &ok), QString());
            QVERIFY(ok);
            QCOMPARE(Esqlite::firstText(c.db(), QStringLiteral("SELECT nothing FROM nowhere"), {}, &ok), QString());
            QVERIFY(!ok);
            // The middle round changes a row on the open connection: the next lookup must return
            // the new name and not an earlier answer. The old name is then put back, as the third
            // round expects Other again.
            if (round == 1) {
                QSqlQuery update(c.db());
                QVERIFY(update.exec(QStringLiteral("UPDATE virus_hash SET name = 'Changed' WHERE md5_hash = 'bbb'")));
                QCOMPARE(Esqlite::firstText(c.db(), sql, {QStringLiteral("bbb")}), QStringLiteral("Changed"));
                QVERIFY(update.exec(QStringLiteral("UPDATE virus_hash SET name = 'Other' WHERE md5_hash = 'bbb'")));
            }
        }
        // Another database under the same name: a handle still tied to the removed file would
        // answer First instead of Fresh.
        QVERIFY(QFile::remove(file));
        writeDatabase(file, {{QStringLiteral("Fresh"), QStringLiteral("aaa")}});
        Connection c(file, kPassword);
        QCOMPARE(Esqlite::firstText(c.db(), sql, {QStringLiteral("aaa")}), QStringLiteral("Fresh"));
        // This file does not exist and the create option is not given, so the connection stays
        // closed and the lookup gives an empty string.
        Connection closed(path(QStringLiteral("absent-lookup.db")), kPassword);
        QCOMPARE(Esqlite::firstText(closed.db(), sql, {QStringLiteral("aaa")}), QString());
    }

    // Rows of a bound statement as the callback sees them: values bound in order (a null
    // string as NULL, which matches nothing; an empty one as text), fields as their bytes
    // (NULL as no data), and -1 whenever the statement cannot run as asked. Each statement
    // runs twice: the second time on the statement kept on the handle.
    void forEachRowLookup_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("count");
        // rowid shows which rows came back: the four rows are numbered 1 to 4 in the order they
        // are inserted, so Other is 3 and Empty is 4.
        const QString byDigest = QStringLiteral("SELECT rowid, name FROM virus_hash WHERE md5_hash = ?");
        const QString inList = QStringLiteral("SELECT rowid, name FROM virus_hash WHERE md5_hash IN (?,?,?)");
        QTest::newRow("every row of a value")
            << byDigest << QStringList {QStringLiteral("aaa")}
            << QStringList {QStringLiteral("1|First"), QStringLiteral("2|Second")} << 2;
        // A fixed list of three places serves fewer values: the unused places are NULL, which
        // equals nothing, so only bbb finds a row.
        QTest::newRow("a list filled with NULLs") << inList << QStringList {QStringLiteral("bbb"), QString(), QString()}
                                                  << QStringList {QStringLiteral("3|Other")} << 1;
        // An empty literal is not a null QString, so it is bound as text of length zero and finds
        // the row whose hash is empty.
        QTest::newRow("empty text is a value")
            << byDigest << QStringList {QStringLiteral("")} << QStringList {QStringLiteral("4|Empty")} << 1;
        QTest::newRow("NULL is no value") << byDigest << QStringList {QString()} << QStringList() << 0;
        QTest::newRow("a quote is only data")
            << byDigest << QStringList {QStringLiteral("x' OR '1'='1")} << QStringList() << 0;
        QTest::newRow("a NULL field") << QStringLiteral("SELECT name, NULL FROM virus_hash WHERE md5_hash = :hash")
                                      << QStringList {QStringLiteral("bbb")}
                                      << QStringList {QStringLiteral("Other|<null>")} << 1;
        // The statement returns the bound value itself. Its five characters are six bytes in
        // UTF-8, so a size counted in characters would cut off the last letter.
        QTest::newRow("a UTF-8 field") << QStringLiteral("SELECT ?") << QStringList {QStringLiteral("Vir\u00fcs")}
                                       << QStringList {QStringLiteral("Vir\u00fcs")} << 1;
        // With one value for three places the answer is -1, not a search with the rest left NULL;
        // the empty row list shows that the callback is not called.
        QTest::newRow("fewer values than places")
            << inList << QStringList {QStringLiteral("aaa")} << QStringList() << -1;
        QTest::newRow("more values than places")
            << byDigest << QStringList {QStringLiteral("aaa"), QStringLiteral("bbb")} << QStringList() << -1;
        QTest::newRow("a statement that fails") << QStringLiteral("SELECT nothing FROM nowhere WHERE x = ?")
                                                << QStringList {QStringLiteral("aaa")} << QStringList() << -1;
    }
    void forEachRowLookup()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, values);
        QFETCH(QStringList, rows);
        QFETCH(int, count);
        const QString file = path(QStringLiteral("rows.db"));
        if (!QFile::exists(file))
            writeDatabase(file,
                          {{QStringLiteral("First"), QStringLiteral("aaa")},
                           {QStringLiteral("Second"), QStringLiteral("aaa")},
                           {QStringLiteral("Other"), QStringLiteral("bbb")},
                           {QStringLiteral("Empty"), QStringLiteral("")}});
        Connection c(file, kPassword);
        // The list starts empty in each round, so rows left over from the first run of a kept
        // statement would show up in the second.
        for (int round = 0; round < 2; ++round) {
            QStringList seen;
            const qint64 told = Esqlite::forEachRow(c.db(), sql, values, [&](const Esqlite::Text *fields, int n) {
                QStringList row;
                // A null data pointer stands for NULL and is told apart from an empty text, which
                // has data and size 0. The size is passed on, so the text is not read up to a zero
                // byte.
                for (int i = 0; i < n; ++i)
                    row << (fields[i].data ? QString::fromUtf8(fields[i].data, fields[i].size)
                                           : QStringLiteral("<null>"));
                seen << row.join(QLatin1Char('|'));
            });
            QCOMPARE(told, qint64(count));
            QCOMPARE(seen, rows);
        }
        // On a closed connection the answer is -1 for all data rows, also for those whose
        // statement would give 0 or more.
        Connection closed(path(QStringLiteral("absent-rows.db")), kPassword);
        QCOMPARE(Esqlite::forEachRow(closed.db(), sql, values, [](const Esqlite::Text *, int) {}), qint64(-1));
    }

    void rollbackDiscardsRows()
    {
        const QString file = path(QStringLiteral("tx.db"));
        writeDatabase(file, {{QStringLiteral("A"), QStringLiteral("aaa")}});
        {
            Connection c(file, kPassword);
            QSqlDatabase db = c.db();
            QVERIFY(db.transaction());
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral("INSERT INTO virus_hash VALUES ('B', 'bbb')")));
            // Shows that the row really was inserted, so its absence later comes from the
            // rollback.
            QCOMPARE(query.numRowsAffected(), 1);
            QVERIFY(db.rollback());
        }
        // The first connection is gone by now, so this one reads what is left after the rollback.
        Connection c(file, kPassword);
        QCOMPARE(c.column(QStringLiteral("SELECT name FROM virus_hash")), QStringList {QStringLiteral("A")});
    }

    void unopenableGivesNoRows_data()
    {
        QTest::addColumn<QString>("fileName");
        // Two contents are orders, not bytes: "write" makes a real database with kPassword,
        // "mkdir" a folder of that name. Anything else that is not empty is written to the file as
        // it stands.
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        QTest::addColumn<QString>("password");
        QTest::newRow("missing file") << QStringLiteral("absent.db") << QByteArray() << kPassword;
        QTest::newRow("wrong password") << QStringLiteral("good.db") << QByteArray("write")
                                        << QStringLiteral("Wrong0Password99");
        QTest::newRow("empty password") << QStringLiteral("good.db") << QByteArray("write") << QString();
        QTest::newRow("garbage file") << QStringLiteral("garbage.db") << QByteArray(4096, 'G') << kPassword;
        QTest::newRow("a folder") << QStringLiteral("folder.db") << QByteArray("mkdir") << kPassword;
    }
    void unopenableGivesNoRows()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(QString, password);
        const QString file = path(fileName);
        if (content == "write") {
            // Two data rows use good.db; the second finds it already written.
            if (!QFile::exists(file))
                writeDatabase(file, {{QStringLiteral("A"), QStringLiteral("aaa")}});
            // A right open first: the derived key is remembered, and must not open the file
            // for another password.
            Connection right(file, kPassword);
            // This connection closes at the end of the branch, before the open under test, so an
            // idle handle may be waiting when the other password is tried.
            QVERIFY(right.opened());
        } else if (content == "mkdir") {
            QVERIFY(QDir().mkpath(file));
        } else if (!content.isEmpty()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        Connection c(file, password);
        QVERIFY(!c.opened());
        QSqlQuery query(c.db());
        // On a connection that did not open, exec has to report failure and next must offer no
        // row.
        QVERIFY(!query.exec(QStringLiteral("SELECT md5_hash FROM virus_hash")));
        QVERIFY(!query.next());
        if (content.isEmpty())
            QVERIFY2(!QFile::exists(file), "opening must not create a missing file");
    }

    void createOptionMakesNewFile()
    {
        const QString file = path(QStringLiteral("new/created.db"));
        // SQLite creates a missing file but not a missing folder, so the folder is made first.
        QDir().mkpath(path(QStringLiteral("new")));
        writeDatabase(file, {{QStringLiteral("N"), QStringLiteral("nnn")}});
        Connection c(file, kPassword);
        QCOMPARE(c.column(QStringLiteral("SELECT name FROM virus_hash")), QStringList {QStringLiteral("N")});
    }

    void fileIsEncrypted()
    {
        const QString file = path(QStringLiteral("encrypted.db"));
        // A name and a hash that would stand readable in the pages of a plain SQLite file; the
        // table name would be there too, in the schema.
        writeDatabase(file, {{QStringLiteral("VisibleName"), QStringLiteral("0123456789abcdef0123456789abcdef")}});
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // A plain SQLite file starts with this text. SQLCipher keeps the salt of the key in those
        // first 16 bytes.
        QVERIFY(!bytes.startsWith("SQLite format 3"));
        QVERIFY(!bytes.contains("VisibleName"));
        QVERIFY(!bytes.contains("virus_hash"));
        // An SQLite reader without the password sees no database.
        QVERIFY(readWithLibrary(file, QByteArray(), "SELECT name FROM virus_hash;").isEmpty());
    }

    // Files written by the driver and by a plain SQLCipher program are interchangeable.
    void compatibleWithLibraryOpen()
    {
        const QString ours = path(QStringLiteral("ours.db"));
        writeDatabase(ours,
                      {{QStringLiteral("One"), QStringLiteral("111")}, {QStringLiteral("Two"), QStringLiteral("222")}});
        {
            Connection warm(ours, kPassword); // now opens through the remembered key
            QVERIFY(warm.opened());
        }
        // Reading with the library's own key derivation proves that the driver's file needs
        // nothing but the password.
        QCOMPARE(readWithLibrary(ours, kPassword.toUtf8(), "SELECT name FROM virus_hash;"),
                 QStringList({QStringLiteral("One"), QStringLiteral("Two")}));

        const QString theirs = path(QStringLiteral("theirs.db"));
        QVERIFY(writeWithLibrary(theirs, kPassword.toUtf8(), {QStringLiteral("Lib")}));
        // The first open has to derive the key for the salt the library chose, the second can use
        // the remembered one. Both must read the same row.
        for (int i = 0; i < 2; ++i) {
            Connection c(theirs, kPassword);
            QCOMPARE(c.column(QStringLiteral("SELECT name FROM virus_hash")), QStringList {QStringLiteral("Lib")});
        }
    }

    // The driver derives page keys itself; a key that differs from the library's would lock
    // every file out. Passwords around the HMAC block (64 bytes: longer ones are hashed first).
    void derivedKeyIsTheLibrarys_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<int>("iterations");
        // 16 bytes, the length of the salt in a SQLCipher file.
        const QByteArray salt = QByteArray::fromHex("8f1c02a7e955d0b3417cc6e2905a3b11");
        // The smallest counts check the edges of the loop: with 1 the first HMAC is the result,
        // with 2 one more is mixed in by XOR.
        QTest::newRow("one iteration") << QByteArray("password") << salt << 1;
        QTest::newRow("two iterations") << QByteArray("password") << salt << 2;
        QTest::newRow("one byte") << QByteArray("p") << salt << 1000;
        // One byte below the block, exactly the block, and one above, where the password is
        // replaced by its SHA-1 digest before use.
        QTest::newRow("63 bytes") << QByteArray(63, 'k') << salt << 1000;
        QTest::newRow("64 bytes") << QByteArray(64, 'k') << salt << 1000;
        QTest::newRow("65 bytes") << QByteArray(65, 'k') << salt << 1000;
        // Six characters that take 8 bytes in UTF-8, repeated 25 times, make the 200 bytes.
        QTest::newRow("200 bytes, UTF-8") << QStringLiteral("Gr\u00fc\u00dfe ").repeated(25).toUtf8() << salt << 1000;
        // The length is given because the zero byte would otherwise end the password after "ab".
        QTest::newRow("zero byte inside") << QByteArray("ab\0cd", 5) << salt << 1000;
        QTest::newRow("long salt") << kPassword.toUtf8() << QByteArray(100, '\x5a') << 1000;
        // Takes the iteration count from the driver's own parameters, so that the number used for
        // real files is compared as well.
        QTest::newRow("library default") << kPassword.toUtf8() << salt << Esqlite::Internal::kdfParameters().iterations;
    }

    void derivedKeyIsTheLibrarys()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(int, iterations);
        Esqlite::Internal::KdfParameters sha1;
        sha1.digest = EVP_sha1();
        sha1.iterations = iterations;
        sha1.name = "PBKDF2_HMAC_SHA1";
        // 32 bytes need two rounds of SHA-1 output: 20 bytes from the first block and 12 from the
        // second, which is cut short. This checks the block counter as well.
        QByteArray expected(32, '\0');
        QVERIFY(PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                                  reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), iterations,
                                  EVP_sha1(), expected.size(), reinterpret_cast<unsigned char *>(expected.data())));
        // Compared as hex so that a failure prints readable keys; a result of another length fails
        // too.
        QCOMPARE(Esqlite::Internal::deriveKey(sha1, password, salt).toHex(), expected.toHex());
    }

    // Open/close around every lookup must stay cheap, yet each open sees the file as it is
    // (the driver keeps derived keys and idle handles between opens).
    void repeatedOpensDeriveOnceAndSeeFreshData()
    {
        const QString file = path(QStringLiteral("repeat.db"));
        writeDatabase(file, {{QStringLiteral("First"), QStringLiteral("f")}});
        {
            Connection c(file, kPassword);
            QVERIFY(c.opened());
        }
        // Taken after the file has been opened, so its key is already derived and any further
        // derivation in the loop would raise the count.
        const int before = Esqlite::keyDerivationCount();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 20; ++i) {
            {
                Connection c(file, kPassword);
                // The table starts with one row and each round adds one, so round i must count i +
                // 1. A reader with stale pages would fall behind.
                QCOMPARE(c.column(QStringLiteral("SELECT count(*) FROM virus_hash")),
                         QStringList {QString::number(i + 1)});
            }
            // Opened after the reader has closed, so both can be served by the same kept handle,
            // one after the other.
            Connection writer(file, kPassword);
            QSqlQuery insert(writer.db());
            QVERIFY(insert.exec(QStringLiteral("INSERT INTO virus_hash VALUES ('n', 'x')")));
        }
        // The 40 opens of the loop derived no key at all.
        QCOMPARE(Esqlite::keyDerivationCount(), before);

        // Two connections open at the same time never share one handle.
        {
            Connection a(file, kPassword);
            Connection b(file, kPassword);
            QSqlQuery insert(a.db());
            QVERIFY(a.db().transaction());
            QVERIFY(insert.exec(QStringLiteral("INSERT INTO virus_hash VALUES ('t', 'x')")));
            // The loop left 21 rows. The insert on a is not committed, so b must not count a 22nd;
            // on a shared handle it would.
            QCOMPARE(b.column(QStringLiteral("SELECT count(*) FROM virus_hash")), QStringList {QStringLiteral("21")});
            QVERIFY(a.db().rollback());
        }

        // The same name replaced by another database (another salt): a fresh key, its rows.
        QVERIFY(QFile::remove(file));
        // A new database gets its own random salt, so the key remembered for the old file does not
        // fit although name and password are the same.
        writeDatabase(file, {{QStringLiteral("Second"), QStringLiteral("s")}});
        Connection c(file, kPassword);
        QCOMPARE(c.column(QStringLiteral("SELECT name FROM virus_hash")), QStringList {QStringLiteral("Second")});
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestEsqlite)
#include "tst_esqlite.moc"
