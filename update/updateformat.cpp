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
    return reply;
}

QByteArray formatVersionReply(qint64 number, qint64 listSize, const QString &address)
{
    // No line break at the end: the address field is used untrimmed.
    return QByteArray::number(number) + '@' + QByteArray::number(listSize) + '@' + address.toUtf8();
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
    return QFileInfo(url.path(QUrl::FullyDecoded)).fileName();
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
