#pragma once

// Private to the scanning engine: the ESQLITE driver's cache of derived page keys.

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <openssl/evp.h>

namespace Esqlite::Internal {

// Derived keys. SQLCipher turns a passphrase into the page key with PBKDF2 over the salt
// that opens the file; when it is handed "x'<64 hex digits>'" instead, it takes those bytes
// as the page key and skips the expensive step. We run the same PBKDF2 once and remember
// the result under a digest of (parameters, salt, password), so a rewritten file (new salt)
// or another password can never pick up a stale key.

struct KdfParameters
{
    const EVP_MD *digest = nullptr; // null: unknown library defaults, never derive ourselves
    int iterations = 0;
    QByteArray name;
};

// The library's defaults, asked once from the library itself.
const KdfParameters &kdfParameters();

class KeyCache
{
public:
    static KeyCache &instance();
    // The cache's key for one derivation: a digest of everything the derived key depends on.
    static QByteArray slot(const KdfParameters &p, const QByteArray &salt, const QByteArray &password);

    QByteArray find(const QByteArray &slotKey);
    void remember(const QByteArray &slotKey, const QByteArray &key);

    // Set once a derived key has been seen to open a file: from then on a key that fails
    // means a wrong password, not a derivation that differs from the library's.
    bool rawKeysProven() const { return m_proven.loadAcquire() != 0; }
    void setRawKeysProven() { m_proven.storeRelease(1); }
    bool rawKeysBroken() const { return m_broken.loadAcquire() != 0; }
    void setRawKeysBroken() { m_broken.storeRelease(1); }

private:
    QMutex m_mutex;
    QHash<QByteArray, QByteArray> m_keys;
    QAtomicInt m_proven;
    QAtomicInt m_broken;
};

// The page key SQLCipher would derive from the password over the file's salt; empty when
// the derivation failed. Counted for keyDerivationCount().
QByteArray deriveKey(const KdfParameters &p, const QByteArray &password, const QByteArray &salt);
// The salt at the start of an encrypted file; empty when the file has none.
QByteArray readSalt(const QString &path);

} // namespace Esqlite::Internal
