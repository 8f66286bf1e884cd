// The update server's version reply: the number, the announced size and the address of
// the list, which also names the file that is written into the application folder.
#include "fuzzsupport.h"

#include "update/updateformat.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);

    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(input);
    FUZZ_CHECK(reply.fieldCount >= 1);
    const qint64 server = UpdateFormat::number(reply.number);
    const qint64 announced = UpdateFormat::number(reply.size);

    // The stored name is one plain file name, never a way out of the target folder.
    const QString name = UpdateFormat::fileNameOf(reply.address);
    FUZZ_CHECK(!name.contains(QLatin1Char('/')));

    // A digest is one the list can be checked against, and a signature comes only with one.
    FUZZ_CHECK(reply.listDigest.isEmpty() || reply.listDigest.size() == 64);
    FUZZ_CHECK(reply.listDigest == reply.listDigest.toLower());
    FUZZ_CHECK(reply.signature.isEmpty() || !reply.listDigest.isEmpty());

    // The publishing tool and the client read the same reply.
    if (!reply.address.contains(QLatin1Char('@'))) {
        const UpdateFormat::VersionReply again
            = UpdateFormat::parseVersionReply(UpdateFormat::formatVersionReply(server, announced, reply.address));
        FUZZ_CHECK(UpdateFormat::number(again.number) == server);
        FUZZ_CHECK(UpdateFormat::number(again.size) == announced);
        FUZZ_CHECK(again.address == reply.address);
    }
    return 0;
}
