#pragma once

#include <QString>
#include <QStringList>

// The one place that starts other programs. A command line is split into words like a
// single-string process start (blanks, tabs and line breaks separate; double quotes group;
// three double quotes stand for one literal quote). A bare program name is looked for first
// in the companion folder (our own stand-ins for the system tools live there), then in the
// folder where the companions are installed, then on the search path. A program named by
// its path in the companion folder that is not there is taken from the installed folder. The child gets no input, its output is thrown away, and it is ended when it
// runs past the time limit. Nothing is reported.
class CommandRunner
{
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    explicit CommandRunner(QString companionFolder = QString(), int timeoutMs = kDefaultTimeoutMs);

    void run(const QString &commandLine) const;

    // The program that a command's first word resolves to (empty when none is found).
    QString resolveProgram(const QString &word) const;
    static QStringList splitCommand(const QString &commandLine);

private:
    QString m_companionFolder;
    int m_timeoutMs;
};
