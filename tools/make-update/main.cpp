// make-update: writes what the update server publishes for one signature update.
//
//   make-update --address https://HOST/PATH/update.txt --out DIR [--key FILE] [--number N]
//               [--feed-update N] [--no-verify] LIST...
//   make-update keygen PRIVATE_KEY_FILE [PUBLIC_KEY_FILE]
//
// A LIST file holds one signature a line, "NAME@DIGEST@UPDATE" (UTF-8; blank lines and
// lines starting with "#" are ignored), or is a feed of any form tools/feeds reads (plain
// digest lists, md5sum/md5deep output, ClamAV hash databases and containers), told apart by
// the content; a feed's signatures belong to update --feed-update (default: the announced
// number). DIR receives
//   update.txt   the signature list the clients download from --address, and
//   version.php  the version reply "NUMBER@SIZE@ADDRESS@LISTSHA256@SIGNATURE", served as the
//                answer to "version.php" under the clients' base address. Without --key the
//                signature field is left out, and clients that hold a public key refuse it.
// NUMBER is the newest update of the list unless --number names a later one. Clients that
// hold update L install the lines of the updates after L up to NUMBER, so keep every earlier
// update in the list: a client several updates behind catches up in one download.
//
// keygen writes a new Ed25519 private key (PEM, readable by its owner only; an existing file
// is never replaced) and prints the public key, Base64 of its 32 bytes, the value of the
// clients' UpdatePublicKey; PUBLIC_KEY_FILE, when given, receives it as well.
#include "platform/atomicfile.h"
#include "scan/signatureset.h"
#include "tools/feeds/feedreader.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>
#include <QUrl>
#include <QVector>

#include <algorithm>
#include <sys/stat.h>

namespace {

struct Entry
{
    QString name;
    QString digest;
    qint64 update = 0;
};

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

bool hasControl(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Appends the entries of one list file; false (after saying why) on the first bad line.
bool readList(const QString &path, QVector<Entry> &entries, QHash<QString, QString> &seen)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        err() << path << ": " << file.errorString() << '\n';
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = path + QLatin1Char(':') + QString::number(lineNumber) + QStringLiteral(": ");
        const QStringList fields = line.split(QLatin1Char('@'), Qt::KeepEmptyParts);
        if (fields.size() != 3) {
            err() << where << "expected NAME@DIGEST@UPDATE\n";
            return false;
        }
        Entry entry;
        entry.name = fields.at(0).trimmed();
        // Clients match digests case-sensitively in lower case; an upper-case one never hits.
        entry.digest = fields.at(1).trimmed().toLower();
        bool ok = false;
        entry.update = fields.at(2).trimmed().toLongLong(&ok, 10);
        if (entry.name.isEmpty() || hasControl(entry.name)) {
            err() << where << "the threat name is empty or holds control characters\n";
            return false;
        }
        if (!SignatureSet::isPlainDigest(entry.digest)) {
            err() << where << "the digest is not 32 hexadecimal characters\n";
            return false;
        }
        if (!ok || entry.update <= 0) {
            err() << where << "the update number is not a positive whole number\n";
            return false;
        }
        if (seen.contains(entry.digest)) {
            err() << where << "digest already listed at " << seen.value(entry.digest) << '\n';
            return false;
        }
        seen.insert(entry.digest, where.chopped(2));
        entries << entry;
    }
    return true;
}

bool save(const QString &path, const QByteArray &content)
{
    QString error;
    if (Platform::writeFileAtomically(path, content, &error))
        return true;
    err() << path << ": " << error << '\n';
    return false;
}

int publish(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes update.txt (the signature list) and version.php (the version reply) from lists "
                       "of signatures, one NAME@DIGEST@UPDATE a line."));
    parser.addHelpOption();
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("HTTPS address the clients download update.txt from."),
                                           QStringLiteral("url"));
    const QCommandLineOption outOption(QStringLiteral("out"),
                                       QStringLiteral("Folder that receives update.txt and version.php."),
                                       QStringLiteral("dir"));
    const QCommandLineOption numberOption(
        QStringLiteral("number"), QStringLiteral("Update number to announce (default: the newest in the list)."),
        QStringLiteral("n"));
    const QCommandLineOption keyOption(QStringLiteral("key"),
                                       QStringLiteral("Ed25519 private key (PEM) the reply is signed with."),
                                       QStringLiteral("file"));
    const QCommandLineOption feedUpdateOption(
        QStringLiteral("feed-update"),
        QStringLiteral("Update number of the signatures of feed files (default: the announced number)."),
        QStringLiteral("n"));
    parser.addOption(addressOption);
    parser.addOption(outOption);
    parser.addOption(numberOption);
    parser.addOption(keyOption);
    parser.addOption(feedUpdateOption);
    const QCommandLineOption noVerifyOption(
        QStringLiteral("no-verify"),
        QStringLiteral("Read a ClamAV container whose header names no digest, unchecked (one that does not match "
                       "its digest is always refused)."));
    parser.addOption(noVerifyOption);
    parser.addPositionalArgument(QStringLiteral("list"), QStringLiteral("Signature list files."),
                                 QStringLiteral("LIST..."));
    parser.process(app);

    const QString address = parser.value(addressOption);
    const QString outDir = parser.value(outOption);
    if (address.isEmpty() || outDir.isEmpty() || parser.positionalArguments().isEmpty()) {
        err() << "usage: make-update --address URL --out DIR [--key FILE] [--number N] [--feed-update N] [--no-verify] "
                 "LIST...\n"
                 "       make-update keygen PRIVATE_KEY_FILE [PUBLIC_KEY_FILE]\n";
        return 2;
    }
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        err() << "--address must be a valid https:// address\n";
        return 2;
    }
    if (UpdateFormat::fileNameOf(address) != UpdateFormat::listFileName()) {
        err() << "--address must end in /" << UpdateFormat::listFileName() << ": clients refuse any other file\n";
        return 2;
    }

    QByteArray privateKey;
    if (parser.isSet(keyOption)) {
        QFile keyFile(parser.value(keyOption));
        QString publicKey;
        QString error;
        if (!keyFile.open(QIODevice::ReadOnly)) {
            err() << keyFile.fileName() << ": " << keyFile.errorString() << '\n';
            return 2;
        }
        privateKey = keyFile.readAll();
        if (!UpdateSignature::publicKeyOf(privateKey, &publicKey, &error)) {
            err() << keyFile.fileName() << ": " << error << '\n';
            return 2;
        }
    }

    QVector<Entry> entries;
    QHash<QString, QString> seen;
    QStringList feeds;
    QVector<Feeds::Format> feedFormats;
    const QStringList lists = parser.positionalArguments();
    for (const QString &path : lists) {
        Feeds::Format format = Feeds::Format::List;
        QString error;
        if (!Feeds::detect(path, &format, &error)) {
            err() << error << '\n';
            return 2;
        }
        if (format != Feeds::Format::List) {
            feeds << path;
            feedFormats << format;
        } else if (!readList(path, entries, seen)) {
            return 2;
        }
    }
    // Rows go into the clients' table in list order; keep it the order of the updates.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.update < b.update; });

    qint64 number = entries.isEmpty() ? 0 : entries.constLast().update;
    if (parser.isSet(numberOption)) {
        bool ok = false;
        const qint64 requested = parser.value(numberOption).toLongLong(&ok, 10);
        if (!ok || requested <= 0 || requested < number) {
            err() << "--number must be a positive whole number not below the newest update in the list (" << number
                  << ")\n";
            return 2;
        }
        number = requested;
    }
    qint64 feedUpdate = qMax<qint64>(number, 1);
    if (parser.isSet(feedUpdateOption)) {
        bool ok = false;
        feedUpdate = parser.value(feedUpdateOption).toLongLong(&ok, 10);
        if (!ok || feedUpdate <= 0 || (parser.isSet(numberOption) && feedUpdate > number)) {
            err() << "--feed-update must be a positive whole number not above --number\n";
            return 2;
        }
    }

    // The feeds' signatures, already in the list's form; a digest of the own lists or of
    // an earlier feed is kept once.
    QByteArray feedLines;
    Feeds::Reader reader;
    reader.acceptUncheckedContainers(parser.isSet(noVerifyOption));
    for (const Entry &entry : qAsConst(entries))
        reader.markSeen(entry.digest.toLatin1().constData());
    for (int i = 0; i < feeds.size(); ++i) {
        QString error;
        const bool read = reader.read(
            feeds.at(i), feedFormats.at(i),
            [&](const char *digest, const QByteArray &name) {
                feedLines += name + '@' + QByteArray(digest, 32) + '@' + QByteArray::number(feedUpdate) + '\n';
                return true;
            },
            &error);
        if (!read) {
            err() << error << '\n';
            return 2;
        }
        QTextStream(stdout) << feeds.at(i) << " (" << Feeds::formatName(feedFormats.at(i)) << ")\n";
    }
    if (!feeds.isEmpty()) {
        QTextStream(stdout) << "feeds: " << reader.summary().text() << '\n';
        if (reader.summary().taken > 0)
            number = qMax(number, feedUpdate);
    }
    if (number <= 0) {
        err() << "nothing to publish: the lists hold no signature\n";
        return 2;
    }

    QByteArray list;
    bool feedWritten = feedLines.isEmpty();
    for (const Entry &entry : qAsConst(entries)) {
        if (!feedWritten && entry.update > feedUpdate) {
            list += feedLines;
            feedWritten = true;
        }
        list += UpdateFormat::formatSignatureLine(entry.name, entry.digest, entry.update);
    }
    if (!feedWritten)
        list += feedLines;
    const qint64 signatures = entries.size() + reader.summary().taken;

    const QByteArray listDigest = QCryptographicHash::hash(list, QCryptographicHash::Sha256).toHex();
    QByteArray signature;
    if (!privateKey.isEmpty()) {
        QString error;
        if (!UpdateSignature::sign(
                privateKey,
                UpdateFormat::signedPart(QByteArray::number(number), QByteArray::number(list.size()), listDigest),
                &signature, &error)) {
            err() << error << '\n';
            return 2;
        }
    } else {
        err() << "note: not signed (no --key): clients that hold a public key will refuse this update\n";
    }

    if (!QDir().mkpath(outDir)) {
        err() << outDir << ": cannot create the folder\n";
        return 2;
    }
    const QDir out(outDir);
    if (!save(out.filePath(UpdateFormat::listFileName()), list)
        || !save(out.filePath(QStringLiteral("version.php")),
                 UpdateFormat::formatVersionReply(number, list.size(), address, listDigest, signature)))
        return 2;

    QTextStream(stdout) << "update " << number << ": " << signatures << " signatures, " << list.size() << " bytes"
                        << (signature.isEmpty() ? ", not signed" : ", signed") << '\n';
    return 0;
}

int keygen(const QStringList &arguments)
{
    if (arguments.isEmpty() || arguments.size() > 2) {
        err() << "usage: make-update keygen PRIVATE_KEY_FILE [PUBLIC_KEY_FILE]\n";
        return 2;
    }
    const QString privatePath = arguments.at(0);
    if (QFileInfo::exists(privatePath)) {
        err() << privatePath << ": exists already; a key is never replaced\n";
        return 2;
    }
    QByteArray pem;
    QString publicKey;
    QString error;
    if (!UpdateSignature::generateKey(&pem, &publicKey, &error)) {
        err() << error << '\n';
        return 2;
    }
    // The file is made readable by its owner only from the start, not narrowed afterwards.
    const mode_t previous = ::umask(077);
    const bool saved = save(privatePath, pem);
    ::umask(previous);
    if (!saved || !QFile::setPermissions(privatePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return 2;
    if (arguments.size() == 2 && !save(arguments.at(1), publicKey.toLatin1() + '\n'))
        return 2;
    QTextStream(stdout) << publicKey << '\n';
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("make-update"));
    const QStringList arguments = app.arguments();
    const int status = arguments.value(1) == QLatin1String("keygen") ? keygen(arguments.mid(2)) : publish(app);
    err().flush();
    return status;
}
