#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The texts the update server and the client exchange: the version reply and the lines of
// the signature list. The client parses them here, and the publishing tool writes them with
// the same functions, so the two cannot drift apart.
namespace UpdateFormat {

// The only list file name the client accepts; anything else would let a server choose which
// file of the application folder gets written.
inline QString listFileName()
{
    return QStringLiteral("update.txt");
}

// "NUMBER@SIZE@ADDRESS[@LISTSHA256[@SIGNATURE]]": fields are taken as sent (never trimmed),
// fields after the fifth ignored. A signing server adds the SHA-256 of the list file (64
// hexadecimal characters) and the Base64 Ed25519 signature over "NUMBER@SIZE@LISTSHA256", so
// the number, the size and the content are covered; readers that know three fields ignore
// the rest. A fourth field that is no SHA-256 (a field of the server's own, the empty one a
// trailing "@" makes) is ignored with everything after it: it names no digest to check, and
// a client with a public key then refuses the list for want of one.
struct VersionReply
{
    QString number; // the server's newest update number, stored locally exactly as sent
    QString size; // announced size of the list file in bytes
    QString address; // where the list file is fetched from
    QString listDigest; // SHA-256 of the list file in lower case; empty when the reply names none
    QString signature; // the field after the digest; empty when not sent or no digest came
    QByteArray signedPart; // the exact bytes the signature covers, as received
    int fieldCount = 0;
};
VersionReply parseVersionReply(const QByteArray &body);
// listDigest and signature are left out when empty (a signature needs the digest).
QByteArray formatVersionReply(qint64 number, qint64 listSize, const QString &address,
                              const QByteArray &listDigest = QByteArray(), const QByteArray &signature = QByteArray());
// What a publisher signs: "NUMBER@SIZE@LISTSHA256".
QByteArray signedPart(const QByteArray &number, const QByteArray &size, const QByteArray &listDigest);

// Decimal whole number; empty or malformed text counts as 0, as do numbers out of range.
qint64 number(const QString &text);

// Last segment of the address's path, fully decoded: the name the download is stored under.
// Empty when that is no file name ("." and ".." are folders), so a download stays in its folder.
QString fileNameOf(const QString &address);

// "NAME@DIGEST@UPDATE"
struct SignatureLine
{
    QString name;
    QString digest;
    qint64 update = 0;
};
SignatureLine parseSignatureLine(const QByteArray &rawLine);
// The same line as UTF-8 bytes, for lists of a million lines where a text per field costs
// more than the line's installation. The fields are those parseSignatureLine() gives,
// encoded, with a null data for a missing field; they point into the raw bytes, or into
// spare when the line needs the text form, and stay valid while both are unchanged.
struct SignatureLineBytes
{
    const char *name = nullptr;
    int nameSize = 0;
    const char *digest = nullptr;
    int digestSize = 0;
    qint64 update = 0;
    QByteArray spare;
};
void parseSignatureLine(const char *raw, int size, SignatureLineBytes *line);
QByteArray formatSignatureLine(const QString &name, const QString &digest, qint64 update);

// A line belongs to the updates after the local one, up to and including the server's.
inline bool isInstalled(qint64 update, qint64 local, qint64 server)
{
    return update > local && update <= server;
}

} // namespace UpdateFormat
