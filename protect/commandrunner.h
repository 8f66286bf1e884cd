#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QTimer;

// The one place that starts other programs. A command line is split into words like a
// single-string process start (blanks, tabs and line breaks separate; double quotes group;
// three double quotes stand for one literal quote). A bare program name is looked for first
// in the companion folder (our own stand-ins for the system tools live there), then in the
// folder where the companions are installed, then on the search path. A program named by
// its path in the companion folder that is not there is taken from the installed folder. The child gets no input, its
// output is thrown away, and it is ended when it runs past the time limit. Nothing is reported.
class CommandRunner
{
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    explicit CommandRunner(QString companionFolder = QString(), int timeoutMs = kDefaultTimeoutMs);

    // Blocks the caller until the command has ended (by itself or at the time limit).
    void run(const QString &commandLine) const;

    // The program that a command's first word resolves to (empty when none is found).
    QString resolveProgram(const QString &word) const;
    static QStringList splitCommand(const QString &commandLine);

    // The word as it must be written so that splitCommand() gives it back as one argument:
    // enclosed in double quotes, a literal quote written as three. WhenNeeded leaves a word
    // without white space or quotes as it is, so plain command lines read as they always did.
    enum class Quote { WhenNeeded, Always };
    static QString quoted(const QString &word, Quote when = Quote::WhenNeeded);

private:
    friend class CommandSequence;
    QString m_companionFolder;
    int m_timeoutMs;
};

// Runs command lines one after the other like CommandRunner::run, with the same lookup,
// channels and time limit for each, but without blocking: the caller's event loop goes on
// while a child runs (the window repaints and its balloons show). A command has ended, by
// itself or at the limit, before the next one starts. finished() comes once, after the last
// one; a line that cannot start is passed over like run() passes it over.
class CommandSequence : public QObject
{
    Q_OBJECT

public:
    CommandSequence(const CommandRunner &runner, QStringList commandLines, QObject *parent = nullptr);
    ~CommandSequence() override;

    // Starts the first command; finished() may come before this returns when none can start.
    void start();
    bool isRunning() const { return m_running; }

signals:
    void finished();

private:
    void startNext();
    void commandEnded();

    CommandRunner m_runner;
    QStringList m_pending;
    QProcess *m_process = nullptr;
    QTimer *m_limit = nullptr;
    bool m_running = false;
};
