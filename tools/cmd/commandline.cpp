#include "commandline.h"

#include <linux/msdos_fs.h>

namespace CmdScript {

namespace {

bool isSwitch(const QString &word, const char *name)
{
    return word.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// A pattern names entries of the folder being walked, never a path.
bool isPlainPattern(const QString &pattern)
{
    return !pattern.isEmpty() && !pattern.contains(QLatin1Char('/')) && !pattern.contains(QLatin1Char('\\'))
        && !pattern.contains(QLatin1Char(':')) && pattern != QLatin1String(".") && pattern != QLatin1String("..");
}

bool parseCommand(const QStringList &words, Command *command, QString *error)
{
    if (words.isEmpty()) {
        *error = QStringLiteral("empty command");
        return false;
    }
    const QString name = words.first();
    const QStringList args = words.mid(1);

    if (isSwitch(name, "dir")) {
        for (const QString &arg : args) {
            if (!arg.startsWith(QLatin1String("/a"), Qt::CaseInsensitive)) {
                *error = QStringLiteral("dir: unsupported argument ") + arg;
                return false;
            }
        }
        command->kind = Command::List;
        return true;
    }

    if (isSwitch(name, "attrib")) {
        command->kind = Command::Attributes;
        for (const QString &arg : args) {
            if (arg.size() == 2 && (arg.at(0) == QLatin1Char('+') || arg.at(0) == QLatin1Char('-'))) {
                const QChar letter = arg.at(1).toLower();
                unsigned bit = 0;
                if (letter == QLatin1Char('h'))
                    bit = ATTR_HIDDEN;
                else if (letter == QLatin1Char('s'))
                    bit = ATTR_SYS;
                else if (letter == QLatin1Char('r'))
                    bit = ATTR_RO;
                else if (letter == QLatin1Char('a'))
                    bit = ATTR_ARCH;
                if (!bit) {
                    *error = QStringLiteral("attrib: unsupported attribute ") + arg;
                    return false;
                }
                if (arg.at(0) == QLatin1Char('+'))
                    command->setMask |= bit;
                else
                    command->clearMask |= bit;
            } else if (isSwitch(arg, "/s")) {
                command->recursive = true;
            } else if (isSwitch(arg, "/d")) {
                command->includeFolders = true;
            } else if (command->pattern.isEmpty() && isPlainPattern(arg)) {
                command->pattern = arg;
            } else {
                *error = QStringLiteral("attrib: unsupported argument ") + arg;
                return false;
            }
        }
        if (command->pattern.isEmpty())
            command->pattern = QStringLiteral("*");
        return true;
    }

    if (isSwitch(name, "del") || isSwitch(name, "erase")) {
        command->kind = Command::Delete;
        for (const QString &arg : args) {
            if (isSwitch(arg, "/s")) {
                command->recursive = true;
            } else if (isSwitch(arg, "/f") || isSwitch(arg, "/q")
                       || arg.startsWith(QLatin1String("/a"), Qt::CaseInsensitive)) {
                // Forced, quiet and attribute-blind is how every deletion here works.
            } else if (command->pattern.isEmpty() && isPlainPattern(arg)) {
                command->pattern = arg;
            } else {
                *error = QStringLiteral("del: unsupported argument ") + arg;
                return false;
            }
        }
        if (command->pattern.isEmpty()) {
            *error = QStringLiteral("del: no file name given");
            return false;
        }
        return true;
    }

    *error = QStringLiteral("unknown command ") + name;
    return false;
}

} // namespace

Script parse(const QStringList &arguments)
{
    Script script;
    if (arguments.size() < 2 || !isSwitch(arguments.at(0), "/c")) {
        script.error = QStringLiteral("usage: cmd.exe /c \"VOLUME\" && (COMMAND & COMMAND ...)");
        return script;
    }
    script.volume = arguments.at(1);
    if (arguments.size() == 2) {
        script.ok = true;
        return script;
    }
    if (arguments.at(2) != QLatin1String("&&") || arguments.size() == 3) {
        script.error = QStringLiteral("the volume must be followed by && and the commands");
        return script;
    }

    QStringList rest = arguments.mid(3);
    if (rest.first().startsWith(QLatin1Char('(')) && rest.last().endsWith(QLatin1Char(')'))) {
        rest.first().remove(0, 1);
        rest.last().chop(1);
    }
    rest.removeAll(QString());

    QStringList words;
    for (int i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest.at(i) != QLatin1String("&")) {
            const QString &word = rest.at(i);
            if (word == QLatin1String("&&") || word == QLatin1String("||") || word.contains(QLatin1Char('|'))
                || word.contains(QLatin1Char('>')) || word.contains(QLatin1Char('<')) || word.contains(QLatin1Char('('))
                || word.contains(QLatin1Char(')')) || word.contains(QLatin1Char('&'))) {
                script.error = QStringLiteral("unsupported operator in ") + word;
                return script;
            }
            words << word;
            continue;
        }
        Command command;
        if (!parseCommand(words, &command, &script.error))
            return script;
        script.commands << command;
        words.clear();
    }
    script.ok = true;
    return script;
}

} // namespace CmdScript
