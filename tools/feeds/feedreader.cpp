/*
 * Recognises the form of a signature feed from its first meaningful line and turns its lines into
 * digest and name pairs for a caller's sink. Plain files and unpacked archive members both go
 * through a line splitter into one shared line handler, which trims, parses, counts, removes
 * duplicates and then calls the sink. The parsers hand back pointers into the line they were
 * given, so nothing they return outlives that line's callback. Seen digests and counts belong to
 * the reader and carry over from one feed to the next. A container's header is checked before its
 * archive is opened, because that check also leaves the file positioned at the archive.
 */
#include "feedreader.h"
#include "linesplitter.h"

#include "platform/hexdigit.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>

namespace Feeds {

namespace {

constexpr int kContainerHeaderBytes = 512;
const char kContainerMagic[] = "ClamAV-VDB:";
// One MiB serves as the read size for plain files and for libarchive, and as the limit of what
// detection looks at.
constexpr qint64 kChunkBytes = 1 << 20;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The leading run of hexadecimal digits.
int hexRun(const char *p, int n)
{
    // The bound is tested before the byte, so the text needs no terminator; an empty text gives 0.
    int i = 0;
    while (i < n && Platform::hexDigitValue(p[i]) >= 0)
        ++i;
    return i;
}

bool isHashLength(int length)
{
    return length == 32 || length == 40 || length == 64;
}

// A view into the splitter's or the caller's buffer: it owns nothing and is not zero-terminated,
// so the length must travel with the pointer.
struct Line
{
    const char *p;
    int n;
};

Line trimmed(const char *p, int n)
{
    while (n > 0 && isBlank(*p)) {
        ++p;
        --n;
    }
    while (n > 0 && isBlank(p[n - 1]))
        --n;
    return {p, n};
}

// The length is tested first because an empty line has no first byte to look at.
bool isIgnored(const Line &line)
{
    return line.n == 0 || line.p[0] == '#';
}

// Malformed is also what a default Parsed holds, so each early "return {}" in the parsers ends up
// counted as a malformed line.
enum class Kind { Md5, OtherHash, Wildcard, Malformed };

struct Parsed
{
    Kind kind = Kind::Malformed;
    const char *digest = nullptr; // the 32 digits of an Md5 entry, in the line's case
    const char *name = nullptr; // the line's own threat name (ClamAV), else null
    int nameLength = 0;
};

// Judges by length alone, so callers must have checked that the characters are hexadecimal: 32
// gives Md5, 40 or 64 gives OtherHash, 31 gives Malformed.
Parsed hashKind(const char *digest, int length)
{
    Parsed parsed;
    if (length == 32) {
        parsed.kind = Kind::Md5;
        parsed.digest = digest;
    } else {
        parsed.kind = isHashLength(length) ? Kind::OtherHash : Kind::Malformed;
    }
    return parsed;
}

Parsed parsePlain(const Line &line)
{
    const int run = hexRun(line.p, line.n);
    return run == line.n ? hashKind(line.p, run) : Parsed {};
}

Parsed parseMd5Sum(Line line)
{
    // md5sum marks a file name it had to escape with a backslash before the digest.
    if (line.n > 0 && line.p[0] == '\\') {
        // The line was passed by value, so stepping over the backslash leaves the caller's view
        // unchanged.
        ++line.p;
        --line.n;
    }
    const int run = hexRun(line.p, line.n);
    // A digest that fills the line is rejected first, which also keeps the read of the byte after
    // the run inside the line.
    if (run == line.n || !isBlank(line.p[run]))
        return {};
    return hashKind(line.p, run);
}

// A name the tools can store and publish holds no field separator of the update list and
// no control characters.
bool isNameByte(char c)
{
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would fail
    // the 0x20 test; as unsigned values they pass.
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '@';
}

bool isUsableName(const char *p, int n)
{
    // The length needs its own test, since all_of is true for an empty range.
    return n > 0 && std::all_of(p, p + n, isNameByte);
}

// Splits at the first three colons; the third is optional. For 32 digits followed by
// ":68:Test.A:73", the size starts at offset 33, the name at 36 and its end is at 42, giving a
// hash length of 32, a size length of 2 and the name "Test.A".
Parsed parseClamHash(const Line &line)
{
    const char *end = line.p + line.n;
    const char *sizeStart = static_cast<const char *>(std::memchr(line.p, ':', size_t(line.n)));
    if (!sizeStart)
        return {};
    ++sizeStart;
    const char *nameStart = static_cast<const char *>(std::memchr(sizeStart, ':', size_t(end - sizeStart)));
    if (!nameStart)
        return {};
    ++nameStart;
    const char *nameEnd = static_cast<const char *>(std::memchr(nameStart, ':', size_t(end - nameStart)));
    if (!nameEnd)
        nameEnd = end;

    const int hashLength = int(sizeStart - 1 - line.p);
    if (hexRun(line.p, hashLength) != hashLength)
        return {};
    Parsed parsed = hashKind(line.p, hashLength);
    // Other hashes leave before the size is looked at, so a SHA-256 entry with a "*" size counts
    // as another hash and not as a wildcard.
    if (parsed.kind != Kind::Md5)
        return parsed;
    const int sizeLength = int(nameStart - 1 - sizeStart);
    if (sizeLength == 1 && *sizeStart == '*') {
        parsed.kind = Kind::Wildcard;
        return parsed;
    }
    // The size only has to be a non-empty run of decimal digits; its value is not kept.
    if (sizeLength == 0 || !std::all_of(sizeStart, nameStart - 1, [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    const Line name = trimmed(nameStart, int(nameEnd - nameStart));
    if (!isUsableName(name.p, name.n))
        return {};
    parsed.name = name.p;
    parsed.nameLength = name.n;
    return parsed;
}

Parsed parse(Format format, const Line &line)
{
    switch (format) {
    case Format::PlainDigests:
        return parsePlain(line);
    case Format::Md5Sum:
        return parseMd5Sum(line);
    case Format::ClamHashes:
    case Format::ClamContainer:
        return parseClamHash(line);
    // A List has no line parser here; read() refuses that format before any line is parsed.
    case Format::List:
        break;
    }
    return {};
}

// The file's name stands in for a threat name, so it keeps to the rule of one.
QByteArray feedName(const QString &path)
{
    QByteArray name = QFileInfo(path).completeBaseName().toUtf8();
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !isNameByte(c); }, '_');
    return name.isEmpty() ? QByteArrayLiteral("feed") : name;
}

bool startsWith(const QByteArray &bytes, const char *prefix)
{
    return bytes.startsWith(QByteArray::fromRawData(prefix, int(std::strlen(prefix))));
}

bool isHashMember(const QString &name)
{
    static const QStringList suffixes {QStringLiteral(".hdb"), QStringLiteral(".hsb"), QStringLiteral(".hdu"),
                                       QStringLiteral(".hsu")};
    for (const QString &suffix : suffixes) {
        if (name.endsWith(suffix, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The container's archive after the header, handed to libarchive from the open file.
struct ArchiveSource
{
    QFile *file;
    // Kept in the source and not local to the callback, because libarchive goes on using the block
    // after the callback has returned.
    QByteArray buffer;
};

la_ssize_t readSource(struct archive *, void *data, const void **block)
{
    auto *source = static_cast<ArchiveSource *>(data);
    source->buffer.resize(int(kChunkBytes));
    const qint64 got = source->file->read(source->buffer.data(), kChunkBytes);
    *block = source->buffer.constData();
    // QFile's results fit the callback's contract as they are: a positive count for data, 0 at the
    // end, -1 for a failure.
    return la_ssize_t(got);
}

// The header's sixth field is the MD5 of everything after the header. One that names none
// is read only when unchecked ones are accepted; one that does not match never is.
bool checkContainer(QFile &file, bool acceptUnchecked, QString *error)
{
    // This read also moves the file to the first byte after the header, which is where the hashing
    // below has to begin.
    const QByteArray header = file.read(kContainerHeaderBytes);
    if (header.size() != kContainerHeaderBytes || !startsWith(header, kContainerMagic)) {
        *error = QStringLiteral("not a ClamAV container: the header is missing");
        return false;
    }
    const QList<QByteArray> fields = header.split(':');
    // Index 5 is the sixth field; a header with fewer fields yields an empty array and is treated
    // as naming no digest. Lower case matches what toHex() produces.
    const QByteArray announced = fields.value(5).toLower();
    if (announced.size() == 32 && hexRun(announced.constData(), 32) == 32) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        if (!md5.addData(&file) || md5.result().toHex() != announced) {
            *error = QStringLiteral("the container is damaged: its content does not match the digest in its header");
            return false;
        }
    } else if (!acceptUnchecked) {
        *error = QStringLiteral("the container's header names no digest of its content, so it cannot be checked "
                                "(--no-verify reads it unchecked)");
        return false;
    }
    // Hashing has consumed the file, so it goes back to the archive's first byte for readSource().
    return file.seek(kContainerHeaderBytes);
}

} // namespace

bool detect(const QString &path, Format *format, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    // Peeking leaves the position alone. Only this first chunk is examined, so a file with nothing
    // but comments and blank lines in it stays a List unless its suffix says otherwise.
    const QByteArray start = file.peek(kChunkBytes);
    if (startsWith(start, kContainerMagic)) {
        *format = Format::ClamContainer;
        return true;
    }
    // The first line that says anything decides.
    *format = Format::List;
    for (const QByteArray &raw : start.split('\n')) {
        const Line line = trimmed(raw.constData(), int(raw.size()));
        if (isIgnored(line))
            continue;
        const int run = hexRun(line.p, line.n);
        // The whole-line case must come first: the next test reads the byte after the run, which
        // exists only when the run is shorter than the line. SHA lengths count too, so a feed of
        // SHA-256 digests is recognised even though its entries are later skipped.
        if (isHashLength(run) && run == line.n)
            *format = Format::PlainDigests;
        else if (isHashLength(run) && line.p[run] == ':')
            *format = Format::ClamHashes;
        else if (isHashLength(run) && line.n > run + 2
                 && (std::memcmp(line.p + run, "  ", 2) == 0 || std::memcmp(line.p + run, " *", 2) == 0))
            *format = Format::Md5Sum;
        break;
    }
    // A hash database whose first line is damaged is still one.
    if (*format == Format::List && isHashMember(path))
        *format = Format::ClamHashes;
    return true;
}

QString formatName(Format format)
{
    switch (format) {
    case Format::List:
        return QStringLiteral("signature list");
    case Format::PlainDigests:
        return QStringLiteral("plain digest list");
    case Format::Md5Sum:
        return QStringLiteral("md5sum/md5deep output");
    case Format::ClamHashes:
        return QStringLiteral("ClamAV hash database");
    case Format::ClamContainer:
        return QStringLiteral("ClamAV container");
    }
    return QString();
}

QString Summary::text() const
{
    return QStringLiteral("%1 MD5 signatures taken; skipped: %2 duplicates, %3 SHA-1/SHA-256 entries, "
                          "%4 wildcard sizes, %5 malformed lines")
        .arg(taken)
        .arg(duplicates)
        .arg(otherHashes)
        .arg(wildcardSizes)
        .arg(malformed);
}

bool Reader::markSeen(const char *digest)
{
    unsigned char bytes[16];
    // Two digits make one byte, high half first: "a3" becomes 10 * 16 + 3 = 163. The digits are
    // not checked here, so the caller must pass 32 hexadecimal ones.
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(Platform::hexDigitValue(digest[2 * i]) << 4
                                              | Platform::hexDigitValue(digest[2 * i + 1]));
    return m_seen.insert(bytes);
}

void Reader::reserve(qint64 digests)
{
    // A negative count would turn into an enormous unsigned one, so it is raised to 0.
    m_seen.reserve(std::size_t(qMax<qint64>(0, digests)));
}

bool Reader::read(const QString &path, Format format, const Sink &sink, QString *error)
{
    if (format == Format::List) {
        *error = path + QStringLiteral(": not a feed");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    const QByteArray ownName = feedName(path);
    // Tells a stop asked for by the sink from the end of the data or a read error, which the loops
    // below could not otherwise distinguish.
    bool stopped = false;
    // The 33rd byte stays zero, so the sink gets a terminated string. The buffer is reused for the
    // next entry, so a sink that keeps the digest must copy it.
    char digest[33] = {};
    auto onLine = [&](const char *p, int n) {
        if (!p) {
            ++m_summary.malformed;
            return true;
        }
        const Line line = trimmed(p, n);
        if (isIgnored(line))
            return true;
        const Parsed parsed = parse(format, line);
        switch (parsed.kind) {
        case Kind::OtherHash:
            ++m_summary.otherHashes;
            return true;
        case Kind::Wildcard:
            ++m_summary.wildcardSizes;
            return true;
        case Kind::Malformed:
            ++m_summary.malformed;
            return true;
        case Kind::Md5:
            break;
        }
        for (int i = 0; i < 32; ++i) {
            const char c = parsed.digest[i];
            digest[i] = c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
        }
        // The digest is marked before the sink runs, so it stays seen, and counted as taken, even
        // if the sink then stops the reading.
        if (!markSeen(digest)) {
            ++m_summary.duplicates;
            return true;
        }
        ++m_summary.taken;
        if (!sink(digest, parsed.name ? QByteArray(parsed.name, parsed.nameLength) : ownName)) {
            stopped = true;
            return false;
        }
        return true;
    };

    if (format != Format::ClamContainer) {
        LineSplitter lines;
        QByteArray chunk(int(kChunkBytes), Qt::Uninitialized);
        qint64 got = 0;
        while ((got = file.read(chunk.data(), kChunkBytes)) > 0) {
            if (!lines.feed(chunk.constData(), got, onLine))
                break;
        }
        if (got < 0) {
            *error = path + QStringLiteral(": ") + file.errorString();
            return false;
        }
        // Delivers a last line without a line break. That line can make the sink stop too, which
        // is why the flag is tested again afterwards.
        if (!stopped)
            lines.finish(onLine);
        if (stopped)
            *error = path + QStringLiteral(": reading stopped");
        return !stopped;
    }

    if (!checkContainer(file, m_acceptUnchecked, error)) {
        *error = path + QStringLiteral(": ") + *error;
        return false;
    }
    struct archive *archive = archive_read_new();
    archive_read_support_filter_gzip(archive);
    archive_read_support_format_tar(archive);
    // Must outlive the archive handle, which calls back into it until archive_read_free().
    ArchiveSource source {&file, QByteArray()};
    bool ok = archive_read_open(archive, &source, nullptr, readSource, nullptr) == ARCHIVE_OK;
    struct archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while (ok && !stopped && (status = archive_read_next_header(archive, &entry)) == ARCHIVE_OK) {
        if (!isHashMember(QString::fromUtf8(archive_entry_pathname(entry)))) {
            ok = archive_read_data_skip(archive) == ARCHIVE_OK;
            continue;
        }
        // A fresh splitter for each member keeps an unterminated last line from being joined to
        // the first line of the next member.
        LineSplitter lines;
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int got = ARCHIVE_OK;
        while ((got = archive_read_data_block(archive, &block, &size, &offset)) == ARCHIVE_OK) {
            if (!lines.feed(static_cast<const char *>(block), qint64(size), onLine))
                break;
        }
        // After a stop the last block status is still ARCHIVE_OK, so the flag is asked first;
        // otherwise only a clean end of the member counts as success.
        ok = stopped || got == ARCHIVE_EOF;
        if (ok && !stopped)
            lines.finish(onLine);
    }
    // The header loop may end only at the archive's end; any other status, a warning included,
    // fails the read. Entries already given to the sink are not taken back.
    if (ok && !stopped && status != ARCHIVE_EOF)
        ok = false;
    if (!ok)
        *error = path + QStringLiteral(": the container cannot be unpacked: ")
            + QString::fromUtf8(archive_error_string(archive) ? archive_error_string(archive) : "unexpected end");
    else if (stopped)
        *error = path + QStringLiteral(": reading stopped");
    // Freed only after the message is built, because the error string belongs to the archive.
    archive_read_free(archive);
    return ok && !stopped;
}

} // namespace Feeds
