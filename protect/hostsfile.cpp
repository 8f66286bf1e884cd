#include "hostsfile.h"

#include "platform/atomicfile.h"
#include "platform/ownfile.h"
#include "platform/writeaccess.h"

#include <QDir>
#include <QFileInfo>
#include <QList>

namespace HostsFile {

const char beginMarker[] = "# BEGIN Brevald Antivirus block list";
const char endMarker[] = "# END Brevald Antivirus block list";

namespace {

// Line end of the platform's text files; the block is written with it whatever the block
// list uses.
#ifdef Q_OS_WIN
const char eol[] = "\r\n";
#else
const char eol[] = "\n";
#endif

// Lines with their line ends, so that untouched lines go back out byte for byte.
QList<QByteArray> splitLines(const QByteArray &data)
{
    QList<QByteArray> lines;
    int start = 0;
    while (start < data.size()) {
        const int newline = data.indexOf('\n', start);
        const int end = newline < 0 ? data.size() : newline + 1;
        lines << data.mid(start, end - start);
        start = end;
    }
    return lines;
}

QByteArray withoutLineEnd(QByteArray line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool isMarker(const QByteArray &line, const char *marker)
{
    return withoutLineEnd(line).trimmed() == marker;
}

bool isAnyMarker(const QByteArray &line)
{
    return isMarker(line, beginMarker) || isMarker(line, endMarker);
}

// The file's lines without the program's block(s). *blockAt receives the line index, in the
// result, where the first block stood (-1 when there was none). Marker lines that do not
// pair up are dropped as well: they are the program's, and left in place they would pair
// with a later marker and swallow the user's lines in between.
QList<QByteArray> userLines(const QByteArray &hosts, int *blockAt)
{
    const QList<QByteArray> lines = splitLines(hosts);
    QList<QByteArray> kept;
    *blockAt = -1;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (isMarker(line, beginMarker)) {
            int end = i + 1;
            while (end < lines.size() && !isMarker(lines.at(end), endMarker) && !isMarker(lines.at(end), beginMarker))
                ++end;
            if (*blockAt < 0)
                *blockAt = kept.size();
            if (end < lines.size() && isMarker(lines.at(end), endMarker))
                i = end; // skip the whole block
            continue; // a lone begin marker: drop the marker only
        }
        if (isMarker(line, endMarker)) {
            if (*blockAt < 0)
                *blockAt = kept.size();
            continue;
        }
        kept << line;
    }
    return kept;
}

QByteArray blockFrom(const QByteArray &blockList)
{
    QByteArray block = QByteArray(beginMarker) + eol;
    const QList<QByteArray> lines = splitLines(blockList);
    for (const QByteArray &line : lines) {
        if (isAnyMarker(line))
            continue;
        // Two appends: "+=" of a concatenation reserves the exact new size every time, which
        // makes building a long block list quadratic.
        block += withoutLineEnd(line);
        block += eol;
    }
    block += QByteArray(endMarker) + eol;
    return block;
}

struct FileContent
{
    bool readable = false;
    bool exists = false;
    QByteArray data;
    QString reason; // why not readable
};

// A missing file reads as empty. Anything else is read only when it is a regular file, so a
// pipe or a device in its place fails at once instead of blocking; the hosts file may be a
// link on purpose, and a link is followed for either file.
FileContent readFile(const QString &path)
{
    FileContent content;
    if (!QFileInfo::exists(path)) {
        content.readable = true;
        return content;
    }
    content.exists = true;
    content.readable = Platform::readOwnFile(path, &content.data, &content.reason, Platform::OwnFileLinks::Follow);
    return content;
}

Result unreadable(const QString &hostsPath, const FileContent &content)
{
    Result result;
    result.ok = false;
    result.error = QStringLiteral("the hosts file %1 could not be read (%2); it was left unchanged")
                       .arg(hostsPath, content.reason);
    return result;
}

Result replaceContent(const QString &hostsPath, const FileContent &current, const QByteArray &wanted)
{
    Result result;
    result.ok = true;
    if (wanted == current.data && (current.exists || wanted.isEmpty()))
        return result;

    // Keep the file as it was before the program first changed it, for the user to go back to.
    const QString backup = backupPath(hostsPath);
    QString reason;
    if (current.exists && !QFileInfo::exists(backup) && !Platform::writeFileAtomically(backup, current.data, &reason)) {
        result.ok = false;
        result.error = QStringLiteral("could not keep a backup of %1 in %2 (%3); the hosts file was left unchanged")
                           .arg(hostsPath, backup, Platform::systemFileRefusal(backup, reason));
        return result;
    }
    // An administrator may have made the hosts file a link on purpose: it stays one.
    if (!Platform::writeFileAtomically(hostsPath, wanted, &reason, Platform::LinkPolicy::WriteTarget)) {
        result.ok = false;
        result.error = QStringLiteral("the hosts file %1 could not be written (%2); it was left unchanged")
                           .arg(hostsPath, Platform::systemFileRefusal(hostsPath, reason));
        return result;
    }
    result.changed = true;
    return result;
}

} // namespace

QString backupPath(const QString &hostsPath)
{
    return hostsPath + QStringLiteral(".brevald-backup");
}

QString blockListIn(const QString &appLocation)
{
    return QDir::cleanPath(appLocation + QStringLiteral("/hosts.txt"));
}

QByteArray withBlock(const QByteArray &hosts, const QByteArray &blockList)
{
    int blockAt = -1;
    const QList<QByteArray> kept = userLines(hosts, &blockAt);
    QByteArray result;
    for (int i = 0; i < kept.size(); ++i) {
        if (i == blockAt)
            result += blockFrom(blockList);
        result += kept.at(i);
    }
    if (blockAt < 0 || blockAt >= kept.size()) {
        // Appended after the user's last line, which may lack its line end.
        if (!result.isEmpty() && !result.endsWith('\n'))
            result += eol;
        result += blockFrom(blockList);
    }
    return result;
}

QByteArray withoutBlock(const QByteArray &hosts)
{
    int blockAt = -1;
    const QList<QByteArray> kept = userLines(hosts, &blockAt);
    if (blockAt < 0)
        return hosts;
    QByteArray result;
    for (const QByteArray &line : kept)
        result += line;
    return result;
}

Result enable(const QString &hostsPath, const QString &blockListPath)
{
    const FileContent hosts = readFile(hostsPath);
    if (!hosts.readable)
        return unreadable(hostsPath, hosts);
    const FileContent blockList = readFile(blockListPath);
    const bool haveBlockList = blockList.readable && blockList.exists;
    Result result
        = replaceContent(hostsPath, hosts, withBlock(hosts.data, haveBlockList ? blockList.data : QByteArray()));
    if (result.ok && !haveBlockList) {
        result.ok = false;
        const QString reason = blockList.readable ? QStringLiteral("it does not exist") : blockList.reason;
        result.error = QStringLiteral("the block list %1 could not be read (%2); the hosts file holds an empty block")
                           .arg(blockListPath, reason);
    }
    return result;
}

Result disable(const QString &hostsPath)
{
    const FileContent hosts = readFile(hostsPath);
    if (!hosts.readable)
        return unreadable(hostsPath, hosts);
    // Nothing to remove from a file that is not there; replaceContent() leaves it absent.
    return replaceContent(hostsPath, hosts, withoutBlock(hosts.data));
}

} // namespace HostsFile
