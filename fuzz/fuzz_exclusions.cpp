// The exclusion files decide which files a scan passes over; they are read at every start.
#include "fuzzsupport.h"

#include "platform/linefile.h"
#include "platform/nativename.h"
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

    // The list the user sees is the list that comes back after the next start.
    const QString copy = Fuzz::scratchFolder() + QStringLiteral("/exclude-copy.txt");
    FUZZ_CHECK(ExclusionLists::write(copy, entries));
    FUZZ_CHECK(Platform::readLines(copy).size() == entries.size());
    FUZZ_CHECK(ExclusionLists::read(copy) == entries);

    // Any bytes a path can be made of come back exactly, as one entry.
    const QByteArray path = QByteArray(input).replace('\0', '_');
    FUZZ_CHECK(ExclusionLists::write(copy, {Platform::nameFromBytes(path)}));
    const QStringList back = ExclusionLists::read(copy);
    FUZZ_CHECK(back.size() == 1 && Platform::nameToBytes(back.first()) == path);
    return 0;
}
