#include "nativename.h"

#include "utf8.h"

namespace Platform {

namespace {

constexpr ushort kRawBase = 0xDC00;

bool isRawByteChar(QChar c)
{
    return c.unicode() >= kRawBase + 0x80 && c.unicode() <= kRawBase + 0xFF;
}

// QString::fromUtf8 takes a leading byte-order mark for a marker and drops it; in a name it
// is a character like any other, and so is the next one, which would lead what is left.
void appendUtf8(QString &name, const char *data, int size)
{
    while (size >= 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF') {
        name += QChar(0xFEFF);
        data += 3;
        size -= 3;
    }
    name += QString::fromUtf8(data, size);
}

} // namespace

QString nameFromBytes(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int size = bytes.size();
    QString name;
    name.reserve(size);
    int start = 0; // first byte of the valid run not yet converted
    int i = 0;
    while (i < size) {
        const int length = utf8SequenceLength(data, size, i);
        if (length > 0) {
            i += length;
            continue;
        }
        appendUtf8(name, bytes.constData() + start, i - start);
        name += QChar(ushort(kRawBase + data[i]));
        start = ++i;
    }
    appendUtf8(name, bytes.constData() + start, size - start);
    return name;
}

QByteArray nameToBytes(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    int start = 0;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        // A low surrogate right after a high one is half of a real character.
        if (!isRawByteChar(c) || (i > 0 && name.at(i - 1).isHighSurrogate()))
            continue;
        bytes += name.midRef(start, i - start).toUtf8();
        bytes += char(c.unicode() - kRawBase);
        start = i + 1;
    }
    bytes += name.midRef(start).toUtf8();
    return bytes;
}

bool nameHasRawBytes(const QString &name)
{
    for (int i = 0; i < name.size(); ++i) {
        if (isRawByteChar(name.at(i)) && !(i > 0 && name.at(i - 1).isHighSurrogate()))
            return true;
    }
    return false;
}

} // namespace Platform
