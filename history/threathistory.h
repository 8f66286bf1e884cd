#pragma once

#include <QPair>
#include <QSet>
#include <QString>
#include <QVector>

// One row of the threat table as the history file keeps it.
struct ThreatRecord
{
    QString name;
    QString path;
    bool ticked = true;

    bool operator==(const ThreatRecord &other) const
    {
        return name == other.name && path == other.path && ticked == other.ticked;
    }
};

// The threat table's file, "config/data.txt": one line per row, in table order, laid out as
// name$@path$@1 (0 for an unticked row), UTF-8, nothing else in the file. The path is the
// file's name as Platform::nameFromBytes gives it, so that it leads back to the very bytes
// the file system holds; a field the plain form cannot carry (a line break, "$@", bytes that
// are not UTF-8) is written in the escaped form of Platform::encodeField.
namespace ThreatHistory {

QString filePath(const QString &appLocation);

// Rewrites the whole file. The new content replaces the old only once it is completely on
// disk, so a full disk or a crash mid-write leaves the previous history intact; *error then
// says why the file was left as it was.
bool save(const QString &file, const QVector<ThreatRecord> &rows, QString *error = nullptr);

// Every row of the file, in order. Each comes back ticked: the saved state is not restored.
// A missing or unreadable file gives no rows.
QVector<ThreatRecord> load(const QString &file);

// One line without its line break. A line without "$@" is all name, with an empty path.
ThreatRecord parseLine(const QByteArray &line);
QByteArray formatLine(const ThreatRecord &row);

// The threats a table holds already. A find is the same threat as a row when both its path
// and its threat name are the row's: finding it again (the next scan of the same folder, a
// restart in between) adds no row. One find still gives a row for each listing of its
// digest, which all carry the one name the lookup gives; a file found under another name is
// another threat.
class RecordedThreats
{
public:
    void clear() { m_keys.clear(); }
    void add(const QString &name, const QString &path) { m_keys.insert(qMakePair(name, path)); }
    bool contains(const QString &name, const QString &path) const { return m_keys.contains(qMakePair(name, path)); }

private:
    QSet<QPair<QString, QString>> m_keys;
};

} // namespace ThreatHistory
