#include "commandrunner.h"

#include "platform/companions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

CommandRunner::CommandRunner(QString companionFolder, int timeoutMs)
    : m_companionFolder(std::move(companionFolder))
    , m_timeoutMs(timeoutMs)
{ }

QStringList CommandRunner::splitCommand(const QString &commandLine)
{
    return QProcess::splitCommand(commandLine);
}

QString CommandRunner::quoted(const QString &word, Quote when)
{
    bool needsQuotes = when == Quote::Always || word.isEmpty();
    for (int i = 0; i < word.size() && !needsQuotes; ++i)
        needsQuotes = word.at(i).isSpace() || word.at(i) == QLatin1Char('"');
    if (!needsQuotes)
        return word;
    QString inner = word;
    inner.replace(QLatin1Char('"'), QLatin1String("\"\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QString CommandRunner::resolveProgram(const QString &word) const
{
    if (word.isEmpty())
        return QString();
    const QString installedFolder = QCoreApplication::instance() ? Platform::companionFolder() : QString();
    if (word.contains(QLatin1Char('/'))) {
        const QFileInfo info(word);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
        // Rules name a companion by the application folder, which holds only data on an
        // installed copy: the program is where the companions were installed. Only that
        // folder is redirected; any other missing path stays missing.
        if (m_companionFolder.isEmpty() || installedFolder.isEmpty()
            || QDir::cleanPath(info.absolutePath()) != QDir::cleanPath(QDir(m_companionFolder).absolutePath()))
            return QString();
        const QFileInfo installed(QDir(installedFolder).filePath(info.fileName()));
        return installed.isFile() && installed.isExecutable() ? installed.absoluteFilePath() : QString();
    }
    // The companions ship beside the executable; the data folder may be another place
    // (a user data folder found first), so the program's own folder is asked as well.
    QStringList folders;
    if (!m_companionFolder.isEmpty())
        folders << m_companionFolder;
    if (!installedFolder.isEmpty())
        folders << installedFolder;
    for (const QString &folder : qAsConst(folders)) {
        const QFileInfo companion(QDir(folder).filePath(word));
        if (companion.isFile() && companion.isExecutable())
            return companion.absoluteFilePath();
    }
    return QStandardPaths::findExecutable(word);
}

namespace {

// Output goes nowhere instead of into a pipe nobody reads: a child that writes much can
// neither stall on a full pipe nor fill our memory. Its input is empty, so a child that
// reads it sees the end at once instead of waiting for the limit.
void discardChannels(QProcess &process)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
}

} // namespace

void CommandRunner::run(const QString &commandLine) const
{
    QStringList words = splitCommand(commandLine);
    if (words.isEmpty())
        return;
    const QString program = resolveProgram(words.takeFirst());
    if (program.isEmpty())
        return;

    // One limit for the whole command, starting included.
    const QDeadlineTimer deadline(m_timeoutMs);
    QProcess process;
    discardChannels(process);
    process.start(program, words, QIODevice::ReadWrite);
    if (!process.waitForStarted(int(qMax<qint64>(0, deadline.remainingTime()))))
        return;
    if (!process.waitForFinished(int(qMax<qint64>(0, deadline.remainingTime())))) {
        process.kill();
        process.waitForFinished(-1);
    }
}

CommandSequence::CommandSequence(const CommandRunner &runner, QStringList commandLines, QObject *parent)
    : QObject(parent)
    , m_runner(runner)
    , m_pending(std::move(commandLines))
{ }

CommandSequence::~CommandSequence()
{
    // A child still running when its owner goes is ended, as at the time limit.
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(-1);
        delete m_process;
    }
}

void CommandSequence::start()
{
    if (m_running)
        return;
    m_running = true;
    startNext();
}

void CommandSequence::startNext()
{
    while (!m_pending.isEmpty()) {
        QStringList words = CommandRunner::splitCommand(m_pending.takeFirst());
        if (words.isEmpty())
            continue;
        const QString program = m_runner.resolveProgram(words.takeFirst());
        if (program.isEmpty())
            continue;

        m_process = new QProcess;
        discardChannels(*m_process);
        // Both a child that ends and one that never started come here, once each.
        connect(m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                &CommandSequence::commandEnded);
        connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                commandEnded();
        });
        if (!m_limit) {
            m_limit = new QTimer(this);
            m_limit->setSingleShot(true);
            connect(m_limit, &QTimer::timeout, this, [this] {
                if (m_process)
                    m_process->kill(); // finished() follows and moves on
            });
        }
        // One limit for the whole command, starting included.
        m_limit->start(m_runner.m_timeoutMs);
        m_process->start(program, words, QIODevice::ReadWrite);
        return;
    }
    m_running = false;
    emit finished();
}

void CommandSequence::commandEnded()
{
    if (!m_process)
        return;
    m_limit->stop();
    QProcess *ended = m_process;
    m_process = nullptr;
    ended->disconnect(this);
    // Deleted later: we may be inside one of its signals.
    ended->deleteLater();
    startNext();
}
