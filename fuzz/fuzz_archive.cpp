// The archive reader on its own input: any bytes, read as the file a scan met, under small
// limits so that each input ends quickly. It must never crash, leak or hang, report a
// find only with its signature, keep its notes bounded, and read the same bytes the same
// way twice.
#include "fuzzsupport.h"

#include "platform/filehandle_unix_p.h"
#include "scan/archivescan.h"
#include "scan/filedigest.h"
#include "scan/signatureset.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

SignatureSet *signatures = nullptr;

QStringList summary(const ArchiveScan::Findings &findings)
{
    QStringList lines;
    for (const ArchiveScan::Member &member : findings.members)
        lines << QString::fromUtf8(member.path) + QLatin1Char(':') + QString::number(member.kind) + QLatin1Char(':')
                + member.hex + QLatin1Char(':') + QString::number(member.matches);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    signatures = new SignatureSet;
    // The empty member, a short text and the anti-malware test file: finds are common enough
    // for the fuzzer to reach their reporting.
    signatures->append(FileDigest::ofBytes(QByteArray()));
    signatures->append(FileDigest::ofBytes(QByteArrayLiteral("a")));
    signatures->append(FileDigest::ofBytes(
        QByteArrayLiteral("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = ::memfd_create("fuzz_archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data, size) == ssize_t(size));
    const Platform::FileHandle file = Platform::Unix::handleOf(fd);

    ArchiveScan::Options options;
    options.signatures = signatures;
    options.limits = ArchiveScan::Limits::configured(4, 200, 16, 4);
    const ArchiveScan::Findings findings = ArchiveScan::scanOpenFile(file, qint64(size), options);

    int notes = 0;
    for (const ArchiveScan::Member &member : findings.members) {
        if (member.kind == ArchiveScan::Member::Found) {
            FUZZ_CHECK(findings.archive);
            FUZZ_CHECK(member.matches > 0);
            FUZZ_CHECK(member.matches == signatures->matchCount(member.md5, member.hex));
            FUZZ_CHECK(member.hex == FileDigest::toHex(member.md5));
            FUZZ_CHECK(!member.path.isEmpty());
        } else {
            ++notes;
            FUZZ_CHECK(!member.noteText().isEmpty());
        }
    }
    FUZZ_CHECK(notes <= ArchiveScan::kMaxNotes);
    FUZZ_CHECK(findings.found() <= 3 * findings.judged);

    const ArchiveScan::Findings again = ArchiveScan::scanOpenFile(file, qint64(size), options);
    FUZZ_CHECK(summary(again) == summary(findings));
    ::close(fd);
    return 0;
}
