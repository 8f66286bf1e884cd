/*
 * Stores distinct 16-byte digests in a linearly probed table in which an all-zero slot means
 * empty, so the all-zero digest is kept as a flag outside it. insert() grows the table before
 * placing a digest, which leaves place() a free slot to stop at. grow() sends the old entries
 * through place() again, because their slots depend on the capacity.
 */
#include "digestset.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kMinCapacity = 1024;

bool isZero(const unsigned char *digest)
{
    static const unsigned char zero[16] = {};
    return std::memcmp(digest, zero, 16) == 0;
}

std::size_t slotOf(const unsigned char *digest, std::size_t mask)
{
    // MD5 output is uniform already: its first bytes are as good an index as any hash.
    std::uint64_t value;
    std::memcpy(&value, digest, sizeof value);
    return std::size_t(value) & mask;
}

// At most three quarters full: linear probing still takes a step or two.
bool tooFull(std::size_t used, std::size_t capacity)
{
    // For 1024 slots, 768 digests still fit (3072 against 3072) and 769 do not.
    return used * 4 > capacity * 3;
}

} // namespace

bool DigestSet::place(const unsigned char *digest)
{
    // Serves as a mask because capacities start at 1024 and only double; callers must size the
    // table first.
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = slotOf(digest, mask);; i = (i + 1) & mask) {
        Slot &slot = m_slots[i];
        if (isZero(slot.bytes)) {
            std::memcpy(slot.bytes, digest, 16);
            ++m_used;
            return true;
        }
        if (std::memcmp(slot.bytes, digest, 16) == 0)
            return false;
    }
}

void DigestSet::grow(std::size_t capacity)
{
    std::vector<Slot> old(capacity, Slot {});
    old.swap(m_slots);
    m_used = 0;
    for (const Slot &slot : old) {
        if (!isZero(slot.bytes))
            place(slot.bytes);
    }
}

void DigestSet::reserve(std::size_t digests)
{
    std::size_t capacity = kMinCapacity;
    while (tooFull(digests, capacity))
        capacity *= 2;
    if (capacity > m_slots.size())
        grow(capacity);
}

bool DigestSet::insert(const unsigned char *digest)
{
    if (isZero(digest)) {
        const bool added = !m_hasZero;
        m_hasZero = true;
        return added;
    }
    if (m_slots.empty() || tooFull(m_used + 1, m_slots.size()))
        grow(m_slots.empty() ? kMinCapacity : m_slots.size() * 2);
    return place(digest);
}
