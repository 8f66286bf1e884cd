#include "settingscipher.h"

#include "platform/logging.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtDebug>

namespace {

const char formatVersion = 3;
const int checksumSize = 2;
const int hashSize = 20;
// qCompress output: 4-byte length, zlib header (2), at least 2 bytes of deflate data and
// the Adler-32 trailer (4).
const int minimumCompressedSize = 12;

quint16 checksumOf(const QByteArray &data)
{
    // The two-argument form is the ISO 3309 CRC, the one the format stores.
    return qChecksum(data.constData(), uint(data.size()));
}

// qUncompress answers both "empty data" and "corrupt data" with an empty array. The
// leading four bytes hold the length the writer compressed, so an empty answer for a
// non-zero length can only be a failure.
bool decompressionFailed(const QByteArray &compressed, const QByteArray &result)
{
    if (!result.isEmpty())
        return false;
    if (compressed.size() < 4)
        return true;
    const auto *p = reinterpret_cast<const uchar *>(compressed.constData());
    const quint32 declared = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    return declared != 0;
}

// Deflate expands its input by at most about 1032 times. A length field claiming more than
// that can only be damage, and qUncompress would reserve all of it before finding out.
bool declaresImpossibleLength(const QByteArray &compressed)
{
    if (compressed.size() < 4)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(compressed.constData());
    const quint32 declared = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    return quint64(declared) > quint64(compressed.size() - 4) * 1032 + 64;
}

} // namespace

SettingsCipher::SettingsCipher() = default;

SettingsCipher::SettingsCipher(quint64 key)
    : m_key(key)
{
    splitKey();
}

void SettingsCipher::setKey(quint64 key)
{
    m_key = key;
    splitKey();
}

bool SettingsCipher::hasKey() const
{
    return !m_keyParts.isEmpty();
}

void SettingsCipher::splitKey()
{
    m_keyParts.clear();
    m_keyParts.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyParts[i] = char((m_key >> (8 * i)) & 0xFF);
}

QByteArray SettingsCipher::encryptToByteArray(QByteArray plaintext)
{
    if (!hasKey()) {
        qCDebug(lcSettings, "No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }

    QByteArray payload = plaintext;
    CryptoFlags flags = CryptoFlagNone;

    switch (m_compressionMode) {
    case CompressionAlways:
        payload = qCompress(payload, 9);
        flags |= CryptoFlagCompression;
        break;
    case CompressionAuto: {
        // Short payloads (every settings value) can never win: skip zlib's costly set-up.
        if (payload.size() <= minimumCompressedSize)
            break;
        const QByteArray compressed = qCompress(payload, 9);
        if (compressed.size() < payload.size()) {
            payload = compressed;
            flags |= CryptoFlagCompression;
        }
        break;
    }
    case CompressionNever:
        break;
    }

    QByteArray integrity;
    if (m_protectionMode == ProtectionChecksum) {
        flags |= CryptoFlagChecksum;
        const quint16 crc = checksumOf(payload);
        integrity.append(char(crc >> 8));
        integrity.append(char(crc & 0xFF));
    } else if (m_protectionMode == ProtectionHash) {
        flags |= CryptoFlagHash;
        integrity = QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
    }

    // The random byte only has to vary between calls; it hides equal values from one
    // another and, through the feedback chain, changes every following byte.
    const char randomByte = char(QRandomGenerator::global()->generate() & 0xFF);

    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    body.append(randomByte);
    body.append(integrity);
    body.append(payload);

    char feedback = 0;
    for (int pos = 0; pos < body.size(); ++pos) {
        body[pos] = char(body.at(pos) ^ m_keyParts.at(pos % 8) ^ feedback);
        feedback = body.at(pos);
    }

    QByteArray result;
    result.reserve(2 + body.size());
    result.append(formatVersion);
    result.append(char(int(flags)));
    result.append(body);
    m_lastError = ErrorNoError;
    return result;
}

QByteArray SettingsCipher::encryptToByteArray(const QString &plaintext)
{
    return encryptToByteArray(plaintext.toUtf8());
}

QString SettingsCipher::encryptToString(QByteArray plaintext)
{
    return QString::fromLatin1(encryptToByteArray(plaintext).toBase64());
}

QString SettingsCipher::encryptToString(const QString &plaintext)
{
    return QString::fromLatin1(encryptToByteArray(plaintext.toUtf8()).toBase64());
}

QByteArray SettingsCipher::decryptToByteArray(QByteArray cypher)
{
    if (!hasKey()) {
        qCDebug(lcSettings, "No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }
    // Shorter than a version byte, a flags byte and the random byte: empty, with lastError
    // left as the previous call set it, as the shared layout's readers do.
    if (cypher.size() < 3)
        return QByteArray();
    if (cypher.at(0) != formatVersion) {
        m_lastError = ErrorUnknownVersion;
        qCDebug(lcSettings, "Invalid version or not a cyphertext.");
        return QByteArray();
    }

    const CryptoFlags flags(int(uchar(cypher.at(1))));
    QByteArray body = cypher.mid(2);

    char feedback = 0;
    for (int pos = 0; pos < body.size(); ++pos) {
        const char enciphered = body.at(pos);
        body[pos] = char(enciphered ^ feedback ^ m_keyParts.at(pos % 8));
        feedback = enciphered;
    }
    body.remove(0, 1); // the random byte

    bool intact = true;
    if (flags.testFlag(CryptoFlagChecksum)) {
        if (body.size() < checksumSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        const quint16 stored = quint16((quint16(uchar(body.at(0))) << 8) | quint16(uchar(body.at(1))));
        body.remove(0, checksumSize);
        intact = checksumOf(body) == stored;
    } else if (flags.testFlag(CryptoFlagHash)) {
        if (body.size() < hashSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        const QByteArray stored = body.left(hashSize);
        body.remove(0, hashSize);
        intact = QCryptographicHash::hash(body, QCryptographicHash::Sha1) == stored;
    }
    if (!intact) {
        m_lastError = ErrorIntegrityFailed;
        return QByteArray();
    }

    if (flags.testFlag(CryptoFlagCompression)) {
        if (declaresImpossibleLength(body)) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        const QByteArray plain = qUncompress(body);
        // A payload that will not decompress is damaged data, not an empty value.
        if (decompressionFailed(body, plain)) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        body = plain;
    }

    m_lastError = ErrorNoError;
    return body;
}

QByteArray SettingsCipher::decryptToByteArray(const QString &cyphertext)
{
    return decryptToByteArray(QByteArray::fromBase64(cyphertext.toLatin1()));
}

QString SettingsCipher::decryptToString(QByteArray cypher)
{
    return QString::fromUtf8(decryptToByteArray(cypher));
}

QString SettingsCipher::decryptToString(const QString &cyphertext)
{
    return QString::fromUtf8(decryptToByteArray(QByteArray::fromBase64(cyphertext.toLatin1())));
}
