/*
 * Reads and writes INI text as a custom QSettings format, which iniFormat registers together with
 * the two device functions. On reading, readIniData lets readLine mark out one logical line at a
 * time by byte offsets into the same buffer, then decodes the key and the value and gives the text
 * its type. On writing, writeIniData regroups the flat map by section and escapes keys and values
 * so that the reading half can undo it. Keys and values have separate escape schemes, so a change
 * to one side of either must be matched on the other.
 */
#include "inifile.h"

#include "hexdigit.h"

#include <QIODevice>
#include <QStringList>
#include <QVariant>

namespace Platform {

namespace {

const char hexDigits[] = "0123456789ABCDEF";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One logical line: from the first non-blank character to the end of the line, a ';' outside
// quotes or the end of the data. Line breaks inside quotes and escaped line breaks belong to
// the line, as in Qt's reader. Returns false at the end of the data.
bool readLine(const QByteArray &data, int &pos, int &lineStart, int &lineLength, int &equalsPos)
{
    // The offsets returned all index data, and pos carries the progress from call to call. An
    // unclosed quote makes the line run on to the end of the data.
    const int size = data.size();
    bool inQuotes = false;
    equalsPos = -1;
    lineStart = pos;
    while (lineStart < size && isLineSpace(data.at(lineStart)))
        ++lineStart;
    int i = lineStart;
    while (i < size) {
        const char c = data.at(i++);
        if (c == '=') {
            // Only the first "=" outside quotes separates key and value: in "a=b=c" it is the one
            // at offset 1, and the value is "b=c".
            if (!inQuotes && equalsPos == -1)
                equalsPos = i - 1;
        } else if (c == '\n' || c == '\r') {
            if (i == lineStart + 1) {
                ++lineStart;
            } else if (!inQuotes) {
                // The break is left unread, so it stays out of lineLength; the next call skips it
                // as leading space.
                --i;
                break;
            }
        } else if (c == '\\') {
            if (i < size) {
                // The escaped character is consumed unseen, so an escaped quote does not toggle
                // inQuotes and an escaped break does not end the line. A CR LF pair counts as one
                // break.
                const char escaped = data.at(i++);
                if (i < size) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ';') {
            if (i == lineStart + 1) {
                // A comment line: skip it and the space after it.
                while (i < size && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                while (i < size && isLineSpace(data.at(i)))
                    ++i;
                lineStart = i;
            } else if (!inQuotes) {
                // Stepping back leaves pos on the ";". For "a=1;note" this call returns "a=1", and
                // the next one starts at the ";" and skips it as a comment line.
                --i;
                break;
            }
        }
    }
    pos = i;
    lineLength = i - lineStart;
    return lineLength > 0;
}

// "%XX" and "%UXXXX" stand for characters, "\" for the key separator "/".
QString unescapedKey(const QByteArray &key, int from, int to)
{
    // The range is from inclusive to to exclusive. A surrogate pair arrives as two separate
    // escapes, and appending both halves restores the character.
    QString result;
    int i = from;
    while (i < to) {
        const uchar c = uchar(key.at(i));
        if (c == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        // A "%" in the last place has nothing after it to decode and is kept as it is; this test
        // also makes the read of the next character below stay in range.
        if (c != '%' || i == to - 1) {
            result += QLatin1Char(char(c));
            ++i;
            continue;
        }
        int digits = 2;
        int first = i + 1;
        if (key.at(i + 1) == 'U') {
            ++first;
            digits = 4;
        }
        int value = 0;
        // The length is checked before any digit is read, so an escape cut short by the end of the
        // key is never read past it.
        bool ok = first + digits <= to;
        for (int d = 0; ok && d < digits; ++d) {
            const int v = hexDigitValue(key.at(first + d));
            ok = v >= 0;
            value = value * 16 + v;
        }
        // On a bad escape only the "%" is emitted and reading resumes right after it, so "%zz"
        // comes out unchanged.
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        // For "%41" the value is 4 * 16 + 1 = 65, the letter "A".
        result += QChar(ushort(value));
        i = first + digits;
    }
    return result;
}

// Reverses unescapedKey. Since "\" stands for the separator, a real backslash in a key must not be
// written bare; it falls to the hexadecimal branch and becomes "%5C", as a space becomes "%20".
void escapeKey(const QString &key, QByteArray &out)
{
    for (const QChar qc : key) {
        uint c = qc.unicode();
        if (c == '/') {
            out += '\\';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                   || c == '.') {
            out += char(c);
        } else if (c <= 0xFF) {
            out += '%';
            out += hexDigits[c / 16];
            out += hexDigits[c % 16];
        } else {
            out += "%U";
            char code[4];
            // Filled from the last digit backwards, because each step takes the lowest four bits:
            // U+20AC gives "%U20AC".
            for (int i = 3; i >= 0; --i) {
                code[i] = hexDigits[c % 16];
                c >>= 4;
            }
            out.append(code, 4);
        }
    }
}

void chopTrailingBlanks(QString &text, int limit)
{
    int n = text.size();
    while (n > limit && (text.at(n - 1) == QLatin1Char(' ') || text.at(n - 1) == QLatin1Char('\t')))
        --n;
    text.truncate(n);
}

// The value's text: quotes group, escapes stand for characters, an unquoted "," makes a
// list. Bytes outside ASCII are Latin-1, as Qt reads them without a codec. Returns true for
// a list (then in *list).
bool unescapedValue(const QByteArray &data, int from, int to, QString &text, QStringList &list)
{
    // The caller passes text and list empty, as both are only appended to. For a list, text ends
    // up holding just the last item.
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    // Blanks at the end of an unquoted part are dropped, but never those that an escape or a
    // closing quote produced: the chop stops at the length the text had after either.
    int chopLimit = 0;
    bool chop = true;
    int i = from;
    auto skipBlanks = [&] {
        while (i < to && isBlank(data.at(i)))
            ++i;
        // Moving the limit up to the current length protects whatever is already in text from the
        // later chop.
        chopLimit = text.size();
    };
    skipBlanks();
    while (i < to) {
        const char c = data.at(i);
        if (c == '\\') {
            ++i;
            if (i >= to) {
                // Leaving the loop here skips the update of chopLimit, so the final chop is
                // switched off instead. The same holds for the other early exits below.
                chop = false;
                break;
            }
            const char e = data.at(i++);
            bool done = true;
            switch (e) {
            case 'a':
                text += QLatin1Char('\a');
                break;
            case 'b':
                text += QLatin1Char('\b');
                break;
            case 'f':
                text += QLatin1Char('\f');
                break;
            case 'n':
                text += QLatin1Char('\n');
                break;
            case 'r':
                text += QLatin1Char('\r');
                break;
            case 't':
                text += QLatin1Char('\t');
                break;
            case 'v':
                text += QLatin1Char('\v');
                break;
            case '"':
            case '?':
            case '\'':
            case '\\':
                text += QLatin1Char(e);
                break;
            default:
                done = false;
                break;
            }
            if (!done && e == 'x') {
                if (i >= to) {
                    chop = false;
                    break;
                }
                if (hexDigitValue(data.at(i)) >= 0) {
                    quint32 value = 0;
                    // Takes as many hexadecimal digits as follow, not a fixed number, and keeps
                    // the low 16 bits: "\x41" is "A", while "\x12345" ends as 0x2345. This is why
                    // escapeString must also escape a digit that follows such an escape.
                    while (i < to && hexDigitValue(data.at(i)) >= 0)
                        value = ((value << 4) | quint32(hexDigitValue(data.at(i++)))) & 0xFFFFu;
                    text += QChar(ushort(value));
                    done = true;
                    if (i >= to) {
                        chop = false;
                        break;
                    }
                }
            } else if (!done && e >= '0' && e <= '7') {
                // Octal works the same way, with no limit on the digits: "\101" is 1 * 64 + 0 * 8
                // + 1 = 65, again "A".
                quint32 value = quint32(e - '0');
                while (i < to && data.at(i) >= '0' && data.at(i) <= '7')
                    value = ((value << 3) | quint32(data.at(i++) - '0')) & 0xFFFFu;
                text += QChar(ushort(value));
                done = true;
                if (i >= to) {
                    chop = false;
                    break;
                }
            } else if (!done && (e == '\n' || e == '\r')) {
                // An escaped line break continues the value on the next line.
                if (i < to) {
                    const char next = data.at(i);
                    if ((next == '\n' || next == '\r') && next != e)
                        ++i;
                }
            }
            // Any other escaped character is dropped.
            chopLimit = text.size();
            continue;
        }
        if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            // Blanks between the closing quote and the next comma are not part of the value.
            if (!inQuotes)
                skipBlanks();
            continue;
        }
        if (c == ',' && !inQuotes) {
            // In a list such as a , "b " the first item loses its trailing blank and becomes "a",
            // while the quoted one keeps it.
            if (!quoted)
                chopTrailingBlanks(text, chopLimit);
            isList = true;
            list.append(text);
            // Must come before skipBlanks, which takes the new chop limit from the length of text;
            // quoted is likewise reset for each item.
            text.clear();
            quoted = false;
            ++i;
            skipBlanks();
            continue;
        }
        // The search starts one past i, so a comma inside quotes, which no branch above consumed,
        // is taken as plain text and the loop still advances.
        int j = i + 1;
        while (j < to && data.at(j) != '\\' && data.at(j) != '"' && data.at(j) != ',')
            ++j;
        text += QString::fromLatin1(data.constData() + i, j - i);
        i = j;
    }
    if (chop && !quoted)
        chopTrailingBlanks(text, chopLimit);
    // The last item has no comma after it and is added here, so "a," yields two items, the second
    // empty.
    if (isList)
        list.append(text);
    return isList;
}

// The typed spellings of Qt's writer that are safe to honour. "@Variant(", "@DateTime(" and
// the geometry types go through a binary decoder and stay text here.
QVariant valueOf(const QString &text)
{
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.endsWith(QLatin1Char(')'))) {
        // The prefix has 11 characters and the closing bracket one more, hence size - 12:
        // "@ByteArray(ab)" has 14 characters and yields the 2 in "ab". The "@String(" case below
        // works alike with 8 and 9.
        if (text.startsWith(QLatin1String("@ByteArray(")))
            return text.mid(11, text.size() - 12).toLatin1();
        if (text.startsWith(QLatin1String("@String(")))
            return text.mid(8, text.size() - 9);
        if (text == QLatin1String("@Invalid()"))
            return QVariant();
    }
    // A doubled "@" marks ordinary text that begins with "@"; textOf adds the extra one.
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    return text;
}

QVariant listValueOf(const QStringList &list)
{
    QStringList strings = list;
    for (int i = 0; i < strings.size(); ++i) {
        if (!strings.at(i).startsWith(QLatin1Char('@')))
            continue;
        if (strings.at(i).startsWith(QLatin1String("@@"))) {
            strings[i].remove(0, 1);
            continue;
        }
        // One item with a single leading "@" turns the whole result into a variant list. It is
        // rebuilt from list, not strings, because earlier items in strings may already have lost
        // their extra "@" and would be decoded twice.
        QVariantList variants;
        for (const QString &item : list)
            variants.append(valueOf(item));
        return variants;
    }
    return strings;
}

QString normalizedKey(const QString &key)
{
    // Drops empty parts, so "a//b/" becomes "a/b" and a key made of slashes alone becomes empty,
    // which readIniData skips.
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

void escapeString(const QString &text, QByteArray &out)
{
    // The buffer already holds the key and perhaps earlier items, so the quoting below must look
    // only at what is added from here on.
    const int start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    for (const QChar qc : text) {
        const uint c = qc.unicode();
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        // A digit right after "\0" or "\x.." would be read as part of that escape, so it is
        // written as an escape too: "1" becomes "\x31". The flag stays set, since the next digit
        // would run into this one in the same way.
        if (escapeNextIfDigit && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            out += "\\x";
            out += QByteArray::number(c, 16);
            continue;
        }
        escapeNextIfDigit = false;
        switch (c) {
        case '\0':
            out += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(c);
            break;
        default:
            if (c <= 0x1F || c >= 0x7F) {
                // Separate appends: "+=" of a concatenation would reserve the exact size each time.
                out += "\\x";
                out += QByteArray::number(c, 16);
                escapeNextIfDigit = true;
            } else {
                out += char(c);
            }
        }
    }
    // The reader would treat a bare ";" or "," as syntax and trim blanks at either end, so such
    // text is quoted. The size test keeps empty text from indexing past the end of the buffer.
    if (needsQuotes || (start < out.size() && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

QString textOf(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("@Invalid()");
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        // Latin-1 maps each byte to one character, so the bytes survive the way through text and
        // back through toLatin1.
        return QStringLiteral("@ByteArray(") + QString::fromLatin1(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    // Other types are stored in their string form and read back as text: the number 42 returns as
    // the string "42".
    QString text = value.toString();
    if (text.contains(QChar::Null))
        return QStringLiteral("@String(") + text + QLatin1Char(')');
    // Without the extra "@", text such as "@Invalid()" would be read back as a typed value.
    if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));
    return text;
}

void escapeValue(const QVariant &value, QByteArray &out)
{
    const int type = value.userType();
    if (type == QMetaType::QStringList || type == QMetaType::QVariantList) {
        const QVariantList items = value.toList();
        // An empty list would leave no text at all, so it is stored as the invalid value and reads
        // back as that, not as a list. A list of one item has no comma and reads back as a single
        // value.
        if (items.isEmpty()) {
            out += "@Invalid()";
            return;
        }
        for (int i = 0; i < items.size(); ++i) {
            if (i != 0)
                out += ", ";
            escapeString(textOf(items.at(i)), out);
        }
        return;
    }
    escapeString(textOf(value), out);
}

bool readDevice(QIODevice &device, QSettings::SettingsMap &map)
{
    return readIniData(device.readAll(), map);
}

bool writeDevice(QIODevice &device, const QSettings::SettingsMap &map)
{
    const QByteArray data = writeIniData(map);
    // A short write counts as failure, not only an error result of -1.
    return device.write(data) == data.size();
}

} // namespace

bool readIniData(const QByteArray &data, QSettings::SettingsMap &map)
{
    // Skips a UTF-8 byte order mark, which would otherwise hide a "[" at the very start of the
    // data.
    int pos = data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    QString section;
    int lineStart = 0;
    int lineLength = 0;
    int equalsPos = -1;
    while (readLine(data, pos, lineStart, lineLength, equalsPos)) {
        const char first = data.at(lineStart);
        if (first == '[') {
            const int close = data.indexOf(']', lineStart);
            // The search for "]" runs through the whole data and may find one on a later line;
            // then, as when there is none, the rest of this line is the name.
            const QByteArray name = (close == -1 || close >= lineStart + lineLength)
                ? data.mid(lineStart + 1, lineLength - 1).trimmed()
                : data.mid(lineStart + 1, close - lineStart - 1).trimmed();
            // Keys under [General] get no group prefix, while [%General] names a real group called
            // General. Both are tested before unescapedKey, which would leave that "%" in the
            // name.
            if (name.compare("general", Qt::CaseInsensitive) == 0)
                section.clear();
            else if (name.compare("%general", Qt::CaseInsensitive) == 0)
                section = QString::fromLatin1(name.mid(1)) + QLatin1Char('/');
            else
                section = unescapedKey(name, 0, name.size()) + QLatin1Char('/');
            continue;
        }
        if (equalsPos == -1)
            continue; // not a key: skipped, as a damaged line
        int keyEnd = equalsPos;
        while (keyEnd > lineStart && isBlank(data.at(keyEnd - 1)))
            --keyEnd;
        const QString key = normalizedKey(section + unescapedKey(data, lineStart, keyEnd));
        if (key.isEmpty())
            continue;
        QString text;
        QStringList list;
        const bool isList = unescapedValue(data, equalsPos + 1, lineStart + lineLength, text, list);
        // When a key occurs twice, the later line replaces the earlier one.
        map.insert(key, isList ? listValueOf(list) : valueOf(text));
    }
    // Damaged lines are passed over rather than failing the file: a settings class that
    // reports a format error refuses to save, and the program must be able to repair it.
    return true;
}

QByteArray writeIniData(const QSettings::SettingsMap &map)
{
    // Keys without a group go into [General], first; every other group follows in order.
    QMap<QString, QVector<QPair<QString, QVariant>>> sections;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Only the first slash splits off the section: "a/b/c" goes into [a] as the key "b/c",
        // which escapeKey writes as "b\c".
        const int slash = it.key().indexOf(QLatin1Char('/'));
        const QString section = slash < 0 ? QString() : it.key().left(slash);
        const QString key = slash < 0 ? it.key() : it.key().mid(slash + 1);
        sections[section].append(qMakePair(key, it.value()));
    }
    QByteArray out;
    bool first = true;
    for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
        if (!first)
            out += '\n';
        first = false;
        // The empty section name sorts before the others in the QMap, which is what puts [General]
        // first.
        if (it.key().isEmpty()) {
            out += "[General]";
        } else if (it.key().compare(QLatin1String("general"), Qt::CaseInsensitive) == 0) {
            out += "[%General]";
        } else {
            out += '[';
            escapeKey(it.key(), out);
            out += ']';
        }
        out += '\n';
        for (const auto &entry : it.value()) {
            escapeKey(entry.first, out);
            out += '=';
            escapeValue(entry.second, out);
            out += '\n';
        }
    }
    return out;
}

QSettings::Format iniFormat()
{
    // The static makes registration happen once, on the first call; registering again would use up
    // another of the limited custom format slots and return a different value.
    static const QSettings::Format format
        = QSettings::registerFormat(QStringLiteral("ini"), readDevice, writeDevice, Qt::CaseSensitive);
    return format;
}

} // namespace Platform
