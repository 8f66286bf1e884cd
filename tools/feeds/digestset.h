#pragma once

#include <cstddef>
#include <vector>

// The MD5 digests a conversion has seen, as their 16 bytes in an open-addressing table, so
// that a feed of ten million lines keeps each digest once in some 256 MiB. Only insertion
// and membership: nothing is ever removed.
class DigestSet
{
public:
    // Adds the digest; false when it was there already.
    bool insert(const unsigned char *digest);
    // Room for that many digests without growing (a growing table briefly holds two copies).
    void reserve(std::size_t digests);
    std::size_t size() const { return m_used + (m_hasZero ? 1 : 0); }

private:
    struct Slot
    {
        unsigned char bytes[16];
    };
    void grow(std::size_t capacity);
    bool place(const unsigned char *digest);

    std::vector<Slot> m_slots; // empty slot: all zero bytes (that digest is kept apart)
    std::size_t m_used = 0;
    bool m_hasZero = false;
};
