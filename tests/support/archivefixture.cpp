/*
 * Builds archives for tests in two ways. write() streams entries through libarchive into a file,
 * and bytes() wraps it to return that file's content; rarStored() puts a RAR 4 archive together in
 * memory from blocks, using the checksum and byte-order helpers. An entry carries either its data
 * or a count of zero bytes, so a huge member needs no buffer of its size.
 */
#include "archivefixture.h"

#include "testfiles.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

namespace {

quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray out(bytes, '\0');
    // Low byte first, and bytes beyond the count are dropped: 0x5a210000 in 4 bytes becomes 00 00
    // 21 5a.
    for (int i = 0; i < bytes; ++i)
        out[i] = char((value >> (8 * i)) & 0xff);
    return out;
}

// One RAR 4 block: its CRC (the low half of the CRC-32 of the rest), type, flags, size.
QByteArray rarBlock(quint8 type, quint16 flags, const QByteArray &rest)
{
    // The 7 counts the CRC (2), type (1), flags (2) and this size field (2), so a rest of 6 bytes
    // gives 13. Member data that follows the block is in neither the size nor this CRC.
    const QByteArray header
        = QByteArray(1, char(type)) + littleEndian(flags, 2) + littleEndian(quint64(7 + rest.size()), 2) + rest;
    return littleEndian(crc32(header) & 0xffff, 2) + header;
}

} // namespace

namespace ArchiveFixture {

Entry file(const QByteArray &name, const QByteArray &data)
{
    return Entry {name, data, 0};
}

Entry zeros(const QByteArray &name, qint64 size)
{
    return Entry {name, QByteArray(), size};
}

bool write(const QString &path, const Format &format, const Entries &entries)
{
    archive *a = archive_write_new();
    bool ok = archive_write_set_format_by_name(a, format.format) == ARCHIVE_OK;
    if (format.filter)
        ok = ok && archive_write_add_filter_by_name(a, format.filter) == ARCHIVE_OK;
    if (format.options)
        ok = ok && archive_write_set_options(a, format.options) == ARCHIVE_OK;
    if (format.passphrase)
        ok = ok && archive_write_set_passphrase(a, format.passphrase) == ARCHIVE_OK;
    ok = ok && archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    const QByteArray block(1 << 20, '\0');
    for (const Entry &e : entries) {
        if (!ok)
            break;
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, e.zeros > 0 ? e.zeros : e.data.size());
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
        if (e.zeros > 0) {
            // The last piece is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
            for (qint64 left = e.zeros; ok && left > 0; left -= block.size())
                ok = archive_write_data(a, block.constData(), size_t(qMin<qint64>(left, block.size()))) >= 0;
        } else if (!e.data.isEmpty()) {
            ok = ok && archive_write_data(a, e.data.constData(), size_t(e.data.size())) == e.data.size();
        }
        archive_entry_free(entry);
    }
    // The close stands first so that it runs even after a failure; it writes the end of the
    // archive, so its own failure counts too.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

QByteArray bytes(const Format &format, const Entries &entries, const QString &scratch)
{
    const QString path = scratch + QStringLiteral("/scratch");
    if (!write(path, format, entries))
        return QByteArray();
    QByteArray bytes = TestFiles::readAll(path);
    QFile::remove(path);
    return bytes;
}

// A RAR 4 archive of stored members, by the format's published header layout.
QByteArray rarStored(const Entries &entries)
{
    // The length is given because the signature ends in a zero byte, which a length found by
    // strlen would lose.
    QByteArray rar("Rar!\x1a\x07\x00", 7);
    rar += rarBlock(0x73, 0, QByteArray(6, '\0'));
    for (const Entry &e : entries) {
        const QByteArray rest = littleEndian(quint64(e.data.size()), 4) // packed
            + littleEndian(quint64(e.data.size()), 4) // unpacked
            + QByteArray(1, '\0') // host: MS-DOS
            + littleEndian(crc32(e.data), 4) + littleEndian(0x5a210000u, 4) // a DOS time
            + QByteArray(1, char(20)) // version needed
            + QByteArray(1, char(0x30)) // stored
            + littleEndian(quint64(e.name.size()), 2) + littleEndian(0x20, 4) // archive attribute
            + e.name;
        rar += rarBlock(0x74, 0x8000, rest) + e.data;
    }
    rar += rarBlock(0x7b, 0x4000, QByteArray());
    return rar;
}

} // namespace ArchiveFixture
