#pragma once

#include "digestset.h"
#include "linesplitter.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// Public signature feeds turned into whole-file MD5 signatures, for the tools that write a
// signature database or an update list. The forms, told apart by the content:
//   PlainDigests   one digest a line
//   Md5Sum         md5sum / md5deep output, "DIGEST  PATH" (or "DIGEST *PATH")
//   ClamHashes     ClamAV .hdb/.hsb/.hdu/.hsu lines, "HASH:SIZE:NAME[:...]"
//   ClamContainer  ClamAV .cvd/.cld/.cud: a 512-byte text header, then a gzip'd tar whose
//                  hash members are read as ClamHashes; its content must have the MD5 the
//                  header names, and one whose header names none is refused unless
//                  unchecked containers are accepted
//   List           none of these: the tool's own list form, which the tool reads itself
// Only MD5 entries are taken, the digest in lower case. Their threat name is the one the
// line gives (ClamAV), or else the feed's name (its file name without the extension).
// SHA-1/SHA-256 entries, wildcard sizes and malformed lines (one longer than kMaxLineBytes
// among them) are skipped and counted; a digest seen before, in this feed or an earlier one
// of the same Reader, is kept once.
namespace Feeds {

enum class Format { List, PlainDigests, Md5Sum, ClamHashes, ClamContainer };

// The form of the file; false (with the reason) when it cannot be read.
bool detect(const QString &path, Format *format, QString *error);
QString formatName(Format format);

struct Summary
{
    qint64 taken = 0;
    qint64 duplicates = 0;
    qint64 otherHashes = 0; // SHA-1 or SHA-256
    qint64 wildcardSizes = 0;
    qint64 malformed = 0;

    // One line for the operator, "N MD5 signatures taken; skipped: ...".
    QString text() const;
};

class Reader
{
public:
    // digest: 32 lower-case hexadecimal characters; returning false stops the reading.
    using Sink = std::function<bool(const char *digest, const QByteArray &name)>;

    // Reads one feed of a form other than List. False (with the reason) when the file
    // cannot be read, a container is damaged, or the sink stopped.
    bool read(const QString &path, Format format, const Sink &sink, QString *error);
    // Marks a digest as seen without taking it (entries the tool got from its own lists).
    // False when it was seen already.
    bool markSeen(const char *digest);
    // Room for about that many digests.
    void reserve(qint64 digests);
    // Whether a container whose header names no digest is read all the same, unchecked.
    void acceptUncheckedContainers(bool accept) { m_acceptUnchecked = accept; }

    const Summary &summary() const { return m_summary; }

private:
    DigestSet m_seen;
    Summary m_summary;
    bool m_acceptUnchecked = false;
};

} // namespace Feeds
