// The threat history file lies in the application folder and is read at every start.
#include "fuzzsupport.h"

#include "history/threathistory.h"
#include "platform/linefile.h"
#include "platform/nativename.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const QString file = Fuzz::writeInput(QStringLiteral("data.txt"), input);

    const QVector<ThreatRecord> rows = ThreatHistory::load(file);
    const int lines = int(input.count('\n')) + (input.isEmpty() || input.endsWith('\n') ? 0 : 1);
    FUZZ_CHECK(rows.size() == lines);
    for (const ThreatRecord &row : rows)
        FUZZ_CHECK(row.ticked);

    // What was read survives a save and the next start unchanged, a row per line.
    const QString copy = Fuzz::scratchFolder() + QStringLiteral("/data-copy.txt");
    FUZZ_CHECK(ThreatHistory::save(copy, rows));
    FUZZ_CHECK(Platform::readLines(copy).size() == rows.size());
    FUZZ_CHECK(ThreatHistory::load(copy) == rows);

    // Any bytes a file name can be made of come back exactly, as one row, and an old reader
    // splitting the line at "$@" finds the name and the path in their places.
    const QByteArray name = QByteArray(input).replace('\0', '_');
    const QVector<ThreatRecord> one {{Platform::nameFromBytes(name), Platform::nameFromBytes(name), false}};
    FUZZ_CHECK(ThreatHistory::save(copy, one));
    const QList<QByteArray> written = Platform::readLines(copy);
    FUZZ_CHECK(written.size() == 1 && written.first().count("$@") == 2);
    const QVector<ThreatRecord> back = ThreatHistory::load(copy);
    FUZZ_CHECK(back.size() == 1 && Platform::nameToBytes(back.first().path) == name
               && Platform::nameToBytes(back.first().name) == name);
    return 0;
}
