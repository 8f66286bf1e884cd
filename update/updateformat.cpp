#include "updateformat.h"

#include "platform/hexdigit.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace UpdateFormat {

namespace {
const QChar kSeparator = QLatin1Char('@');
}

VersionReply parseVersionReply(const QByteArray &body)
{
    const QStringList fields = QString::fromUtf8(body).split(kSeparator, Qt::KeepEmptyParts);
    VersionReply reply;
    reply.fieldCount = int(fields.size());
    reply.number = fields.value(0);
    reply.size = fields.value(1);
    reply.address = fields.value(2);
    const QString digest = fields.value(3);
    if (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](QChar c) {
            return c.unicode() < 0x80 && Platform::hexDigitValue(char(c.unicode())) >= 0;
        })) {
        reply.listDigest = digest.toLower();
        reply.signature = fields.value(4);
    }
    // From the bytes, not the decoded text: a byte that does not decode must still count.
    const QList<QByteArray> raw = body.split('@');
    reply.signedPart = signedPart(raw.value(0), raw.value(1), raw.value(3));
    return reply;
}

QByteArray formatVersionReply(qint64 number, qint64 listSize, const QString &address, const QByteArray &listDigest,
                              const QByteArray &signature)
{
    // No line break at the end: the last field is used untrimmed.
    QByteArray reply = QByteArray::number(number) + '@' + QByteArray::number(listSize) + '@' + address.toUtf8();
    if (!listDigest.isEmpty()) {
        reply += '@' + listDigest;
        if (!signature.isEmpty())
            reply += '@' + signature;
    }
    return reply;
}

QByteArray signedPart(const QByteArray &number, const QByteArray &size, const QByteArray &listDigest)
{
    return number + '@' + size + '@' + listDigest;
}

qint64 number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

QString fileNameOf(const QString &address)
{
    const QUrl url(address, QUrl::TolerantMode);
    const QString name = QFileInfo(url.path(QUrl::FullyDecoded)).fileName();
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

SignatureLine parseSignatureLine(const QByteArray &rawLine)
{
    const QStringList fields = QString::fromUtf8(rawLine).trimmed().split(kSeparator, Qt::KeepEmptyParts);
    SignatureLine line;
    line.name = fields.value(0).trimmed();
    line.digest = fields.value(1).trimmed();
    line.update = number(fields.value(2));
    return line;
}

namespace {

// The blanks QString::trimmed() removes, among the bytes of a plain line.
bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void trim(const char **begin, const char **end)
{
    while (*begin < *end && isBlank(**begin))
        ++*begin;
    while (*end > *begin && isBlank((*end)[-1]))
        --*end;
}

} // namespace

void parseSignatureLine(const char *raw, int size, SignatureLineBytes *line)
{
    // Printable ASCII and blanks decode to the same characters and are trimmed alike, so
    // such a line is cut in place. Any other byte (a multi-byte character, one that does
    // not decode, a zero that ends the text) and a line of fewer than three fields, whose
    // missing fields the text form tells from empty ones, take the text form.
    const char *end = raw + size;
    const char *at[2] = {nullptr, nullptr};
    int separators = 0;
    bool plain = true;
    for (const char *p = raw; p < end && plain; ++p) {
        const char c = *p;
        if (c == '@' && separators < 2)
            at[separators++] = p;
        plain = (c >= ' ' && c <= '~') || isBlank(c);
    }
    if (plain && separators == 2) {
        const char *begin = raw;
        trim(&begin, &end);
        const char *nameEnd = at[0];
        trim(&begin, &nameEnd);
        const char *digest = at[0] + 1;
        const char *digestEnd = at[1];
        trim(&digest, &digestEnd);
        const char *number = at[1] + 1;
        const char *numberEnd = static_cast<const char *>(std::memchr(number, '@', size_t(end - number)));
        if (!numberEnd)
            numberEnd = end;
        line->name = begin;
        line->nameSize = int(nameEnd - begin);
        line->digest = digest;
        line->digestSize = int(digestEnd - digest);
        qint64 value = 0;
        const char *p = number;
        for (; p < numberEnd && p - number < 18 && *p >= '0' && *p <= '9'; ++p)
            value = value * 10 + (*p - '0');
        line->update = p == numberEnd && p > number
            ? value
            : UpdateFormat::number(QString::fromLatin1(number, int(numberEnd - number)));
        return;
    }
    const SignatureLine text = parseSignatureLine(QByteArray::fromRawData(raw, size));
    const QByteArray name = text.name.toUtf8();
    line->spare = name + text.digest.toUtf8();
    line->name = text.name.isNull() ? nullptr : line->spare.constData();
    line->nameSize = int(name.size());
    line->digest = text.digest.isNull() ? nullptr : line->spare.constData() + name.size();
    line->digestSize = int(line->spare.size() - name.size());
    line->update = text.update;
}

QByteArray formatSignatureLine(const QString &name, const QString &digest, qint64 update)
{
    return name.toUtf8() + '@' + digest.toUtf8() + '@' + QByteArray::number(update) + '\n';
}

} // namespace UpdateFormat
