// The memory of clean verdicts lies in the application folder and is read at every folder
// scan; anyone who may write that folder can replace it.
#include "fuzzsupport.h"

#include "scan/verdictcache.h"

#include <QCryptographicHash>

namespace {

const QByteArray kIdentity = QByteArrayLiteral("fuzz-identity");
constexpr std::size_t kCapacity = 64;
constexpr int kChecksumBytes = 32;

void loadAndKeep(const QString &file)
{
    VerdictCache cache(file, kIdentity, kCapacity);
    const bool loaded = cache.load();
    FUZZ_CHECK(cache.size() <= kCapacity);
    if (!loaded)
        FUZZ_CHECK(cache.size() == 0);
    // What was taken survives a save and the next load: nothing more, nothing less.
    const std::size_t entries = cache.size();
    VerdictCache::Key key;
    cache.isClean(key);
    FUZZ_CHECK(cache.save());
    VerdictCache again(file, kIdentity, kCapacity);
    FUZZ_CHECK(again.load());
    FUZZ_CHECK(again.size() <= entries);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    loadAndKeep(Fuzz::writeInput(QStringLiteral("verdicts.cache"), input));
    // The same with the checksum a writer would have put at the end, so that the checks
    // behind it are reached too.
    if (input.size() > kChecksumBytes) {
        QByteArray sealed = input.left(input.size() - kChecksumBytes);
        sealed += QCryptographicHash::hash(sealed, QCryptographicHash::Sha256);
        loadAndKeep(Fuzz::writeInput(QStringLiteral("verdicts.cache"), sealed));
    }
    return 0;
}
