#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QVector>
#include <QtGlobal>

// Small symmetric cipher for the values of the settings file. The ciphertext describes
// itself: a version byte (3), a flags byte, then a body enciphered with the 64-bit key by
// XOR with ciphertext feedback. The body is a random byte (so that equal values differ
// from save to save), an optional integrity field (CRC-16/X-25 or SHA-1 of the payload)
// and the payload, optionally compressed with qCompress. The Base64 forms let a value be
// stored as an ordinary string.
//
// The byte layout is shared with every other reader and writer of these values: change
// nothing in it. Every failure gives an empty result; lastError() tells why.
class SettingsCipher
{
public:
    enum CompressionMode {
        CompressionAuto = 0, // keep the compressed form only when strictly shorter
        CompressionAlways = 1,
        CompressionNever = 2
    };

    enum IntegrityProtectionMode {
        ProtectionNone = 0,
        ProtectionChecksum = 1, // 2-byte CRC, big-endian
        ProtectionHash = 2 // 20-byte SHA-1 digest
    };

    enum Error { ErrorNoError = 0, ErrorNoKeySet = 1, ErrorUnknownVersion = 2, ErrorIntegrityFailed = 3 };

    enum CryptoFlag {
        CryptoFlagNone = 0,
        CryptoFlagCompression = 0x01,
        CryptoFlagChecksum = 0x02,
        CryptoFlagHash = 0x04
    };
    Q_DECLARE_FLAGS(CryptoFlags, CryptoFlag)

    SettingsCipher();
    explicit SettingsCipher(quint64 key);

    void setKey(quint64 key);
    bool hasKey() const;

    void setCompressionMode(CompressionMode mode) { m_compressionMode = mode; }
    CompressionMode compressionMode() const { return m_compressionMode; }
    void setIntegrityProtectionMode(IntegrityProtectionMode mode) { m_protectionMode = mode; }
    IntegrityProtectionMode integrityProtectionMode() const { return m_protectionMode; }

    Error lastError() const { return m_lastError; }

    QByteArray encryptToByteArray(QByteArray plaintext);
    QByteArray encryptToByteArray(const QString &plaintext);
    QString encryptToString(QByteArray plaintext);
    QString encryptToString(const QString &plaintext);

    QByteArray decryptToByteArray(QByteArray cypher);
    QByteArray decryptToByteArray(const QString &cyphertext);
    QString decryptToString(QByteArray cypher);
    QString decryptToString(const QString &cyphertext);

private:
    void splitKey();

    quint64 m_key = 0;
    QVector<char> m_keyParts;
    CompressionMode m_compressionMode = CompressionAuto;
    IntegrityProtectionMode m_protectionMode = ProtectionChecksum;
    Error m_lastError = ErrorNoError;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SettingsCipher::CryptoFlags)
