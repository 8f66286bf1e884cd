/*
 * Derives SQLCipher page keys the way the library would and keeps them in memory for the whole
 * process. The library's default settings are read once; together with a file's salt and the
 * password they give both the cache slot and the key. The driver looks a slot up, derives on a
 * miss and stores the key once it has opened the file.
 */
#include "esqlite.h"
#include "esqlitekeycache_p.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutexLocker>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

namespace Esqlite::Internal {

namespace {

constexpr int kSaltLength = 16;
constexpr int kKeyLength = 32;

// Counts successful derivations only; a cache hit does not change it.
QAtomicInt g_derivations;

QByteArray pragmaText(sqlite3 *db, const char *sql)
{
    QByteArray value;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        if (const unsigned char *text = sqlite3_column_text(stmt, 0))
            value = QByteArray(reinterpret_cast<const char *>(text));
    }
    sqlite3_finalize(stmt);
    return value;
}

} // namespace

const KdfParameters &kdfParameters()
{
    static const KdfParameters parameters = [] {
        KdfParameters p;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return p;
        }
        const QByteArray version = pragmaText(db, "PRAGMA cipher_version;");
        const int iterations = pragmaText(db, "PRAGMA cipher_default_kdf_iter;").toInt();
        const QByteArray algorithm = pragmaText(db, "PRAGMA cipher_default_kdf_algorithm;");
        sqlite3_close(db);

        // Only the part before the first dot counts, so "4.5.6 community" gives 4.
        const int major = version.split('.').value(0).toInt();
        // No usable count leaves the digest null, which makes the driver leave derivation to the
        // library.
        if (iterations <= 0)
            return p;
        if (major == 3 || (major < 4 && algorithm.isEmpty())) {
            p.digest = EVP_sha1(); // SQLCipher 3 always derives with HMAC-SHA1
            p.name = "PBKDF2_HMAC_SHA1";
        } else if (algorithm == "PBKDF2_HMAC_SHA1") {
            p.digest = EVP_sha1();
        } else if (algorithm == "PBKDF2_HMAC_SHA256") {
            p.digest = EVP_sha256();
        } else if (algorithm == "PBKDF2_HMAC_SHA512") {
            p.digest = EVP_sha512();
        }
        // An algorithm not matched above still gets its name, but the null digest prevents its
        // use.
        if (p.name.isEmpty())
            p.name = algorithm;
        p.iterations = iterations;
        return p;
    }();
    return parameters;
}

KeyCache &KeyCache::instance()
{
    static KeyCache cache;
    return cache;
}

QByteArray KeyCache::slot(const KdfParameters &p, const QByteArray &salt, const QByteArray &password)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(p.name);
    hash.addData(QByteArray::number(p.iterations));
    hash.addData(salt);
    hash.addData(password);
    return hash.result();
}

QByteArray KeyCache::find(const QByteArray &slotKey)
{
    QMutexLocker lock(&m_mutex);
    // A missing slot gives an empty array, which the driver takes as a miss.
    return m_keys.value(slotKey);
}

void KeyCache::remember(const QByteArray &slotKey, const QByteArray &key)
{
    QMutexLocker lock(&m_mutex);
    // A process opens a handful of databases; the bound only guards against misuse.
    if (m_keys.size() >= 64)
        m_keys.clear();
    m_keys.insert(slotKey, key);
}

QByteArray deriveKey(const KdfParameters &p, const QByteArray &password, const QByteArray &salt)
{
    // Left uninitialized because a successful derivation fills all 32 bytes, and a failed one
    // discards the array.
    QByteArray key(kKeyLength, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                          reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), p.iterations,
                          p.digest, kKeyLength, reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        return QByteArray();
    g_derivations.fetchAndAddRelaxed(1);
    return key;
}

QByteArray readSalt(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // A file shorter than 16 bytes counts as having no salt.
    const QByteArray salt = file.read(kSaltLength);
    return salt.size() == kSaltLength ? salt : QByteArray();
}

} // namespace Esqlite::Internal

namespace Esqlite {

int keyDerivationCount()
{
    return Internal::g_derivations.loadRelaxed();
}

} // namespace Esqlite
