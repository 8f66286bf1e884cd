#include "signatureset.h"

#include "filedigest.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kMinCapacity = 1024;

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

std::uint64_t SignatureSet::slotHash(const unsigned char *digest)
{
    // MD5 output is already uniformly spread; mixing only guards against a sorted feed.
    std::uint64_t h;
    std::memcpy(&h, digest, sizeof h);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

bool SignatureSet::isZero(const unsigned char *digest)
{
    static const unsigned char zero[16] = {};
    return std::memcmp(digest, zero, 16) == 0;
}

void SignatureSet::grow(std::size_t capacity)
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(capacity, Slot{});
    m_used = 0;
    for (const Slot &slot : old) {
        if (!isZero(slot.bytes))
            insert(slot.bytes);
    }
}

void SignatureSet::reserve(qsizetype digests)
{
    std::size_t capacity = kMinCapacity;
    // Keep the table at most 60% full so a probe stays a step or two.
    while (capacity * 3 < std::size_t(digests) * 5)
        capacity *= 2;
    if (capacity > m_slots.size())
        grow(capacity);
}

void SignatureSet::insert(const unsigned char *digest)
{
    if ((m_used + 1) * 5 > m_slots.size() * 3)
        grow(m_slots.empty() ? kMinCapacity : m_slots.size() * 2);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = std::size_t(slotHash(digest)) & mask;
    // Duplicates take a slot each: counting them is walking the run of slots.
    while (!isZero(m_slots[i].bytes))
        i = (i + 1) & mask;
    std::memcpy(m_slots[i].bytes, digest, 16);
    ++m_used;
}

void SignatureSet::appendDigest(const unsigned char *digest)
{
    std::uint64_t a, b;
    entryMixes(digest, 16, 1, &a, &b);
    m_sumA += a;
    m_sumB += b;
    ++m_total;
    if (isZero(digest))
        ++m_zeroDigests;
    else
        insert(digest);
}

void SignatureSet::append(const QString &entry)
{
    unsigned char digest[16];
    if (parsePlainDigest(entry, digest)) {
        appendDigest(digest);
        return;
    }
    std::uint64_t a, b;
    entryMixes(reinterpret_cast<const unsigned char *>(entry.constData()), std::size_t(entry.size()) * sizeof(QChar), 2, &a, &b);
    m_sumA += a;
    m_sumB += b;
    ++m_total;
    m_odd.append(entry);
}

int SignatureSet::plainCount(const unsigned char *digest) const
{
    if (isZero(digest))
        return m_zeroDigests;
    if (m_slots.empty())
        return 0;
    const std::size_t mask = m_slots.size() - 1;
    int count = 0;
    for (std::size_t i = std::size_t(slotHash(digest)) & mask; !isZero(m_slots[i].bytes); i = (i + 1) & mask) {
        if (std::memcmp(m_slots[i].bytes, digest, 16) == 0)
            ++count;
    }
    return count;
}

int SignatureSet::plainContaining(const QString &text) const
{
    // A text shorter than a digest may lie inside any number of them: only the plain rule
    // can tell. The scanner never asks this; it always has a full digest.
    int count = 0;
    if (text.isEmpty() || QString(32, QLatin1Char('0')).contains(text))
        count += m_zeroDigests;
    for (const Slot &slot : m_slots) {
        if (!isZero(slot.bytes) && FileDigest::toHex(slot.bytes).contains(text))
            ++count;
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
    std::vector<Slot>().swap(m_slots);
    m_used = 0;
    m_zeroDigests = 0;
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
