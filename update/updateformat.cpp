#include "updateformat.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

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
    reply.listDigest = fields.value(3);
    reply.signature = fields.value(4);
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

QByteArray formatSignatureLine(const QString &name, const QString &digest, qint64 update)
{
    return name.toUtf8() + '@' + digest.toUtf8() + '@' + QByteArray::number(update) + '\n';
}

} // namespace UpdateFormat
