#include "threathistory.h"

#include <QFile>
#include <QSaveFile>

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
    SaveResult result;
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        result.message = out.errorString();
        return result;
    }
    for (const ThreatRecord &row : rows) {
        const QByteArray line = formatLine(row).toUtf8() + '\n';
        if (out.write(line) != line.size()) {
            result.message = out.errorString();
            out.cancelWriting();
            return result;
        }
    }
    // QSaveFile::commit() reports success when only its final flush fails (a full disk
    // with the whole content still in its buffer) and then puts an empty file in place.
    if (!out.flush() || !out.commit()) {
        result.message = out.errorString();
        out.cancelWriting();
        return result;
    }
    result.ok = true;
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
