/*
 * Lists processes by walking the numbered folders of a process table and resolving the "exe" link
 * in each. A link's text alone is not enough: the entry is kept only if that path still leads to
 * the file being run and survives conversion to QString and back. Entries failing a check are
 * skipped silently, so the list may be incomplete.
 */
#include "processlist.h"

#include "filestatus.h"
#include "processnumber.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <unistd.h>

namespace Platform {

namespace {

// True when the path still names the very file (device and inode) that the process runs.
bool namesSameFile(const QByteArray &exeLink, const QByteArray &target)
{
    const FileStatus running = statusOfNative(exeLink);
    const FileStatus named = statusOfNative(target);
    return running.ok && named.isRegular() && running.id == named.id;
}

QByteArray readLink(const QByteArray &link)
{
    QByteArray buffer(PATH_MAX, Qt::Uninitialized);
    for (;;) {
        const ssize_t length = ::readlink(link.constData(), buffer.data(), size_t(buffer.size()));
        if (length < 0)
            return QByteArray();
        // readlink cuts a long target without reporting it, so a result that fills the buffer is
        // read again with twice the room: 4096 bytes into 4096 leads to a try with 8192.
        if (length < buffer.size()) {
            buffer.resize(int(length));
            return buffer;
        }
        if (buffer.size() > (1 << 20))
            return QByteArray();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

qint64 processNumber(const QString &entryName)
{
    // Any character past Latin-1 becomes '?', which no process number holds.
    const QByteArray text = entryName.toLatin1();
    return processNumberOf(text.constData(), std::size_t(text.size()));
}

QList<RunningProcess> runningProcesses()
{
    return runningProcesses(QStringLiteral("/proc"));
}

QList<RunningProcess> runningProcesses(const QString &processTable)
{
    QList<RunningProcess> processes;
    const QStringList entries = QDir(processTable).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const qint64 pid = processNumber(entry);
        if (pid == 0)
            continue;
        const QByteArray exeLink = QFile::encodeName(processTable + QLatin1Char('/') + entry + QStringLiteral("/exe"));
        // The result is also empty when the process has ended since the listing or its link may
        // not be read by this user.
        const QByteArray target = readLink(exeLink);
        // Kernel threads have no program file; a relative target is nothing we can open.
        if (target.isEmpty() || !target.startsWith('/'))
            continue;
        // For a deleted program the kernel adds " (deleted)" to the link's text, which then names
        // no file or a different one.
        if (!namesSameFile(exeLink, target))
            continue;
        const QString path = QFile::decodeName(target);
        if (QFile::encodeName(path) != target)
            continue;
        processes.append({path, pid, QFileInfo(path).fileName()});
    }
    // Entries come sorted as text, with "10" before "9", hence the sort by number.
    std::sort(processes.begin(), processes.end(),
              [](const RunningProcess &a, const RunningProcess &b) { return a.pid < b.pid; });
    return processes;
}

} // namespace Platform
