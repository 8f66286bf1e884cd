// The signature list of an update, as downloaded: every line goes through the parser and,
// when it is in the update range, into the signature table, all or nothing.
#include "fuzzsupport.h"

#include "scan/signaturedatabase.h"
#include "update/signatureinstaller.h"
#include "update/updateformat.h"

#include <QBuffer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<SignatureDatabase> g_database;

qint64 rowCount(const QSqlDatabase &db)
{
    QSqlQuery count(db);
    if (!count.exec(QStringLiteral("SELECT count(*) FROM virus_hash")) || !count.next())
        return -1;
    return count.value(0).toLongLong();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    g_database = std::make_unique<SignatureDatabase>(Fuzz::scratchFolder() + QStringLiteral("/signature.db"),
                                                     QStringLiteral("FuzzPassword0000"), QStringLiteral("fuzz"));
    if (!g_database->open(true) || !g_database->createTable())
        Fuzz::fail("cannot create the signature database", __FILE__, __LINE__);
    // The SQL module's driver table is a static made by the open above: the connection and
    // the application object must go before it does.
    std::atexit([] {
        g_database->close();
        g_database.reset();
        Fuzz::shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Two bytes choose the local and the server's update numbers; the rest is the list.
    const qint64 local = data[0] % 8;
    const qint64 server = local + data[1] % 8;
    const bool commit = data[1] & 0x80;
    QByteArray list = Fuzz::bytes(data + 2, size - 2);

    int lines = 0;
    int inRange = 0;
    for (const QByteArray &raw : list.split('\n')) {
        const UpdateFormat::SignatureLine line = UpdateFormat::parseSignatureLine(raw);
        // Blanks around the fields are never stored.
        FUZZ_CHECK(line.name == line.name.trimmed() && line.digest == line.digest.trimmed());
        FUZZ_CHECK(!line.name.contains(QLatin1Char('@')) && !line.digest.contains(QLatin1Char('@')));
        if (UpdateFormat::isInstalled(line.update, local, server))
            ++inRange;
        ++lines;
    }
    if (list.isEmpty() || list.endsWith('\n'))
        --lines; // split() gives an empty last part that is no line

    QSqlDatabase db = QSqlDatabase::database(g_database->connectionName(), false);
    const qint64 before = rowCount(db);
    FUZZ_CHECK(before >= 0);

    QBuffer buffer(&list);
    buffer.open(QIODevice::ReadOnly);
    const SignatureInstaller::Result result
        = SignatureInstaller::install(buffer, db, local, server, [commit] { return commit; });

    const qint64 after = rowCount(db);
    if (commit) {
        FUZZ_CHECK(result.ok);
        FUZZ_CHECK(result.digests.size() == inRange);
        FUZZ_CHECK(result.digests.size() + result.skipped == qMax(lines, 0));
        FUZZ_CHECK(after == before + result.digests.size());
        QSqlQuery(db).exec(QStringLiteral("DELETE FROM virus_hash"));
    } else {
        // Abandoned: nothing of the list stays behind.
        FUZZ_CHECK(!result.ok && result.digests.isEmpty());
        FUZZ_CHECK(after == before);
    }
    return 0;
}
