/*
 * Writes the one-line call of the command interpreter and takes such a line apart again.
 * splitInterpreterLine works on words that are already split, checks the fixed head first and then
 * cuts the rest into commands at each lone "&". On any error ok is not set and error says why.
 */
#include "interpreterline.h"

namespace Platform {

namespace {

bool isSwitch(const QString &word, const char *name)
{
    return word.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// The lone "&" between commands never gets here, so an "&" inside a word, as in "a&b", is refused.
bool holdsOperator(const QString &word)
{
    return word == QLatin1String("&&") || word == QLatin1String("||") || word.contains(QLatin1Char('|'))
        || word.contains(QLatin1Char('>')) || word.contains(QLatin1Char('<')) || word.contains(QLatin1Char('('))
        || word.contains(QLatin1Char(')')) || word.contains(QLatin1Char('&'));
}

} // namespace

QString interpreterProgram()
{
    return QStringLiteral("cmd.exe");
}

QString interpreterLine(const QString &volumeWord, const QString &commands)
{
    // With "V" and "a & b" this gives: cmd.exe /c V && (a & b)
    return interpreterProgram() + QStringLiteral(" /c ") + volumeWord + QStringLiteral(" && (") + commands
        + QLatin1Char(')');
}

InterpreterLine splitInterpreterLine(const QStringList &arguments)
{
    InterpreterLine line;
    if (arguments.size() < 2 || !isSwitch(arguments.at(0), "/c")) {
        line.error = QStringLiteral("usage: cmd.exe /c \"VOLUME\" && (COMMAND & COMMAND ...)");
        return line;
    }
    line.volume = arguments.at(1);
    if (arguments.size() == 2) {
        line.ok = true;
        return line;
    }
    if (arguments.at(2) != QLatin1String("&&") || arguments.size() == 3) {
        line.error = QStringLiteral("the volume must be followed by && and the commands");
        return line;
    }

    QStringList rest = arguments.mid(3);
    // Removed only as a pair; a bracket left over is refused below as an operator.
    if (rest.first().startsWith(QLatin1Char('(')) && rest.last().endsWith(QLatin1Char(')'))) {
        rest.first().remove(0, 1);
        rest.last().chop(1);
    }
    // A bracket that stood as its own word is now empty.
    rest.removeAll(QString());

    QStringList words;
    // Runs one step past the end, which closes the last command as an "&" would.
    for (int i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest.at(i) != QLatin1String("&")) {
            if (holdsOperator(rest.at(i))) {
                line.error = QStringLiteral("unsupported operator in ") + rest.at(i);
                line.commands.clear();
                return line;
            }
            words << rest.at(i);
            continue;
        }
        line.commands << words;
        words.clear();
    }
    line.ok = true;
    return line;
}

} // namespace Platform
