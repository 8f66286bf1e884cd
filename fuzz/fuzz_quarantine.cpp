// A quarantine record lies in the user's application folder, where anything running as the
// user can change it; the store reads every record whenever it lists its items.
#include "fuzzsupport.h"

#include "history/quarantine.h"

#include <memory>

namespace {

std::unique_ptr<Quarantine::Store> g_store;
QString g_record;

void release()
{
    g_store.reset();
    Fuzz::shutdown();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    const QString appFolder = Fuzz::scratchFolder() + QStringLiteral("/app");
    Quarantine::Limits limits;
    limits.fileLimit = 1 << 20;
    limits.totalLimit = 1 << 20;
    limits.maxAgeDays = 90;
    g_store.reset(new Quarantine::Store(appFolder, limits));
    g_store->prepare();
    g_record = Quarantine::Store::folderIn(appFolder) + QStringLiteral("/0123456789abcdef.rec");
    std::atexit(release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);

    // A record that reads is written back in one canonical form, which reads as the same.
    Quarantine::Item item;
    QString error;
    const bool parsed = Quarantine::parseRecord(input, &item, &error);
    FUZZ_CHECK(parsed == error.isEmpty());
    if (parsed) {
        const QByteArray canonical = Quarantine::recordText(item);
        Quarantine::Item again;
        FUZZ_CHECK(Quarantine::parseRecord(canonical, &again));
        FUZZ_CHECK(Quarantine::recordText(again) == canonical);
        FUZZ_CHECK(again.path == item.path && again.md5 == item.md5 && again.size == item.size);
    }

    // In the store, it is an item (its content file is missing, so a damaged one) or told as
    // damaged; never both, never fatal, and nothing can be restored from it.
    FUZZ_CHECK(Fuzz::writeFile(g_record, input));
    const Quarantine::Listing listing = g_store->list();
    FUZZ_CHECK(listing.ok);
    FUZZ_CHECK(listing.items.isEmpty());
    FUZZ_CHECK(listing.damaged.size() == 1);
    FUZZ_CHECK(!g_store->restore(QStringLiteral("0123456789abcdef"), Fuzz::scratchFolder(), nullptr, &error));
    return 0;
}
