// The public feeds the operator tools read (plain digests, md5sum output, ClamAV hash lines
// and containers, told apart by their content) and the line splitter under all of them:
// whatever a feed holds, what is taken is a lower-case MD5 digest once, under a name the
// update list can carry, and lines come out the same however the data arrives.
#include "fuzzsupport.h"

#include "tools/feeds/feedreader.h"
#include "tools/feeds/linesplitter.h"

#include <QCryptographicHash>
#include <QSet>
#include <QVector>

#include <algorithm>

namespace {

struct Lines
{
    QVector<QByteArray> lines; // a null entry for a line over the bound
};

Lines split(const QByteArray &data, int cut)
{
    Lines out;
    Feeds::LineSplitter splitter;
    const auto onLine = [&](const char *p, int n) {
        out.lines.append(p ? QByteArray(p, n) : QByteArray());
        return true;
    };
    splitter.feed(data.constData(), cut, onLine);
    splitter.feed(data.constData() + cut, data.size() - cut, onLine);
    splitter.finish(onLine);
    return out;
}

// A ClamAV header whose digest is that of the content, so the archive reader is reached.
QByteArray containerOf(const QByteArray &archive)
{
    const QByteArray md5 = QCryptographicHash::hash(archive, QCryptographicHash::Md5).toHex();
    return QByteArray("ClamAV-VDB:02 Jan 2027 10-00 +0000:1:1:216:" + md5 + ":X:fuzz:0").leftJustified(512, ' ')
        + archive;
}

bool isNameByte(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '@';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses how the rest is read, the second where the splitter's data is cut.
    const int mode = data[0] % 6;
    const bool acceptUnchecked = data[0] & 0x80;
    const QByteArray content = Fuzz::bytes(data + 2, size - 2);

    // Lines do not depend on where the data is cut, also past the bound (the input repeated).
    QByteArray text = content;
    if (data[0] & 0x40 && !content.isEmpty())
        text = content.repeated(Feeds::kMaxLineBytes / content.size() + 2);
    const int cut = int(qint64(data[1]) * text.size() / 255);
    const Lines whole = split(text, text.size());
    const Lines pieces = split(text, cut);
    FUZZ_CHECK(whole.lines == pieces.lines);
    for (const QByteArray &line : whole.lines) {
        FUZZ_CHECK(line.isNull() || line.size() <= Feeds::kMaxLineBytes);
        FUZZ_CHECK(!line.contains('\n'));
    }

    const QByteArray file = mode == 4 ? containerOf(content) : content;
    const QString path = Fuzz::writeInput(QStringLiteral("feed.hdb"), file);
    Feeds::Format format = Feeds::Format::List;
    QString error;
    FUZZ_CHECK(Feeds::detect(path, &format, &error));
    switch (mode) {
    case 1:
        format = Feeds::Format::PlainDigests;
        break;
    case 2:
        format = Feeds::Format::Md5Sum;
        break;
    case 3:
        format = Feeds::Format::ClamHashes;
        break;
    case 4:
    case 5:
        format = Feeds::Format::ClamContainer;
        break;
    default:
        break;
    }
    if (format == Feeds::Format::List)
        return 0;

    Feeds::Reader reader;
    reader.acceptUncheckedContainers(acceptUnchecked);
    QSet<QByteArray> taken;
    qint64 calls = 0;
    const bool ok = reader.read(
        path, format,
        [&](const char *digest, const QByteArray &name) {
            const QByteArray d(digest, 32);
            FUZZ_CHECK(std::all_of(d.begin(), d.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
            FUZZ_CHECK(!taken.contains(d));
            taken.insert(d);
            FUZZ_CHECK(!name.isEmpty());
            FUZZ_CHECK(std::all_of(name.begin(), name.end(), isNameByte));
            ++calls;
            return true;
        },
        &error);
    FUZZ_CHECK(ok || !error.isEmpty());
    const Feeds::Summary &summary = reader.summary();
    FUZZ_CHECK(summary.taken == calls);
    if (format != Feeds::Format::ClamContainer) {
        FUZZ_CHECK(ok);
        // Each line is counted once at most.
        const qint64 counted
            = summary.taken + summary.duplicates + summary.otherHashes + summary.wildcardSizes + summary.malformed;
        FUZZ_CHECK(counted <= qint64(file.count('\n')) + 1);
    }
    return 0;
}
