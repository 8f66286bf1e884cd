/*
 * Turns threat rows into lines of text and back. Saving joins the formatted rows and hands them
 * over as one atomic write; loading parses each line into a row, so order and count carry over.
 */
#include "threathistory.h"

#include "platform/atomicfile.h"
#include "platform/linefile.h"

namespace ThreatHistory {

QString filePath(const QString &appLocation)
{
    return appLocation + QStringLiteral("/config/data.txt");
}

QByteArray formatLine(const ThreatRecord &row)
{
    // An unticked row "Test" at "/tmp/x" becomes Test$@/tmp/x$@0.
    return Platform::encodeField(row.name) + Platform::kFieldSeparator + Platform::encodeField(row.path)
        + Platform::kFieldSeparator + (row.ticked ? '1' : '0');
}

ThreatRecord parseLine(const QByteArray &line)
{
    ThreatRecord row;
    row.name = Platform::fieldAt(line, 0);
    row.path = Platform::fieldAt(line, 1);
    row.ticked = true;
    return row;
}

bool save(const QString &file, const QVector<ThreatRecord> &rows, QString *error)
{
    QByteArray content;
    // The last row gets a line break too; no rows give an empty file.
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
