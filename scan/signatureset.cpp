#include "signatureset.h"

bool SignatureSet::isPlainDigest(const QString &entry)
{
    if (entry.size() != 32)
        return false;
    for (const QChar c : entry) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

void SignatureSet::append(const QString &entry)
{
    ++m_total;
    if (isPlainDigest(entry))
        ++m_index[entry];
    else
        m_odd.append(entry);
}

int SignatureSet::matchCount(const QString &digest) const
{
    int count = 0;
    if (digest.size() == 32)
        count = m_index.value(digest, 0);
    else if (!digest.isEmpty()) {
        // A shorter text is contained in many plain digests; only the linear rule can tell.
        for (auto it = m_index.cbegin(); it != m_index.cend(); ++it) {
            if (it.key().contains(digest))
                count += it.value();
        }
    }
    for (const QString &entry : m_odd) {
        if (entry.contains(digest))
            ++count;
    }
    return count;
}

void SignatureSet::clear()
{
    m_index.clear();
    m_odd.clear();
    m_total = 0;
}
