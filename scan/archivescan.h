#pragma once

#include "platform/filehandle.h"
#include "scan/filedigest.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

class SignatureSet;

// The members of an archive judged by the same verdict as a file: every regular member is
// digested as it is expanded (streamed through MD5, never written anywhere, never held
// whole) and matched against the same signatures, archives inside archives included.
//
// Whether a file is an archive is told by its content (its first bytes, then libarchive),
// never by its name: zip and its document and Java forms, 7z, rar, tar, cab, ISO 9660, and
// the gzip, bzip2, xz and zstd streams (a compressed tar is read as the tar; another
// compressed file as its one member).
//
// What is read is bounded (Limits). Reaching a limit, an encrypted member and a damaged
// archive are reported as notes, never as threats.
namespace ArchiveScan {

struct Limits
{
    static constexpr int kDefaultDepth = 16;
    static constexpr int kDefaultMembers = 10000;
    static constexpr qint64 kDefaultExpandedBytes = qint64(400) << 20;
    static constexpr qint64 kDefaultMemberBytes = qint64(100) << 20;

    int depth = kDefaultDepth; // archives opened within one another below the file itself
    int members = kDefaultMembers; // regular members read from one archive
    qint64 expandedBytes = kDefaultExpandedBytes; // expanded data read for one outermost file
    qint64 memberBytes = kDefaultMemberBytes; // a larger member is passed over unread

    // The values an installation set (brevald.conf); 0 or less keeps the default.
    static Limits configured(qint64 depth, qint64 members, qint64 expandedMiB, qint64 memberMiB);
    // Names the rule these limits make: a verdict remembered under other limits is not this one's.
    QByteArray identity() const;
};

struct Options
{
    const SignatureSet *signatures = nullptr; // no signatures: no archive is opened
    Limits limits;
    // Called about every FileDigest::kPauseIntervalMs while an archive is read.
    FileDigest::Pause pause;
};

// What became of one member worth telling: a find or a note, in the order met.
struct Member
{
    enum Kind {
        Found, // its digest matches
        LimitReached, // a limit stopped or passed over the reading here
        Encrypted, // cannot be read without a password
        Damaged, // the archive (or the member) cannot be read to its end
    };
    Kind kind = Found;
    // The path inside the outermost file, the names of nested archives joined by "//";
    // empty for a note about the outermost file itself.
    QByteArray path;
    unsigned char md5[16] = {};
    QString hex;
    int matches = 0;
    QString detail; // the limit reached, or libarchive's word on the damage

    // "archive limit reached (…)", "encrypted" or "damaged".
    QString noteText() const;
};

struct Findings
{
    bool archive = false; // the content was read as an archive
    int judged = 0; // members digested and matched
    std::vector<Member> members; // finds and notes
    int found() const;
    bool hasNotes() const;
};

// Notes kept for one outermost file; later ones are dropped (a zip of ten thousand
// encrypted members says "encrypted" often enough long before).
constexpr int kMaxNotes = 64;

// Whether a digested file's first bytes may start an archive: a cheap test that spares every
// other file the archive reader.
bool mayBeArchive(const FileDigest::Head &head);
bool mayBeArchive(const unsigned char *head, int length, const unsigned char *volumeMark, int markLength);

// Reads the archive in an opened regular file of that size (its position is left alone).
Findings scanDescriptor(int fd, qint64 size, const Options &options);

// Whether a member of the archive in the opened file is a threat: what removes a file found
// through its members asks again before it removes it.
bool holdsThreat(int fd, qint64 size, const Options &options);
// The same for an open file as the layers above the platform hand it on.
bool holdsThreat(Platform::FileHandle file, qint64 size, const Options &options);

// "OUTER//MEMBER", the form a find in an archive is shown in.
QByteArray joined(const QByteArray &outer, const QByteArray &member);
// The threat name of a find in an archive where a row names the outermost file:
// "NAME (in MEMBER)".
QString threatName(const QString &name, const QByteArray &member);

// A file judged on its own: digested under the size limit, then its members when it is an
// archive.
struct Verdict
{
    FileDigest::Result file;
    Findings archive;
};
Verdict judgeFile(const QByteArray &nativePath, qint64 sizeLimit, const Options &options);

} // namespace ArchiveScan
