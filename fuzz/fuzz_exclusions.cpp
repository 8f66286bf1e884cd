// The exclusion files decide which files a scan passes over; they are read at every start.
#include "fuzzsupport.h"

#include "settings/exclusionlists.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const QString file = Fuzz::writeInput(QStringLiteral("excludeFolder.txt"), input);

    const QStringList entries = ExclusionLists::read(file);
    const int lines = int(input.count('\n')) + (input.isEmpty() || input.endsWith('\n') ? 0 : 1);
    FUZZ_CHECK(entries.size() == lines);
    for (const QString &entry : entries) {
        FUZZ_CHECK(!entry.contains(QLatin1String("$@")));
        FUZZ_CHECK(!entry.contains(QLatin1Char('\n')));
    }

    // The list the user sees is the list that comes back after the next start.
    const QString copy = Fuzz::scratchFolder() + QStringLiteral("/exclude-copy.txt");
    FUZZ_CHECK(ExclusionLists::write(copy, entries).ok);
    FUZZ_CHECK(ExclusionLists::read(copy) == entries);
    return 0;
}
