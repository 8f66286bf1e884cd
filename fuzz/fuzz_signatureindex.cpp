// The signature index beside the database is read at the start of every scan, and anyone who
// may write the application folder can replace it.
#include "fuzzsupport.h"

#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"

#include <QFile>

namespace {

QString g_database;
// The bytes of the header that bind an index to one state of the database file.
constexpr int kStampAt = 16;
constexpr int kStampBytes = 72;
QByteArray g_stamp;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    // A stand-in for the database: only its state (identity and first page) is read.
    g_database = Fuzz::scratchFolder() + QStringLiteral("/signature.db");
    if (!Fuzz::writeFile(g_database, QByteArray(8192, 'd')))
        Fuzz::fail("cannot write the stand-in database", __FILE__, __LINE__);
    SignatureSet set;
    set.append(QStringLiteral("0123456789abcdef0123456789abcdef"));
    set.seal();
    const SignatureDatabase database(g_database, QString());
    QFile index(database.indexFile());
    if (!database.writeIndexOf(set) || !index.open(QIODevice::ReadOnly))
        Fuzz::fail("cannot write an index", __FILE__, __LINE__);
    g_stamp = index.read(kStampAt + kStampBytes).mid(kStampAt);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray input = Fuzz::bytes(data, size);
    // The binding to the database goes in as the writer would have put it, so that the
    // reader's checks behind it are reached too.
    if (input.size() >= kStampAt + kStampBytes)
        input.replace(kStampAt, kStampBytes, g_stamp);
    const SignatureDatabase database(g_database, QString());
    if (!Fuzz::writeFile(database.indexFile(), input))
        return 0;

    SignatureSet set;
    if (!SignatureDatabase::readIndexOf(g_database, set)) {
        FUZZ_CHECK(set.isEmpty());
        return 0;
    }
    // An index taken holds a set that, written again, reads back as the very same set.
    const QByteArray identity = set.identity();
    const qsizetype entries = set.size();
    if (set.isEmpty())
        return 0;
    FUZZ_CHECK(database.writeIndexOf(set));
    SignatureSet again;
    FUZZ_CHECK(SignatureDatabase::readIndexOf(g_database, again));
    FUZZ_CHECK(again.size() == entries && again.identity() == identity);
    return 0;
}
