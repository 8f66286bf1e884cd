#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// The in-memory signatures. Matching keeps the established rule (an entry matches a digest
// when it contains it as a case-sensitive substring; one match per matching entry,
// duplicates counted) at a cost independent of the number of signatures.
//
// Entries that are exactly 32 lowercase hexadecimal characters (practically all of them)
// are held only as their 16 bytes, in one sorted array with a directory on the leading
// bits; a digest can only be contained in such an entry by being equal to it, so one short
// run of the array answers for all of them. Ten million digests take some 170 MiB.
// The rare entries of any other shape stay as text and are tested by substring.
//
// Digests added one by one after a load wait in a short unsorted tail that every look-up
// also reads; it is folded into the array when it grows. A loader that knows roughly how
// many digests come calls reserve() first and seal() at the end: the digests then go
// straight into the final array and are sorted once.
//
// Reading (matchCount) is safe from several threads at once; changing is not.
class SignatureSet
{
public:
    // Adds one entry as the database returned it.
    void append(const QString &entry);
    // Adds an entry given as its 16 digest bytes (what a 32-lowercase-hex entry stands for).
    void appendDigest(const unsigned char *digest);

    // How many entries contain the text.
    int matchCount(const QString &digest) const;
    // The same for a digest the scanner computed: its 16 bytes and its 32-character text.
    // The text is only read when entries of another shape exist.
    int matchCount(const unsigned char *digest, const QString &hex) const;

    bool isEmpty() const { return m_total == 0; }
    qsizetype size() const { return m_total; }
    // Entries that are not plain digests, in the order they were added.
    const QStringList &oddEntries() const { return m_odd; }
    // Names this very collection of entries: any entry added, removed or changed gives
    // another value, while the order of loading does not matter. Kept up to date as entries
    // come in, so it costs nothing to ask.
    QByteArray identity() const;
    void clear();
    // Room for that many more plain digests without growing; until seal(), added digests
    // are only collected.
    void reserve(qsizetype digests);
    // Sorts what was collected into the array.
    void seal();

    // Every plain digest (16 bytes each), in byte order once sealed.
    template<typename F>
    void forEachDigest(F f) const
    {
        for (const Slot &slot : m_sorted)
            f(slot.bytes);
        for (const Slot &slot : m_tail)
            f(slot.bytes);
    }

    static bool isPlainDigest(const QString &entry);
    // 32 lowercase hexadecimal characters into 16 bytes; false when the text has another shape.
    static bool parsePlainDigest(const QString &entry, unsigned char *digest);
    static bool parsePlainDigest(const char *text, int length, unsigned char *digest);

private:
    struct Slot
    {
        unsigned char bytes[16];
    };

    static std::uint32_t leading(const unsigned char *digest);
    int plainCount(const unsigned char *digest) const;
    int plainContaining(const QString &text) const;
    void rebuildDirectory();

    std::vector<Slot> m_sorted; // in byte order
    std::vector<std::uint32_t> m_directory; // first index in m_sorted of each leading-bits value, plus the end
    int m_directoryBits = 0;
    std::vector<Slot> m_tail; // not sorted yet
    bool m_collecting = false; // between reserve() and seal()
    QStringList m_odd;
    qsizetype m_total = 0;
    // Order-independent sums of two unrelated mixes of every entry.
    std::uint64_t m_sumA = 0;
    std::uint64_t m_sumB = 0;
};
