#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The in-memory signatures. Matching keeps the established rule (an entry matches a digest
// when it contains it as a case-sensitive substring; one match per matching entry, duplicates
// counted) at a cost independent of the number of signatures: entries that are exactly 32
// lowercase hexadecimal characters live in a hash index with their counts; the rare entries
// of any other shape stay in a plain list and are tested by substring.
class SignatureSet
{
public:
    // Adds one entry as the database returned it.
    void append(const QString &entry);
    // How many entries contain the digest.
    int matchCount(const QString &digest) const;
    bool isEmpty() const { return m_total == 0; }
    qsizetype size() const { return m_total; }
    // Entries that are not plain digests, in the order they were added.
    const QStringList &oddEntries() const { return m_odd; }
    void clear();

    static bool isPlainDigest(const QString &entry);

private:
    QHash<QString, int> m_index;
    QStringList m_odd;
    qsizetype m_total = 0;
};
