#include "threathistory.h"

#include "platform/atomicfile.h"
#include "platform/linefile.h"

namespace {
const QLatin1String kSeparator("$@");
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
    const QStringList lines = Platform::readUtf8Lines(file);
    QVector<ThreatRecord> rows;
    rows.reserve(lines.size());
    for (const QString &line : lines)
        rows.append(parseLine(line));
    return rows;
}

} // namespace ThreatHistory
