#include "signatureset.h"

#include "filedigest.h"

#include <algorithm>
#include <cstring>

namespace {

int hexValue(unsigned c)
{
    if (c >= '0' && c <= '9')
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    return -1;
}

// Lowercase hexadecimal digits to values, -1 for every other byte.
struct HexTable
{
    signed char value[256];
    HexTable()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = static_cast<signed char>(hexValue(unsigned(i)));
    }
};
const HexTable kHex;

std::uint64_t fmix(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Two unrelated 64-bit images of one entry's bytes; an entry of another shape is told
// from a plain digest by its tag.
void entryMixes(const unsigned char *bytes, std::size_t length, std::uint64_t tag, std::uint64_t *a, std::uint64_t *b)
{
    std::uint64_t x = 0x243f6a8885a308d3ULL ^ tag;
    std::uint64_t y = 0x13198a2e03707344ULL + tag;
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, std::min<std::size_t>(8, length - i));
        x = fmix(x ^ word) + 0x9e3779b97f4a7c15ULL;
        y = fmix(y + word * 0xa4093822299f31d1ULL) ^ 0x082efa98ec4e6c89ULL;
    }
    *a = fmix(x ^ length);
    *b = fmix(y + length);
}

} // namespace

bool SignatureSet::parsePlainDigest(const QString &entry, unsigned char *digest)
{
    if (entry.size() != 32)
        return false;
    const QChar *c = entry.constData();
    for (int i = 0; i < 16; ++i) {
        const int high = hexValue(c[2 * i].unicode());
        const int low = hexValue(c[2 * i + 1].unicode());
        if (high < 0 || low < 0)
            return false;
        digest[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return true;
}

bool SignatureSet::parsePlainDigest(const char *text, int length, unsigned char *digest)
{
    if (length != 32)
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    int bad = 0;
    for (int i = 0; i < 16; ++i) {
        const int high = kHex.value[bytes[2 * i]];
        const int low = kHex.value[bytes[2 * i + 1]];
        bad |= high | low;
        digest[i] = static_cast<unsigned char>((unsigned(high) << 4) | (unsigned(low) & 0xfu));
    }
    return bad >= 0;
}

bool SignatureSet::isPlainDigest(const QString &entry)
{
    unsigned char digest[16];
    return parsePlainDigest(entry, digest);
}

namespace {

bool slotLess(const unsigned char *a, const unsigned char *b)
{
    return std::memcmp(a, b, 16) < 0;
}

// Every look-up reads the whole tail, so it is folded into the sorted array once it is
// this long. Many digests at once belong between reserve() and seal().
constexpr std::size_t kTailLimit = 1024;

} // namespace

std::uint32_t SignatureSet::leading(const unsigned char *digest)
{
    return (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) | (std::uint32_t(digest[2]) << 8)
        | digest[3];
}

void SignatureSet::rebuildDirectory()
{
    // About four digests per directory entry, at most 2^22 entries (16 MiB).
    int bits = 0;
    while (bits < 22 && (std::size_t(4) << bits) < m_sorted.size())
        ++bits;
    m_directoryBits = bits;
    const std::size_t entries = std::size_t(1) << bits;
    m_directory.assign(entries + 1, 0);
    const int shift = 32 - bits;
    std::size_t at = 0;
    for (std::size_t d = 0; d < entries; ++d) {
        m_directory[d] = std::uint32_t(at);
        while (at < m_sorted.size() && (bits == 0 ? 0 : (leading(m_sorted[at].bytes) >> shift)) == d)
            ++at;
    }
    m_directory[entries] = std::uint32_t(m_sorted.size());
}

void SignatureSet::reserve(qsizetype digests)
{
    if (digests <= 0)
        return;
    m_tail.reserve(m_tail.size() + std::size_t(digests));
    m_collecting = true;
}

void SignatureSet::seal()
{
    m_collecting = false;
    if (m_tail.empty())
        return;
    const auto less = [](const Slot &a, const Slot &b) { return slotLess(a.bytes, b.bytes); };
    // A load usually comes in order already (the database reads its index of digests).
    if (!std::is_sorted(m_tail.begin(), m_tail.end(), less))
        std::sort(m_tail.begin(), m_tail.end(), less);
    if (m_sorted.empty()) {
        m_sorted.swap(m_tail);
        if (m_sorted.capacity() > m_sorted.size() + m_sorted.size() / 4)
            m_sorted.shrink_to_fit();
    } else {
        std::vector<Slot> merged;
        merged.reserve(m_sorted.size() + m_tail.size());
        std::merge(m_sorted.begin(), m_sorted.end(), m_tail.begin(), m_tail.end(), std::back_inserter(merged), less);
        m_sorted.swap(merged);
    }
    std::vector<Slot>().swap(m_tail);
    rebuildDirectory();
}

void SignatureSet::appendDigest(const unsigned char *digest)
{
    std::uint64_t a, b;
    entryMixes(digest, 16, 1, &a, &b);
    m_sumA += a;
    m_sumB += b;
    ++m_total;
    Slot slot;
    std::memcpy(slot.bytes, digest, 16);
    m_tail.push_back(slot);
    if (!m_collecting && m_tail.size() > kTailLimit)
        seal();
}

void SignatureSet::append(const QString &entry)
{
    unsigned char digest[16];
    if (parsePlainDigest(entry, digest)) {
        appendDigest(digest);
        return;
    }
    std::uint64_t a, b;
    entryMixes(reinterpret_cast<const unsigned char *>(entry.constData()), std::size_t(entry.size()) * sizeof(QChar), 2,
               &a, &b);
    m_sumA += a;
    m_sumB += b;
    ++m_total;
    m_odd.append(entry);
}

int SignatureSet::plainCount(const unsigned char *digest) const
{
    int count = 0;
    if (!m_sorted.empty()) {
        const std::uint32_t d = m_directoryBits == 0 ? 0 : leading(digest) >> (32 - m_directoryBits);
        const Slot *first = m_sorted.data() + m_directory[d];
        const Slot *last = m_sorted.data() + m_directory[d + 1];
        // Duplicates are neighbours: counting them is reading on while they are equal.
        for (const Slot *s = first; s != last; ++s) {
            const int order = std::memcmp(s->bytes, digest, 16);
            if (order == 0)
                ++count;
            else if (order > 0)
                break;
        }
    }
    for (const Slot &slot : m_tail) {
        if (std::memcmp(slot.bytes, digest, 16) == 0)
            ++count;
    }
    return count;
}

int SignatureSet::plainContaining(const QString &text) const
{
    // A text shorter than a digest may lie inside any number of them: only the plain rule
    // can tell. The scanner never asks this; it always has a full digest.
    int count = 0;
    for (const std::vector<Slot> *part : {&m_sorted, &m_tail}) {
        for (const Slot &slot : *part) {
            if (FileDigest::toHex(slot.bytes).contains(text))
                ++count;
        }
    }
    return count;
}

int SignatureSet::matchCount(const unsigned char *digest, const QString &hex) const
{
    int count = plainCount(digest);
    for (const QString &entry : m_odd) {
        if (entry.contains(hex))
            ++count;
    }
    return count;
}

int SignatureSet::matchCount(const QString &digest) const
{
    unsigned char bytes[16];
    if (parsePlainDigest(digest, bytes))
        return matchCount(bytes, digest);

    int count = 0;
    // A plain entry is 32 characters of [0-9a-f]: a text of 32 or more characters that is
    // not itself plain can never be inside one.
    if (digest.size() < 32)
        count += plainContaining(digest);
    for (const QString &entry : m_odd) {
        if (entry.contains(digest))
            ++count;
    }
    return count;
}

void SignatureSet::clear()
{
    std::vector<Slot>().swap(m_sorted);
    std::vector<Slot>().swap(m_tail);
    std::vector<std::uint32_t>().swap(m_directory);
    m_directoryBits = 0;
    m_collecting = false;
    m_odd.clear();
    m_total = 0;
    m_sumA = 0;
    m_sumB = 0;
}

QByteArray SignatureSet::identity() const
{
    const std::uint64_t parts[3] = {std::uint64_t(m_total), m_sumA, m_sumB};
    return QByteArray(reinterpret_cast<const char *>(parts), sizeof parts);
}
