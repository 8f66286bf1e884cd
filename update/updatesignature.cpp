/*
 * Wraps OpenSSL's Ed25519 and SHA-256 calls for both ends of an update. Publishing goes through
 * key generation, public key derivation and signing, all of which pass keys as PEM or Base64 text.
 * The receiving side enters at verifyList(), which decodes the configured key, hands the reply's
 * signed bytes to verify() and then compares fileDigest() of the list with the digest named in the
 * reply. No state is kept between calls; keys and digest contexts live in owning pointers, so
 * early returns release them.
 */
#include "updatesignature.h"

#include "settings/appconfig.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace UpdateSignature {

namespace {

// Raw sizes fixed by Ed25519; as Base64 they become 44 and 88 characters.
constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct ContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Null for text that does not parse and also for a valid key of another type, such as RSA, so
// callers need a single null check.
Key readPrivateKey(const QByteArray &pem)
{
    // The BIO reads the caller's bytes in place without copying them, so pem must outlive it; it
    // is freed before returning.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return nullptr;
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

bool rawPublicKey(EVP_PKEY *key, QString *publicKey)
{
    unsigned char raw[kKeyBytes];
    // Passed in as the buffer's capacity and overwritten with the number of bytes written.
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != kKeyBytes)
        return false;
    *publicKey = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(raw), int(length)).toBase64());
    return true;
}

} // namespace

bool generateKey(QByteArray *privatePem, QString *publicKey, QString *error)
{
    EVP_PKEY *generated = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &generated) == 1;
    EVP_PKEY_CTX_free(context);
    // Takes ownership before the result is checked, so the failure return below leaks nothing.
    Key key(generated);
    if (!made || !key) {
        *error = QStringLiteral("OpenSSL could not make an Ed25519 key");
        return false;
    }
    BIO *bio = BIO_new(BIO_s_mem());
    bool ok = bio && PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
        char *data = nullptr;
        // The data still belongs to the BIO, so it is copied out before BIO_free().
        const long length = BIO_get_mem_data(bio, &data);
        *privatePem = QByteArray(data, int(length));
    }
    BIO_free(bio);
    ok = ok && rawPublicKey(key.get(), publicKey);
    if (!ok)
        *error = QStringLiteral("OpenSSL could not write the key");
    return ok;
}

bool publicKeyOf(const QByteArray &privatePem, QString *publicKey, QString *error)
{
    const Key key = readPrivateKey(privatePem);
    if (!key || !rawPublicKey(key.get(), publicKey)) {
        *error = QStringLiteral("not an Ed25519 private key in PEM form");
        return false;
    }
    return true;
}

bool sign(const QByteArray &privatePem, const QByteArray &message, QByteArray *signature, QString *error)
{
    const Key key = readPrivateKey(privatePem);
    if (!key) {
        *error = QStringLiteral("not an Ed25519 private key in PEM form");
        return false;
    }
    Context context(EVP_MD_CTX_new());
    unsigned char raw[kSignatureBytes];
    size_t length = sizeof raw;
    // Ed25519 hashes the message itself: one-shot, no digest named.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), raw, &length, reinterpret_cast<const unsigned char *>(message.constData()),
                          size_t(message.size()))
            != 1) {
        *error = QStringLiteral("OpenSSL could not sign");
        return false;
    }
    *signature = QByteArray(reinterpret_cast<const char *>(raw), int(length)).toBase64();
    return true;
}

bool verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    // Strict decoding: a stray character fails the check instead of being skipped.
    const QByteArray::FromBase64Result raw
        = QByteArray::fromBase64Encoding(signature, QByteArray::AbortOnBase64DecodingErrors);
    // The sizes must be checked first, because the calls below pass fixed lengths of 32 and 64 for
    // these buffers.
    if (!raw || size_t(raw.decoded.size()) != kSignatureBytes || size_t(publicKey.size()) != kKeyBytes)
        return false;
    const Key key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()), kKeyBytes));
    Context context(EVP_MD_CTX_new());
    // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as
    // negative values, which would convert to true.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(raw.decoded.constData()),
                            kSignatureBytes, reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size()))
        == 1;
}

QByteArray fileDigest(const QString &path)
{
    // OpenSSL's hash, not Qt's own: on a list of a million lines the difference is most of a
    // second.
    QFile file(path);
    const Context context(EVP_MD_CTX_new());
    if (!file.open(QIODevice::ReadOnly) || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return QByteArray();
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        // A read error discards what was hashed so far; a digest of part of the file must not pass
        // for the whole.
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(context.get(), chunk.constData(), size_t(n)) != 1)
            return QByteArray();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex();
}

bool verifyList(const UpdateFormat::VersionReply &reply, const QString &listPath, const QString &publicKey,
                QString *error)
{
    const QByteArray key = AppConfig::decodePublicKey(publicKey);
    if (!key.isEmpty()) {
        if (reply.signature.isEmpty() || reply.listDigest.isEmpty()) {
            *error = QStringLiteral("Update refused: the signature is missing");
            return false;
        }
        if (!verify(key, reply.signedPart, reply.signature.toLatin1())) {
            *error = QStringLiteral("Update refused: the signature does not verify");
            return false;
        }
    }
    // An unreadable list gives an empty digest, which cannot equal the non-empty one here, so it
    // is refused too. Both sides are lower-case hex, whereas signedPart keeps the digest's case as
    // received.
    if (!reply.listDigest.isEmpty() && fileDigest(listPath) != reply.listDigest.toLatin1()) {
        *error = QStringLiteral("Update refused: the list does not match its digest");
        return false;
    }
    return true;
}

} // namespace UpdateSignature
