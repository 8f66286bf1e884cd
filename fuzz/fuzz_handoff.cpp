// The hand-off values that any later launch (or anything else running as the user) leaves
// in the user's registry store, and the message that a connection to the running instance
// carries, which anything running as the user can send.
#include "fuzzsupport.h"

#include "platform/handoff.h"
#include "platform/registry.h"

#include <QDir>
#include <QFileInfo>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);

    // The store as a file: whatever it holds, the instance reads some request from it.
    const QString keyFile = Platform::registryKeyFile(HandOff::storeKey());
    FUZZ_CHECK(keyFile.startsWith(Fuzz::sandboxRoot()));
    Fuzz::writeFile(keyFile, input);
    const HandOff::Request stored = HandOff::readStored();
    if (stored.action != HandOff::Action::JudgeFile && stored.action != HandOff::Action::ScanFolder)
        FUZZ_CHECK(stored.path.isEmpty());

    // The values themselves, as a launch writes them: the input split at its first NUL.
    const int split = input.indexOf('\0');
    const QString argv1 = QString::fromUtf8(split < 0 ? input : input.left(split));
    const QString argv2 = split < 0 ? QString() : QString::fromUtf8(input.mid(split + 1));
    const HandOff::Request request = HandOff::decide(argv1, argv2);
    switch (request.action) {
    case HandOff::Action::Hide:
        FUZZ_CHECK(argv1 == QLatin1String("-h"));
        break;
    case HandOff::Action::Quit:
        FUZZ_CHECK(argv1 == QLatin1String("-q"));
        break;
    case HandOff::Action::JudgeFile:
        FUZZ_CHECK(argv1 == QLatin1String("-s") && request.path == argv2);
        break;
    case HandOff::Action::ScanFolder:
        // A "\" stays only in a name that exists as written.
        FUZZ_CHECK(argv1 == QLatin1String("-d"));
        FUZZ_CHECK(!request.path.contains(QLatin1Char('\\')) || QFileInfo::exists(argv2));
        FUZZ_CHECK(request.path.size() == argv2.size());
        break;
    case HandOff::Action::Show:
        FUZZ_CHECK(argv1 != QLatin1String("-h") && argv1 != QLatin1String("-s") && argv1 != QLatin1String("-d")
                   && argv1 != QLatin1String("-q"));
        break;
    }

    // What a launch stores reads back as its request, a path of "-s" or "-d" made absolute.
    FUZZ_CHECK(HandOff::store(argv1, argv2));
    const HandOff::Request back = HandOff::readStored();
    FUZZ_CHECK(back.action == request.action);
    if (request.path.isEmpty() || QDir::isAbsolutePath(request.path))
        FUZZ_CHECK(back.path == request.path);
    else
        FUZZ_CHECK(QDir::isAbsolutePath(back.path));

    // The input as a message: a request only when it is exactly what encode makes of it, the
    // path's bytes kept as they are.
    HandOff::Request received;
    if (HandOff::decode(input, &received))
        FUZZ_CHECK(HandOff::encode(received) == input);
    HandOff::Request again;
    FUZZ_CHECK(HandOff::decode(HandOff::encode(request), &again) && again == request);
    return 0;
}
