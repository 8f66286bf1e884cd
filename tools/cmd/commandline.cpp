/*
 * Turns the interpreter's argument list into a Script that the caller can run command by command.
 * The platform splitter first separates the volume from the word list of each command, then each
 * list is checked and translated into a Command holding its kind, pattern, masks and flags.
 * Nothing here touches the volume. The first failure ends the work and leaves its message in the
 * script, so a caller has to test ok before using the commands.
 */
#include "commandline.h"

#include "platform/interpreterline.h"

#include <linux/msdos_fs.h>

namespace CmdScript {

namespace {

// Compares the whole word without regard to case, so "/S" equals "/s" but "/sq" does not; command
// names are tested the same way.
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
        // Any word starting with "/a" is accepted and dropped, since the listing prints every
        // entry whatever its attributes.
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
            // Any two-character word with a leading sign is taken as an attribute, so "-x" is
            // refused here and never becomes a pattern. "+H" adds ATTR_HIDDEN to setMask. A letter
            // given with both signs ends up cleared, whatever the order, because the volume
            // applies clearMask last.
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
                // Without this flag folders keep their attributes, though "/s" still descends into
                // them.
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
        // Unlike attrib, no "*" is filled in, so a bare "del" cannot match every file.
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
    const Platform::InterpreterLine line = Platform::splitInterpreterLine(arguments);
    if (!line.ok) {
        script.error = line.error;
        return script;
    }
    script.volume = line.volume;
    for (const QStringList &words : line.commands) {
        Command command;
        // On failure the commands parsed earlier stay in the list while ok is still false.
        if (!parseCommand(words, &command, &script.error))
            return script;
        script.commands << command;
    }
    script.ok = true;
    return script;
}

} // namespace CmdScript
