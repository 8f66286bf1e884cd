// The settings cipher against an independent reading of its byte format: the expected
// ciphertexts are built here by a separate straightforward encoder (bitwise CRC, plain
// feedback loop) and by literal bytes worked out by hand, never by the class under test.
#include "settings/settingscipher.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Checks the cipher in both directions: what it writes must equal, byte for byte, what a second
// encoder builds from the same random byte, and what that encoder builds must decrypt to the
// expected bytes. The encoder is itself held against a ciphertext derived by hand. Data slots
// supply rows of modes, inputs and expected flags, which the test slot of the matching name
// fetches. Further tests feed in damaged, short or foreign input, or use a cipher without a key,
// and read lastError() right after the call, since a later call on the same object may change it.
const quint64 testKey = Q_UINT64_C(0x0123456789ABCDEF); // parts EF CD AB 89 67 45 23 01

// CRC-16/X-25, bit by bit: reflected polynomial 0x8408, initial 0xFFFF, final complement.
quint16 crcX25(const QByteArray &data)
{
    quint16 crc = 0xFFFF;
    for (const char c : data) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed; 0x80
        // would otherwise become 0xFF80 and disturb the high half of the register.
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    // The complement is computed as an int, so the cast cuts it back to 16 bits. Empty data leaves
    // the register at 0xFFFF and gives 0x0000.
    return quint16(~crc);
}

quint8 keyPart(quint64 key, int i)
{
    // Part 0 is the lowest byte of the key, and the parts repeat every eight positions: i = 1
    // gives CD, i = 7 gives 01, i = 8 gives EF again.
    return quint8(key >> (8 * (i % 8)));
}

// version 3, flags, then (random byte, integrity field, payload) enciphered with feedback.
QByteArray referenceCiphertext(quint64 key, int flags, quint8 randomByte, const QByteArray &payload)
{
    // The body is assembled in clear first, because the integrity field has to be known before the
    // feedback loop runs over it. Flag 1 changes nothing here: a caller that sets it must pass a
    // payload that is already compressed.
    QByteArray body;
    body.append(char(randomByte));
    // The integrity field covers the payload as stored, so for a compressed value it is taken over
    // the compressed bytes, not the plaintext. If both flags were given, the checksum would win
    // and no hash would be written.
    if (flags & 2) {
        const quint16 crc = crcX25(payload);
        // High byte first: the checksum 0xD072 is stored as D0 72.
        body.append(char(crc >> 8)).append(char(crc & 0xFF));
    } else if (flags & 4) {
        // The raw 20-byte digest, not its hexadecimal form.
        body.append(QCryptographicHash::hash(payload, QCryptographicHash::Sha1));
    }
    body.append(payload);
    QByteArray out;
    out.append(char(3)).append(char(flags));
    // Starting from 0 makes the first enciphered byte depend on the random byte and key part 0
    // alone, which is what lets encryptionMatchesReference() recover the random byte.
    quint8 feedback = 0;
    // Version and flags stay in clear and outside the feedback. The key position therefore counts
    // from the random byte, at offset 2 of the output, and not from the start of the ciphertext.
    for (int p = 0; p < body.size(); ++p) {
        const quint8 enciphered = quint8(body.at(p)) ^ keyPart(key, p) ^ feedback;
        out.append(char(enciphered));
        feedback = enciphered;
    }
    return out;
}

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

// A xorshift generator with a fixed start value, so each run tests the same bytes. The start value
// must not be 0, because shifting and XORing 0 gives 0 forever.
QByteArray pseudoRandomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the low 8 bits of the state. The loop writes all size bytes, which the
        // uninitialized array above depends on.
        bytes[i] = char(x);
    }
    return bytes;
}

QByteArray repetitiveText()
{
    // 26 bytes repeated 400 times make 10400 bytes, long and regular enough for compression to pay
    // off clearly.
    return QByteArray("127.0.0.1 tracker.example\n").repeated(400);
}

struct Modes
{
    const char *name;
    SettingsCipher::CompressionMode compression;
    SettingsCipher::IntegrityProtectionMode protection;
};

// The full product of three compression and three protection modes. A new mode needs rows here,
// and also a flag in encryptionMatchesReference_data(), where an unknown protection counts as 0.
const Modes allModes[] = {
    {"auto/checksum", SettingsCipher::CompressionAuto, SettingsCipher::ProtectionChecksum},
    {"auto/hash", SettingsCipher::CompressionAuto, SettingsCipher::ProtectionHash},
    {"auto/none", SettingsCipher::CompressionAuto, SettingsCipher::ProtectionNone},
    {"always/checksum", SettingsCipher::CompressionAlways, SettingsCipher::ProtectionChecksum},
    {"always/hash", SettingsCipher::CompressionAlways, SettingsCipher::ProtectionHash},
    {"always/none", SettingsCipher::CompressionAlways, SettingsCipher::ProtectionNone},
    {"never/checksum", SettingsCipher::CompressionNever, SettingsCipher::ProtectionChecksum},
    {"never/hash", SettingsCipher::CompressionNever, SettingsCipher::ProtectionHash},
    {"never/none", SettingsCipher::CompressionNever, SettingsCipher::ProtectionNone},
};

SettingsCipher cipherWith(SettingsCipher::CompressionMode compression,
                          SettingsCipher::IntegrityProtectionMode protection)
{
    // Both modes are set explicitly, so tests that go through this helper do not depend on the
    // defaults. Tests that construct the cipher directly do.
    SettingsCipher cipher(testKey);
    cipher.setCompressionMode(compression);
    cipher.setIntegrityProtectionMode(protection);
    return cipher;
}

} // namespace

// These stand outside the anonymous namespace because the macro specializes a Qt template and must
// be used at global scope. Without them the types could not serve as test data columns or be
// fetched with QFETCH.
Q_DECLARE_METATYPE(SettingsCipher::CompressionMode)
Q_DECLARE_METATYPE(SettingsCipher::IntegrityProtectionMode)
Q_DECLARE_METATYPE(SettingsCipher::Error)

class TestSettingsCipher : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the tests and pairs a test with its data slot by the
    // suffix _data. Renaming only one of a pair leaves the test without rows, and its QFETCH calls
    // fail.
    void initTestCase();
    void referenceMatchesHandDerivation();
    void fixedVectorsDecrypt_data();
    void fixedVectorsDecrypt();
    void encryptionMatchesReference_data();
    void encryptionMatchesReference();
    void roundTrip_data();
    void roundTrip();
    void textForms();
    void randomBytesDifferInEveryBodyByte();
    void compressionChoice_data();
    void compressionChoice();
    void damagedCiphertext_data();
    void damagedCiphertext();
    void unknownVersion();
    void tooShortLeavesLastError_data();
    void tooShortLeavesLastError();
    void threeBytesWithoutFlagsGiveEmptyPayload();
    void noKeyRefusesBothWays();
};

// The cipher's notes are debug lines, off by default; turned on, the tests see them.
void TestSettingsCipher::initTestCase()
{
    // QTest::ignoreMessage() fails a test when the announced message does not arrive, so with this
    // category off unknownVersion() and noKeyRefusesBothWays() would fail.
    QLoggingCategory::setFilterRules(QStringLiteral("brevald.settings.debug=true"));
}

void TestSettingsCipher::referenceMatchesHandDerivation()
{
    // The test encoder itself, checked against a ciphertext worked out by hand:
    // CRC-16/X-25 of "123456789" is 0x906E; of "1" it is 0xD072. Body 5A D0 72 31, key parts
    // EF CD AB 89: 5A^EF = B5; D0^CD^B5 = A8; 72^AB^A8 = 71; 31^89^71 = C9.
    QCOMPARE(crcX25("123456789"), quint16(0x906E));
    // Checked before the whole ciphertext, so that a wrong checksum routine is reported as such
    // and not as a mismatch somewhere in the enciphered bytes.
    QCOMPARE(crcX25("1"), quint16(0xD072));
    QCOMPARE(referenceCiphertext(testKey, 2, 0x5A, "1"), QByteArray::fromHex("0302b5a871c9"));
}

void TestSettingsCipher::fixedVectorsDecrypt_data()
{
    // The base64 column is the literal ciphertext; flags, randomByte and payload are what the
    // reference encoder needs to rebuild it, and plaintext is what the class must return.
    QTest::addColumn<QString>("base64");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("randomByte");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("plaintext");

    QTest::newRow("checksum, one byte") << QStringLiteral("AwK1qHHJ") << 2 << 0x5A << QByteArray("1")
                                        << QByteArray("1");
    // The random byte 0x00 makes the third ciphertext byte equal key part 0, EF. The length is 2 +
    // 1 + 20 + 1 = 24 bytes, hence 32 characters without padding.
    QTest::newRow("hash") << QStringLiteral("AwTvlGdx0D4Q2Romrb0LjHtwJn889J/q") << 4 << 0x00 << QByteArray("0")
                          << QByteArray("0");
    // By hand: FF^EF = 10; 61^CD^10 = BC; 62^AB^BC = 75; 63^89^75 = 9F, so the bytes are 03 00 10
    // BC 75 9F.
    QTest::newRow("no integrity") << QStringLiteral("AwAQvHWf") << 0 << 0xFF << QByteArray("abc") << QByteArray("abc");
    // Any zlib stream is a valid payload, not only what this build's zlib writes: here a
    // stored (uncompressed) deflate block, after qCompress's 4-byte length.
    const QByteArray storedZlib = QByteArray::fromHex("00000005"
                                                      "7801"
                                                      "010500faff")
        + "hosts" + QByteArray::fromHex("067d0232");
    // Flags 3 are compression plus checksum. In the stream, 01 marks a final stored block, 0500 is
    // the length 5 with its low byte first, faff is the complement of that length, and 067d0232 is
    // the Adler-32 of "hosts", which zlib verifies when inflating.
    QTest::newRow("compressed, checksum")
        << QStringLiteral("AwOQYJ4XcDUTaoRI5m/ySANt8UiQHwVCUw==") << 3 << 0x7F << storedZlib << QByteArray("hosts");
}

void TestSettingsCipher::fixedVectorsDecrypt()
{
    QFETCH(QString, base64);
    QFETCH(int, flags);
    QFETCH(int, randomByte);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, plaintext);

    // The literal and the reference encoder must agree before the class is asked, so a failure
    // here points at the test data and one further down at the cipher.
    QCOMPARE(referenceCiphertext(testKey, flags, quint8(randomByte), payload).toBase64(), base64.toLatin1());

    SettingsCipher cipher(testKey);
    // The QString overload takes the Base64 text; the QByteArray overload used elsewhere takes the
    // raw ciphertext.
    QCOMPARE(cipher.decryptToByteArray(base64), plaintext);
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoError);
    QCOMPARE(cipher.decryptToString(base64), QString::fromUtf8(plaintext));
}

void TestSettingsCipher::encryptionMatchesReference_data()
{
    QTest::addColumn<SettingsCipher::CompressionMode>("compression");
    QTest::addColumn<SettingsCipher::IntegrityProtectionMode>("protection");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<int>("flags");

    const QByteArray shortText("1");
    const QByteArray longText = repetitiveText();
    for (const Modes &m : allModes) {
        const int integrity = m.protection == SettingsCipher::ProtectionChecksum ? 2
            : m.protection == SettingsCipher::ProtectionHash                     ? 4
                                                                                 : 0;
        // One byte cannot shrink: the 4-byte length, 2-byte zlib header and 4-byte Adler-32 alone
        // take 10 bytes. Only the mode that forces compression therefore sets flag 1.
        const int shortCompressed = m.compression == SettingsCipher::CompressionAlways ? 1 : 0;
        // Repetitive text shrinks, so automatic mode compresses it too. For "auto/hash,
        // repetitive" the expected flags are 4 | 1 = 5.
        const int longCompressed = m.compression == SettingsCipher::CompressionNever ? 0 : 1;
        QTest::addRow("%s, one byte", m.name)
            << m.compression << m.protection << shortText << (integrity | shortCompressed);
        QTest::addRow("%s, repetitive", m.name)
            << m.compression << m.protection << longText << (integrity | longCompressed);
    }
}

void TestSettingsCipher::encryptionMatchesReference()
{
    QFETCH(SettingsCipher::CompressionMode, compression);
    QFETCH(SettingsCipher::IntegrityProtectionMode, protection);
    QFETCH(QByteArray, plaintext);
    QFETCH(int, flags);

    SettingsCipher cipher = cipherWith(compression, protection);
    const QByteArray ciphertext = cipher.encryptToByteArray(plaintext);
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoError);
    // Guards the reads at offsets 1 and 2 below, which would be out of range if encryption had
    // returned an empty array.
    QVERIFY(ciphertext.size() >= 3);
    QCOMPARE(int(quint8(ciphertext.at(1))), flags);

    // The random byte is the first body byte, enciphered with key part 0 and no feedback.
    const quint8 randomByte = quint8(ciphertext.at(2)) ^ keyPart(testKey, 0);
    // Byte equality holds only while the class also compresses at level 9 and both calls use the
    // same zlib; another level may give a different, equally valid stream.
    const QByteArray payload = (flags & 1) ? qCompress(plaintext, 9) : plaintext;
    // The random byte is the one unpredictable input. With the byte recovered above, for example
    // B5^EF = 5A, the rest of the ciphertext is fully determined and can be compared whole.
    QCOMPARE(ciphertext, referenceCiphertext(testKey, flags, randomByte, payload));
    // A second encryption with its own random byte is fine here, because only the padded Base64
    // length is examined.
    QCOMPARE(cipher.encryptToString(plaintext).size() % 4, 0);
}

void TestSettingsCipher::roundTrip_data()
{
    QTest::addColumn<SettingsCipher::CompressionMode>("compression");
    QTest::addColumn<SettingsCipher::IntegrityProtectionMode>("protection");
    QTest::addColumn<QByteArray>("plaintext");

    // Each payload aims at a different slip: empty input, a NUL that would end a C string, values
    // above 0x7F that expose signed char arithmetic, and data that grows or shrinks under
    // compression.
    const struct
    {
        const char *name;
        QByteArray bytes;
    } payloads[] = {
        {"empty", QByteArray()},
        {"one byte", QByteArray("1")},
        {"NUL byte", QByteArray(1, '\0')},
        {"every byte value", allByteValues()},
        {"incompressible", pseudoRandomBytes(5000)},
        {"repetitive", repetitiveText()},
    };
    // Nine modes times six payloads give 54 rows.
    for (const Modes &m : allModes) {
        for (const auto &p : payloads)
            QTest::addRow("%s, %s", m.name, p.name) << m.compression << m.protection << p.bytes;
    }
}

void TestSettingsCipher::roundTrip()
{
    QFETCH(SettingsCipher::CompressionMode, compression);
    QFETCH(SettingsCipher::IntegrityProtectionMode, protection);
    QFETCH(QByteArray, plaintext);

    SettingsCipher writer = cipherWith(compression, protection);
    const QByteArray ciphertext = writer.encryptToByteArray(plaintext);
    QCOMPARE(writer.lastError(), SettingsCipher::ErrorNoError);
    // This encrypts anew, so the text need not be the Base64 of the bytes above; the two forms are
    // decrypted separately and not compared with each other.
    const QString text = writer.encryptToString(plaintext);
    QCOMPARE(writer.lastError(), SettingsCipher::ErrorNoError);

    // The reader needs only the key: the modes travel in the flags byte.
    SettingsCipher reader(testKey);
    QCOMPARE(reader.decryptToByteArray(ciphertext), plaintext);
    QCOMPARE(reader.lastError(), SettingsCipher::ErrorNoError);
    QCOMPARE(reader.decryptToByteArray(text), plaintext);
    QCOMPARE(reader.lastError(), SettingsCipher::ErrorNoError);
}

void TestSettingsCipher::textForms()
{
    SettingsCipher cipher(testKey);
    // Covers UTF-8 sequences of two, three and four bytes. The lock sign is a surrogate pair, so
    // the string has 12 UTF-16 units but 17 bytes in UTF-8.
    const QString text = QStringLiteral("Pr\u00fcfung \u2713 \U0001F512");
    const QByteArray bytes = cipher.encryptToByteArray(text);
    QCOMPARE(cipher.decryptToByteArray(bytes), text.toUtf8());
    QCOMPARE(cipher.decryptToString(bytes), text);

    const QString stored = cipher.encryptToString(text);
    QCOMPARE(cipher.decryptToString(stored), text);

    // The stored form of "1": version, flags, random byte, CRC, payload = 6 bytes, 8 characters.
    const QString one = cipher.encryptToString(QStringLiteral("1"));
    // Six bytes fill two Base64 groups exactly, so there is no padding. The size also shows that
    // the default modes leave so short a value uncompressed and give it a 2-byte checksum.
    QCOMPARE(one.size(), 8);
    QCOMPARE(QByteArray::fromBase64(one.toLatin1()).size(), 6);
    QCOMPARE(cipher.decryptToString(one), QStringLiteral("1"));
}

void TestSettingsCipher::randomBytesDifferInEveryBodyByte()
{
    SettingsCipher cipher(testKey);
    // Keeps the payload equal to the plaintext, so the two bodies compared below differ in the
    // random byte and nowhere else.
    cipher.setCompressionMode(SettingsCipher::CompressionNever);
    const QByteArray plaintext("Real Time Protection");
    const QByteArray first = cipher.encryptToByteArray(plaintext);
    QByteArray second;
    // Two draws can coincide, about once in 256 if evenly spread, so one retry would make the test
    // flaky. The isEmpty() test comes first because at(2) on the still empty array is out of
    // range.
    for (int attempt = 0; attempt < 1000 && (second.isEmpty() || second.at(2) == first.at(2)); ++attempt)
        second = cipher.encryptToByteArray(plaintext);
    QVERIFY2(second.at(2) != first.at(2), "the random byte never changed");

    QCOMPARE(second.size(), first.size());
    QCOMPARE(second.left(2), first.left(2));
    // An enciphered byte is the XOR of all body bytes and key parts up to it, so a change in the
    // first body byte reaches each later one unchanged. For "1" with random bytes 5A and 5B the
    // bodies are B5 A8 71 C9 and B4 A9 70 C8, which differ by 01 throughout.
    const quint8 difference = quint8(first.at(2)) ^ quint8(second.at(2));
    for (int i = 2; i < first.size(); ++i)
        QCOMPARE(quint8(quint8(first.at(i)) ^ quint8(second.at(i))), difference);
    QCOMPARE(cipher.decryptToByteArray(first), plaintext);
    QCOMPARE(cipher.decryptToByteArray(second), plaintext);
}

void TestSettingsCipher::compressionChoice_data()
{
    QTest::addColumn<SettingsCipher::CompressionMode>("compression");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<int>("flags");

    // Flags 2 in these rows come from the default checksum protection, since the test sets only
    // the compression mode; 3 adds the compression flag.
    QTest::newRow("auto keeps one byte") << SettingsCipher::CompressionAuto << QByteArray("1") << 2;
    QTest::newRow("auto compresses repetitive text") << SettingsCipher::CompressionAuto << repetitiveText() << 3;
    QTest::newRow("auto keeps incompressible data") << SettingsCipher::CompressionAuto << pseudoRandomBytes(300) << 2;
    QTest::newRow("always compresses one byte") << SettingsCipher::CompressionAlways << QByteArray("1") << 3;
    QTest::newRow("never compresses repetitive text") << SettingsCipher::CompressionNever << repetitiveText() << 2;
}

void TestSettingsCipher::compressionChoice()
{
    QFETCH(SettingsCipher::CompressionMode, compression);
    QFETCH(QByteArray, plaintext);
    QFETCH(int, flags);

    SettingsCipher cipher(testKey);
    cipher.setCompressionMode(compression);
    const QByteArray ciphertext = cipher.encryptToByteArray(plaintext);
    QCOMPARE(int(quint8(ciphertext.at(1))), flags);
    // Takes off version, flags and random byte (3) and the checksum (2). With hash protection the
    // second figure would have to be 20.
    const int payloadSize = ciphertext.size() - 3 - 2;
    if (flags & 1)
        QCOMPARE(payloadSize, qCompress(plaintext, 9).size());
    else
        QCOMPARE(payloadSize, plaintext.size());
}

void TestSettingsCipher::damagedCiphertext_data()
{
    QTest::addColumn<QByteArray>("ciphertext");
    QTest::addColumn<SettingsCipher::Error>("error");
    QTest::addColumn<QByteArray>("plaintext"); // expected result
    QTest::addColumn<QString>("warning"); // pattern of a dependency warning, or empty

    const QByteArray text("Malicious URL Protection");
    // The array is taken by value, so the caller's copy stays intact. No later byte depends on the
    // last one, so exactly one plaintext bit flips: C9 changed to C8 deciphers as C8^89^71 = 30,
    // "0" instead of "1".
    const auto lastByteFlipped = [](QByteArray c) {
        c[c.size() - 1] = char(c.at(c.size() - 1) ^ 0x01);
        return c;
    };
    QTest::newRow("checksum, last byte changed") << lastByteFlipped(referenceCiphertext(testKey, 2, 0x11, text))
                                                 << SettingsCipher::ErrorIntegrityFailed << QByteArray() << QString();
    QTest::newRow("hash, last byte changed") << lastByteFlipped(referenceCiphertext(testKey, 4, 0x22, text))
                                             << SettingsCipher::ErrorIntegrityFailed << QByteArray() << QString();
    // With all key bits inverted, every body byte deciphers to its complement, the checksum field
    // included. The version byte is in clear and still matches, so only the integrity check can
    // reject this row.
    QTest::newRow("checksum, other key") << referenceCiphertext(~testKey, 2, 0x33, text)
                                         << SettingsCipher::ErrorIntegrityFailed << QByteArray() << QString();
    // Only the last payload byte changes; without an integrity field nobody notices.
    QByteArray unnoticed = text;
    unnoticed[unnoticed.size() - 1] = char(unnoticed.at(unnoticed.size() - 1) ^ 0x01);
    // The expected text ends in "o" instead of "n" (6E^01 = 6F), and the call still reports
    // success.
    QTest::newRow("no integrity, last byte changed") << lastByteFlipped(referenceCiphertext(testKey, 0, 0x44, text))
                                                     << SettingsCipher::ErrorNoError << unnoticed << QString();
    // The flags byte can be swapped after enciphering because it is neither enciphered nor part of
    // the feedback. Only one byte follows the random byte here, while a checksum needs two.
    QTest::newRow("checksum flag, field missing")
        << referenceCiphertext(testKey, 0, 0x55, QByteArray("x")).replace(1, 1, QByteArray(1, '\x02'))
        << SettingsCipher::ErrorIntegrityFailed << QByteArray() << QString();
    // Nineteen bytes, one fewer than a SHA-1 digest.
    QTest::newRow("hash flag, field short")
        << referenceCiphertext(testKey, 0, 0x66, QByteArray(19, 'h')).replace(1, 1, QByteArray(1, '\x04'))
        << SettingsCipher::ErrorIntegrityFailed << QByteArray() << QString();
    // An intact checksum over a payload that is no zlib stream: damaged data, not an empty value.
    QTest::newRow("compressed payload that does not decompress")
        << referenceCiphertext(testKey, 3, 0x77, QByteArray::fromHex("00000010") + "not a zlib stream")
        << SettingsCipher::ErrorIntegrityFailed << QByteArray() << QStringLiteral("^qUncompress: ");
    // qUncompress() returns an empty array both for an empty value and on failure. This row and
    // the one before it require the cipher to tell the two apart.
    QTest::newRow("compressed empty value") << referenceCiphertext(testKey, 3, 0x78, qCompress(QByteArray(), 9))
                                            << SettingsCipher::ErrorNoError << QByteArray() << QString();
}

void TestSettingsCipher::damagedCiphertext()
{
    QFETCH(QByteArray, ciphertext);
    QFETCH(SettingsCipher::Error, error);
    QFETCH(QByteArray, plaintext);
    QFETCH(QString, warning);

    // Must be announced before the decryption that triggers it. Rows without a pattern skip this,
    // since waiting for a message that does not come would fail the test.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    SettingsCipher cipher(testKey);
    QCOMPARE(cipher.decryptToByteArray(ciphertext), plaintext);
    QCOMPARE(cipher.lastError(), error);
}

void TestSettingsCipher::unknownVersion()
{
    SettingsCipher cipher(testKey);
    QByteArray ciphertext = cipher.encryptToByteArray(QByteArray("1"));
    // The version byte is in clear and outside the integrity field, so the rest remains intact and
    // the version is the sole reason to refuse.
    ciphertext[0] = char(2);

    QTest::ignoreMessage(QtDebugMsg, "Invalid version or not a cyphertext.");
    QCOMPARE(cipher.decryptToByteArray(ciphertext), QByteArray());
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorUnknownVersion);

    // A value stored in clear is no ciphertext either.
    QTest::ignoreMessage(QtDebugMsg, "Invalid version or not a cyphertext.");
    // "true" is also well-formed Base64: it decodes to B6 BB 9E, three bytes whose first is not 3.
    // Each ignoreMessage() covers one message, hence the second announcement.
    QCOMPARE(cipher.decryptToString(QStringLiteral("true")), QString());
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorUnknownVersion);
}

void TestSettingsCipher::tooShortLeavesLastError_data()
{
    QTest::addColumn<QByteArray>("ciphertext");
    QTest::addColumn<bool>("failFirst");

    QTest::newRow("1 byte after success") << QByteArray(1, '\x03') << false;
    QTest::newRow("2 bytes after success") << QByteArray::fromHex("0302") << false;
    QTest::newRow("1 byte after failure") << QByteArray(1, '\x03') << true;
    QTest::newRow("2 bytes after failure") << QByteArray::fromHex("0302") << true;
    // Byte 09 is no known version, yet the earlier error must remain: the length is judged before
    // the version.
    QTest::newRow("2 bytes of wrong version after failure") << QByteArray::fromHex("0902") << true;
}

void TestSettingsCipher::tooShortLeavesLastError()
{
    QFETCH(QByteArray, ciphertext);
    QFETCH(bool, failFirst);

    SettingsCipher cipher(testKey);
    QByteArray before = cipher.encryptToByteArray(QByteArray("1"));
    if (failFirst)
        before[before.size() - 1] = char(before.at(before.size() - 1) ^ 0x40);
    // Called only to put lastError() into a known state; the result does not matter. Running the
    // short input after both a success and a failure shows that it neither sets nor clears the
    // error, so a caller cannot use lastError() to detect input under 3 bytes.
    cipher.decryptToByteArray(before);
    const SettingsCipher::Error expected
        = failFirst ? SettingsCipher::ErrorIntegrityFailed : SettingsCipher::ErrorNoError;
    QCOMPARE(cipher.lastError(), expected);

    QCOMPARE(cipher.decryptToByteArray(ciphertext), QByteArray());
    QCOMPARE(cipher.lastError(), expected);
}

void TestSettingsCipher::threeBytesWithoutFlagsGiveEmptyPayload()
{
    SettingsCipher cipher(testKey);
    // Leaves an error behind, so that the success below has to be set by the second call. The
    // field deciphers to CD AB, while the checksum of an empty payload is 0000.
    cipher.decryptToByteArray(QByteArray::fromHex("0302ffffff"));
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorIntegrityFailed);

    // The shortest input that is processed: version, flags and a random byte. With no integrity
    // flag there is nothing to verify, and an empty payload is a valid value.
    const QByteArray result = cipher.decryptToByteArray(QByteArray::fromHex("030042"));
    QVERIFY(result.isEmpty());
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoError);
}

void TestSettingsCipher::noKeyRefusesBothWays()
{
    SettingsCipher cipher;
    QVERIFY(!cipher.hasKey());
    // Enciphered with key 0, so a cipher that confused "no key" with "key 0" would return "1" here
    // instead of refusing. The same bytes must decrypt once that key is set.
    const QByteArray valid = referenceCiphertext(0, 2, 0x10, "1");

    QTest::ignoreMessage(QtDebugMsg, "No key set.");
    QCOMPARE(cipher.encryptToByteArray(QByteArray("1")), QByteArray());
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoKeySet);
    QTest::ignoreMessage(QtDebugMsg, "No key set.");
    QCOMPARE(cipher.decryptToByteArray(valid), QByteArray());
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoKeySet);
    QTest::ignoreMessage(QtDebugMsg, "No key set.");
    // The text forms must refuse as well, with an empty string that a caller could otherwise
    // mistake for an empty value; lastError() makes the difference.
    QCOMPARE(cipher.encryptToString(QStringLiteral("1")), QString());
    QTest::ignoreMessage(QtDebugMsg, "No key set.");
    QCOMPARE(cipher.decryptToString(QString::fromLatin1(valid.toBase64())), QString());
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoKeySet);

    // A key of 0 is a key like any other.
    cipher.setKey(0);
    // Whether a key is set has to be tracked apart from its value, as 0 is allowed.
    QVERIFY(cipher.hasKey());
    QCOMPARE(cipher.decryptToByteArray(valid), QByteArray("1"));
    QCOMPARE(cipher.lastError(), SettingsCipher::ErrorNoError);
    QCOMPARE(cipher.decryptToString(cipher.encryptToString(QStringLiteral("0"))), QStringLiteral("0"));
}

// Runs on QCoreApplication, so no display is needed. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettingsCipher)
#include "tst_settingscipher.moc"
