#include "threathistory.h"

#include "platform/atomicfile.h"

#include <QFile>

namespace {
const QLatin1String kSeparator("$@");

QString withoutLineBreak(QByteArray line)
{
    // The line break is not part of the last field: kept, it would be written back inside
    // the name and split the row in two at the next start.
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}
} // namespace

namespace ThreatHistory {

QString filePath(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/data.txt");
}

QString formatLine(const ThreatRecord &row)
{
    return row.name + kSeparator + row.path + kSeparator + (row.ticked ? QLatin1Char('1') : QLatin1Char('0'));
}

ThreatRecord parseLine(const QString &line)
{
    const QStringList parts = line.split(kSeparator);
    ThreatRecord row;
    row.name = parts.value(0);
    row.path = parts.value(1);
    row.ticked = true;
    return row;
}

SaveResult save(const QString &file, const QVector<ThreatRecord> &rows)
{
    QByteArray content;
    for (const ThreatRecord &row : rows)
        content += formatLine(row).toUtf8() + '\n';
    SaveResult result;
    result.ok = Platform::writeFileAtomically(file, content, &result.message);
    return result;
}

QVector<ThreatRecord> load(const QString &file)
{
    QVector<ThreatRecord> rows;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return rows;
    while (!in.atEnd())
        rows.append(parseLine(withoutLineBreak(in.readLine())));
    return rows;
}

} // namespace ThreatHistory
