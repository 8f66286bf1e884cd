#include "nativename.h"

namespace Platform {

namespace {

constexpr ushort kRawBase = 0xDC00;

bool isRawByteChar(QChar c)
{
    return c.unicode() >= kRawBase + 0x80 && c.unicode() <= kRawBase + 0xFF;
}

// Length of the valid UTF-8 sequence that starts at data[i], or 0 when it is not one
// (overlong forms, encoded surrogates and values past U+10FFFF are not).
int validSequenceLength(const unsigned char *data, int size, int i)
{
    const unsigned char lead = data[i];
    if (lead < 0x80)
        return 1;
    int length;
    uint value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        if ((data[i + k] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (data[i + k] & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
        return 0;
    if (value >= 0xD800 && value <= 0xDFFF)
        return 0;
    return length;
}

// QString::fromUtf8 takes a leading byte-order mark for a marker and drops it; in a name it
// is a character like any other.
void appendUtf8(QString &name, const char *data, int size)
{
    if (size >= 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF') {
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
        const int length = validSequenceLength(data, size, i);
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
