/*
 * Splits a line file into raw byte lines and converts single fields between text and bytes. Lines
 * stay encoded until fieldAt() has cut out one field, so an escaped separator is not mistaken for
 * a real one. encodeField() and decodeField() must change together, as both rest on the same
 * prefix and %XX form.
 */
#include "linefile.h"

#include "hexdigit.h"
#include "nativename.h"
#include "ownfile.h"

namespace Platform {

namespace {

const QByteArray kEscapePrefix = QByteArrayLiteral("/dev/null/");

// A text that itself starts with the prefix is escaped too, or decodeField() would strip that
// start as its marker.
bool needsEscape(const QString &text, const QByteArray &bytes)
{
    return bytes.contains('\n') || bytes.contains(kFieldSeparator) || bytes.startsWith(kEscapePrefix)
        || nameHasRawBytes(text);
}

} // namespace

QString fieldAt(const QByteArray &line, int index)
{
    // sizeof counts the terminating null as well. In "a$@b", index 1 moves start to 3 and yields
    // "b".
    const int separatorSize = int(sizeof kFieldSeparator) - 1;
    int start = 0;
    for (int i = 0; i < index; ++i) {
        const int next = line.indexOf(kFieldSeparator, start);
        if (next < 0)
            return QString();
        start = next + separatorSize;
    }
    const int end = line.indexOf(kFieldSeparator, start);
    return decodeField(line.mid(start, end < 0 ? -1 : end - start));
}

QList<QByteArray> readLines(const QString &path)
{
    QList<QByteArray> lines;
    QByteArray content;
    if (!readOwnFile(path, &content, nullptr, OwnFileLinks::Refuse))
        return lines;
    int start = 0;
    // Empty lines between others are kept, but a final line break adds none.
    while (start < content.size()) {
        int end = content.indexOf('\n', start);
        const int next = end < 0 ? content.size() : end + 1;
        if (end < 0)
            end = content.size();
        QByteArray line = content.mid(start, end - start);
        // The line break never belongs to the content: kept, it would be written back inside
        // the last field and the line would split in two at the next read.
        if (line.endsWith('\r'))
            line.chop(1);
        lines << line;
        start = next;
    }
    return lines;
}

QByteArray encodeField(const QString &text)
{
    const QByteArray bytes = nameToBytes(text);
    if (!needsEscape(text, bytes))
        return bytes;
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray field = kEscapePrefix;
    field.reserve(kEscapePrefix.size() + bytes.size() * 3);
    for (const char c : bytes) {
        // Unsigned, because a negative char would give a negative index into kHex.
        const auto b = static_cast<unsigned char>(c);
        // Escaping "$" is enough to break up a separator: "a$@b" becomes "/dev/null/a%24@b".
        if (b < 0x20 || b > 0x7E || c == '%' || c == '$') {
            field += '%';
            field += kHex[b >> 4];
            field += kHex[b & 0x0F];
        } else {
            field += c;
        }
    }
    return field;
}

QString decodeField(const QByteArray &field)
{
    if (!field.startsWith(kEscapePrefix))
        return nameFromBytes(field);
    QByteArray bytes;
    bytes.reserve(field.size() - kEscapePrefix.size());
    for (int i = kEscapePrefix.size(); i < field.size(); ++i) {
        // "%24" gives 2 and 4, so byte 36, "$"; a "%" without two characters after it stays
        // literal.
        const int high = field.at(i) == '%' && i + 2 < field.size() ? hexDigitValue(field.at(i + 1)) : -1;
        const int low = high >= 0 ? hexDigitValue(field.at(i + 2)) : -1;
        if (low >= 0) {
            bytes += char(high * 16 + low);
            i += 2;
        } else {
            bytes += field.at(i);
        }
    }
    return nameFromBytes(bytes);
}

} // namespace Platform
