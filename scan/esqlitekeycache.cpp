// SHA-1's block function and state, which OpenSSL 3 still provides but marks as deprecated:
// the derivation below needs the state between blocks, which its digest interface hides.
// Set before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "esqlite.h"
#include "esqlitekeycache_p.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutexLocker>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <openssl/sha.h>

#include <cstring>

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

void putBigEndian(unsigned char *out, SHA_LONG value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

// PBKDF2 with HMAC-SHA1 (RFC 8018, RFC 2104), the derivation of every SQLCipher 3 file. The
// library's own PKCS5_PBKDF2_HMAC sets up a fresh HMAC (allocations, a copy of its state, a
// wipe) for each of the iterations, which makes it about seven times slower than the hashing
// itself, and every process that opens the database pays it before its first read. Here the
// keyed inner and outer states are made once and each iteration is two runs of OpenSSL's
// block function over a block padded once. Any difference from the library's derivation
// cannot go unseen: a key is used only once the file's first page has opened with it.
bool pbkdf2HmacSha1(const QByteArray &password, const QByteArray &salt, int iterations, unsigned char *out, int length)
{
    constexpr int kBlock = SHA_CBLOCK;
    constexpr int kDigest = SHA_DIGEST_LENGTH;
    if (iterations < 1)
        return false;
    unsigned char key[kBlock] = {};
    if (password.size() > kBlock)
        SHA1(reinterpret_cast<const unsigned char *>(password.constData()), size_t(password.size()), key);
    else
        std::memcpy(key, password.constData(), size_t(password.size()));
    unsigned char pad[kBlock];
    SHA_CTX inner, outer;
    for (int i = 0; i < kBlock; ++i)
        pad[i] = key[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, kBlock);
    for (int i = 0; i < kBlock; ++i)
        pad[i] = key[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, kBlock);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);

    // One block holds U (a digest) and the padding of a message of one key block plus U.
    unsigned char message[kBlock] = {};
    message[kDigest] = 0x80;
    constexpr unsigned bits = (kBlock + kDigest) * 8;
    message[kBlock - 2] = static_cast<unsigned char>(bits >> 8);
    message[kBlock - 1] = static_cast<unsigned char>(bits);
    const auto takeState = [&message](const SHA_CTX &state) {
        putBigEndian(message, state.h0);
        putBigEndian(message + 4, state.h1);
        putBigEndian(message + 8, state.h2);
        putBigEndian(message + 12, state.h3);
        putBigEndian(message + 16, state.h4);
    };
    for (quint32 index = 1; length > 0; ++index) {
        unsigned char counter[4];
        putBigEndian(counter, index);
        SHA_CTX state = inner;
        SHA1_Update(&state, salt.constData(), size_t(salt.size()));
        SHA1_Update(&state, counter, sizeof counter);
        SHA1_Final(message, &state);
        state = outer;
        SHA1_Update(&state, message, kDigest);
        SHA1_Final(message, &state);
        unsigned char sum[kDigest];
        std::memcpy(sum, message, kDigest);
        for (int i = 1; i < iterations; ++i) {
            state = inner;
            SHA1_Transform(&state, message);
            takeState(state);
            state = outer;
            SHA1_Transform(&state, message);
            takeState(state);
            for (int k = 0; k < kDigest; ++k)
                sum[k] ^= message[k];
        }
        const int take = qMin(length, kDigest);
        std::memcpy(out, sum, size_t(take));
        out += take;
        length -= take;
        OPENSSL_cleanse(sum, sizeof sum);
        OPENSSL_cleanse(&state, sizeof state);
    }
    OPENSSL_cleanse(message, sizeof message);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    return true;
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
    QByteArray key(kKeyLength, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(key.data());
    const bool derived = p.digest && EVP_MD_get_type(p.digest) == NID_sha1
        ? pbkdf2HmacSha1(password, salt, p.iterations, out, kKeyLength)
        : PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                            reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(), p.iterations,
                            p.digest, kKeyLength, out)
            == 1;
    if (!derived)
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
