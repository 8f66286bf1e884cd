// The threat history file lies in the application folder and is read at every start.
#include "fuzzsupport.h"

#include "history/threathistory.h"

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
    for (const ThreatRecord &row : rows) {
        FUZZ_CHECK(row.ticked);
        // A separator or a line break inside a field would split the row at the next start.
        FUZZ_CHECK(!row.name.contains(QLatin1String("$@")) && !row.path.contains(QLatin1String("$@")));
        FUZZ_CHECK(!row.name.contains(QLatin1Char('\n')) && !row.path.contains(QLatin1Char('\n')));
    }

    // What was read survives a save and the next start unchanged.
    const QString copy = Fuzz::scratchFolder() + QStringLiteral("/data-copy.txt");
    FUZZ_CHECK(ThreatHistory::save(copy, rows).ok);
    FUZZ_CHECK(ThreatHistory::load(copy) == rows);
    return 0;
}
