#include "threathistory.h"

#include "platform/atomicfile.h"
#include "platform/linefile.h"

namespace {
const QByteArray kSeparator = QByteArrayLiteral("$@");
} // namespace

namespace ThreatHistory {

QString filePath(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/data.txt");
}

QByteArray formatLine(const ThreatRecord &row)
{
    return Platform::encodeField(row.name) + kSeparator + Platform::encodeField(row.path) + kSeparator
        + (row.ticked ? '1' : '0');
}

ThreatRecord parseLine(const QByteArray &line)
{
    ThreatRecord row;
    const int first = line.indexOf(kSeparator);
    row.name = Platform::decodeField(first < 0 ? line : line.left(first));
    if (first >= 0) {
        const int start = first + kSeparator.size();
        const int second = line.indexOf(kSeparator, start);
        row.path = Platform::decodeField(line.mid(start, second < 0 ? -1 : second - start));
    }
    row.ticked = true;
    return row;
}

bool save(const QString &file, const QVector<ThreatRecord> &rows, QString *error)
{
    QByteArray content;
    for (const ThreatRecord &row : rows)
        content += formatLine(row) + '\n';
    return Platform::writeFileAtomically(file, content, error);
}

QVector<ThreatRecord> load(const QString &file)
{
    const QList<QByteArray> lines = Platform::readLines(file);
    QVector<ThreatRecord> rows;
    rows.reserve(lines.size());
    for (const QByteArray &line : lines)
        rows.append(parseLine(line));
    return rows;
}

} // namespace ThreatHistory
