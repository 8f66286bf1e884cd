// brevald-quarantine: what the program removed and kept, on the command line.
//
//   brevald-quarantine list                      ID, date, threat name, original path; tab-separated
//   brevald-quarantine restore ID [--to FOLDER]  put it back (never over an existing file)
//   brevald-quarantine delete ID                 delete it for good
//   brevald-quarantine purge [--older-than DAYS] delete for good everything (or what is older)
//
// Exit 0 on success, 2 on any error, with the reason on the standard error.
#include "history/quarantine.h"
#include "platform/appfolder.h"
#include "platform/companions.h"
#include "platform/nativename.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

constexpr int kError = 2;

const char kUsage[] = "usage: brevald-quarantine list\n"
                      "       brevald-quarantine restore ID [--to FOLDER]\n"
                      "       brevald-quarantine delete ID\n"
                      "       brevald-quarantine purge [--older-than DAYS]\n"
                      "       brevald-quarantine --help\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return kError;
}

int failure(const QString &message)
{
    std::fprintf(stderr, "brevald-quarantine: %s\n", message.toLocal8Bit().constData());
    return kError;
}

// A field of a tab-separated line: the tab and line break it may hold would cut the line.
QByteArray field(QByteArray bytes)
{
    bytes.replace('\\', "\\\\");
    bytes.replace('\t', "\\t");
    bytes.replace('\n', "\\n");
    return bytes;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args << QByteArray(argv[i]);
    if (args.isEmpty())
        return usage();
    const QByteArray command = args.takeFirst();
    // Asked for, the usage is an answer, not an error.
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }

    const QString appFolder = Platform::appLocation(Platform::windowProgramName());
    if (appFolder.isEmpty())
        return failure(QStringLiteral("no application folder"));
    Quarantine::Store store(appFolder);
    QString error;

    if (command == "list" && args.isEmpty()) {
        const Quarantine::Listing listing = store.list();
        if (!listing.ok)
            return failure(listing.error);
        for (const QString &damaged : listing.damaged)
            std::fprintf(stderr, "brevald-quarantine: %s, skipped\n", damaged.toLocal8Bit().constData());
        for (const Quarantine::Item &item : listing.items) {
            const QByteArray line = item.id.toLatin1() + '\t' + item.quarantined.toString(Qt::ISODate).toLatin1() + '\t'
                + field(item.threat.toUtf8()) + '\t' + field(item.path) + '\n';
            std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        }
        return 0;
    }
    if (command == "restore" && (args.size() == 1 || (args.size() == 3 && args.at(1) == "--to"))) {
        const QString folder = args.size() == 3 ? Platform::nameFromBytes(args.at(2)) : QString();
        QString to;
        if (!store.restore(QString::fromLatin1(args.at(0)), folder, &to, &error))
            return failure(error);
        std::printf("%s: restored\n", Platform::nameToBytes(to).constData());
        return 0;
    }
    if (command == "delete" && args.size() == 1) {
        if (!store.remove(QString::fromLatin1(args.at(0)), &error))
            return failure(error);
        return 0;
    }
    if (command == "purge" && (args.isEmpty() || (args.size() == 2 && args.at(0) == "--older-than"))) {
        int days = 0;
        if (!args.isEmpty()) {
            bool ok = false;
            days = args.at(1).toInt(&ok);
            if (!ok || days < 0)
                return failure(QStringLiteral("--older-than wants a number of days"));
        }
        const int purged = store.purgeOlderThan(days, &error);
        if (!error.isEmpty())
            return failure(error);
        std::printf("%d deleted\n", purged);
        return 0;
    }
    return usage();
}
