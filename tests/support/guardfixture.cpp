/*
 * Supplies guard tests with programs they can start, recognise and end. Executables are either a
 * copy of "sleep" with a digest of its own or shell scripts; a logging script writes its calls to
 * a file that loggedCalls() parses again. RunningProgram then keeps one child process and makes
 * sure it does not outlive the test.
 */
#include "guardfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

namespace GuardFixture {

QString makeUniqueProgram(const QString &path)
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    if (sleep.isEmpty())
        return QString();
    QFile source(sleep);
    if (!source.open(QIODevice::ReadOnly))
        return QString();
    QByteArray content = source.readAll();
    // Sixteen random bytes after the end of the program image: the loader ignores them, but the
    // digest changes.
    content += QUuid::createUuid().toRfc4122();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile copy(path);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) || copy.write(content) != content.size())
        return QString();
    // Linux refuses to execute a file that is still open for writing, and closing also flushes the
    // buffered bytes.
    copy.close();
    copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    return TestFiles::md5(content);
}

bool writeScript(const QString &path, const QByteArray &body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write("#!/bin/sh\n" + body);
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool writeLoggingStandIn(const QString &folder, const QString &name, const QByteArray &extra)
{
    // The "--" line is written before the arguments, so a call without any is logged too.
    const QByteArray body = "log=\"$(dirname \"$0\")/" + QFile::encodeName(name)
        + ".log\"\n"
          "echo -- >> \"$log\"\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
        + extra;
    return writeScript(QDir(folder).filePath(name), body);
}

// A log of "--", "a", "b", "--" gives two calls, the first with a and b, the second empty. Empty
// lines are skipped, and a missing log gives no calls.
QList<QStringList> loggedCalls(const QString &folder, const QString &name)
{
    QList<QStringList> calls;
    const QStringList lines
        = QString::fromUtf8(readAll(QDir(folder).filePath(name + QStringLiteral(".log")))).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line == QLatin1String("--"))
            calls.append(QStringList());
        else if (!calls.isEmpty() && !line.isEmpty())
            calls.last() << line;
    }
    return calls;
}

} // namespace GuardFixture

RunningProgram::~RunningProgram()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool RunningProgram::start(const QString &program, const QStringList &arguments)
{
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    // With no pipe for its output, the child cannot stall on a full one that nobody reads.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(QIODevice::ReadOnly);
    return m_process.waitForStarted(5000);
}

// Blocks for the whole time when the program does keep running.
bool RunningProgram::stillRunning(int ms)
{
    return m_process.state() == QProcess::Running && !m_process.waitForFinished(ms);
}

bool RunningProgram::waitEnded(int ms)
{
    // waitForFinished() returns false for a process that has already ended, so that case is
    // answered first.
    if (m_process.state() == QProcess::NotRunning)
        return true;
    return m_process.waitForFinished(ms);
}
