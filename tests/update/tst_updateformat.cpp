/*
 * Pins down, row by row, what UpdateFormat makes of the version reply, a number, the file name in
 * an address and a line of a signature list. Slots ending in _data fill a table, and Qt Test runs
 * the slot of the same name without that ending once per row, fetching columns by name. The
 * parsers return no error; a missing or odd part shows as an empty string or 0. A list line has a
 * text form and a bytes form, and the first is the measure for the second. The last slot writes
 * the forms and parses them again.
 */
#include "update/updateformat.h"

#include <QtTest>

#include <cstring>
#include <memory>

class TestUpdateFormat : public QObject
{
    Q_OBJECT

private slots:
    void versionReply_data();
    void versionReply();
    void signedReply_data();
    void signedReply();
    void number_data();
    void number();
    void fileName_data();
    void fileName();
    void signatureLine_data();
    void signatureLine();
    void bytesFormIsTheTextForm_data();
    void bytesFormIsTheTextForm();
    void writtenFormsReadBack();
};

void TestUpdateFormat::versionReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("fields");

    QTest::newRow("three fields") << QByteArray("10@123@https://h/u/update.txt") << "10"
                                  << "123"
                                  << "https://h/u/update.txt" << 3;
    QTest::newRow("extra fields ignored") << QByteArray("10@5@https://h/update.txt@x@y") << "10"
                                          << "5"
                                          << "https://h/update.txt" << 5;
    // Blanks and the line break belong to the fields here, unlike in a signature line, where they
    // are stripped. A caller gets " 10 " as it was sent.
    QTest::newRow("fields are not trimmed") << QByteArray(" 10 @ 5@https://h/update.txt\n") << " 10 "
                                            << " 5"
                                            << "https://h/update.txt\n"
                                            << 3;
    QTest::newRow("empty parts kept") << QByteArray("@@") << ""
                                      << ""
                                      << "" << 3;
    QTest::newRow("two fields: no address") << QByteArray("10@5") << "10"
                                            << "5"
                                            << "" << 2;
    // Splitting an empty text leaves one empty part, so the count is 1 and not 0. A count of at
    // least 3 is what tells that an address field was sent at all.
    QTest::newRow("empty body") << QByteArray() << ""
                                << ""
                                << "" << 1;
    QTest::newRow("UTF-8 address") << QByteArray("2@1@https://h/\xc3\xa9/update.txt") << "2"
                                   << "1" << QString::fromUtf8("https://h/\xc3\xa9/update.txt") << 3;
}

void TestUpdateFormat::versionReply()
{
    QFETCH(QByteArray, body);
    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(body);
    QTEST(reply.number, "number");
    QTEST(reply.size, "size");
    QTEST(reply.address, "address");
    QTEST(reply.fieldCount, "fields");
}

void TestUpdateFormat::signedReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QByteArray>("signedPart");

    // 64 hexadecimal digits, the length of a SHA-256 digest in hex, which is what a fourth field
    // must look like to count as the list's digest.
    const QByteArray d(64, 'a');
    const QString ds = QString::fromLatin1(d);
    // signedPart is number, size and fourth field joined by '@', with the address left out:
    // "10@5@" and then the digest.
    QTest::newRow("five fields") << QByteArray("10@5@https://h/update.txt@" + d + "@c2ln") << ds << "c2ln"
                                 << QByteArray("10@5@" + d);
    QTest::newRow("digest only") << QByteArray("10@5@https://h/update.txt@" + d) << ds << "" << QByteArray("10@5@" + d);
    // Without a fourth field the signed part still ends in its separator, "10@5@", as if an empty
    // digest had been sent.
    QTest::newRow("three fields") << QByteArray("10@5@https://h/update.txt") << ""
                                  << "" << QByteArray("10@5@");
    QTest::newRow("fields after the fifth ignored")
        << QByteArray("10@5@a@" + d + "@c2ln@more") << ds << "c2ln" << QByteArray("10@5@" + d);
    // The address is not signed; the number and size are, byte for byte as sent.
    QTest::newRow("blanks and bytes that do not decode stay")
        << QByteArray(" 10\xff@5 @a@" + d + "@c2ln") << ds << "c2ln" << QByteArray(" 10\xff@5 @" + d);
    // The two results part here: listDigest comes back in lower case, so it can be compared with a
    // computed digest, while signedPart keeps the upper case, because a signature covers the bytes
    // as sent.
    QTest::newRow("upper-case digest") << QByteArray("10@5@a@" + d.toUpper() + "@c2ln") << ds << "c2ln"
                                       << QByteArray("10@5@" + d.toUpper());
    // A fourth field is the list's digest only when it is one; anything else is a field of
    // the server's own, ignored like any field this client does not know, and so is what
    // follows it.
    QTest::newRow("a field of the server's own") << QByteArray("10@5@https://h/update.txt@extra") << ""
                                                 << "" << QByteArray("10@5@extra");
    // The fifth field looks like a signature but is dropped, since the fourth is no digest. The
    // fourth still goes into signedPart as it came.
    QTest::newRow("two fields of the server's own") << QByteArray("10@5@https://h/update.txt@extra@c2ln") << ""
                                                    << "" << QByteArray("10@5@extra");
    QTest::newRow("trailing separator") << QByteArray("10@5@https://h/update.txt@") << ""
                                        << "" << QByteArray("10@5@");
    QTest::newRow("trailing separator and line break") << QByteArray("10@5@https://h/update.txt@\r\n") << ""
                                                       << "" << QByteArray("10@5@\r\n");
    QTest::newRow("digest one character short") << QByteArray("10@5@a@" + d.left(63) + "@c2ln") << ""
                                                << "" << QByteArray("10@5@" + d.left(63));
    // The line break makes the field 65 characters long. It is not trimmed off first, so the field
    // is no digest and listDigest stays empty.
    QTest::newRow("digest with a line break") << QByteArray("10@5@a@" + d + "\n") << ""
                                              << "" << QByteArray("10@5@" + d + "\n");
    // An empty fifth field reads as no signature, the same result as in the "digest only" row, and
    // leaves the digest valid.
    QTest::newRow("signature after a trailing separator")
        << QByteArray("10@5@a@" + d + "@") << ds << "" << QByteArray("10@5@" + d);
}

void TestUpdateFormat::signedReply()
{
    QFETCH(QByteArray, body);
    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(body);
    QTEST(reply.listDigest, "digest");
    QTEST(reply.signature, "signature");
    QTEST(reply.signedPart, "signedPart");
}

void TestUpdateFormat::number_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value");
    // The values are wrapped in qint64 because the type streamed into a row must be the type of
    // its column; a plain 10 would be an int.
    QTest::newRow("plain") << "10" << qint64(10);
    QTest::newRow("leading zero") << "010" << qint64(10);
    // 0 stands for "no number" as well as for a real zero, so a caller cannot tell the two apart
    // by the result.
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("not a number") << "ten" << qint64(0);
    // The whole text has to be a number: "10a" gives 0, not the 10 it starts with.
    QTest::newRow("trailing text") << "10a" << qint64(0);
    QTest::newRow("hexadecimal is not decimal") << "0x10" << qint64(0);
    // Twenty digits exceed the qint64 maximum of 9223372036854775807. The result is 0, neither a
    // wrapped value nor the maximum.
    QTest::newRow("out of range") << "99999999999999999999" << qint64(0);
    // 4294967296 is 2 to the power of 32, the first value that an unsigned 32-bit number cannot
    // hold.
    QTest::newRow("beyond 32 bits") << "4294967296" << qint64(4294967296LL);
}

void TestUpdateFormat::number()
{
    QFETCH(QString, text);
    QTEST(UpdateFormat::number(text), "value");
}

void TestUpdateFormat::fileName_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "https://h/a/update.txt"
                           << "update.txt";
    QTest::newRow("query and fragment are not the name") << "https://h/a/update.txt?x=1#f"
                                                         << "update.txt";
    QTest::newRow("percent-encoded") << "https://h/a/upd%61te.txt"
                                     << "update.txt";
    QTest::newRow("encoded blank") << "https://h/a/new%20list.txt"
                                   << "new list.txt";
    // The name is cut after decoding: "x%2Fupdate.txt" becomes "x/update.txt", and what follows
    // the last slash is kept. Cutting first would leave a slash inside the name.
    QTest::newRow("encoded slash ends the name") << "https://h/a/x%2Fupdate.txt"
                                                 << "update.txt";
    QTest::newRow("another file") << "https://h/a/signature.db"
                                  << "signature.db";
    QTest::newRow("path ends in slash") << "https://h/a/"
                                        << "";
    // "." and ".." name folders, not files, so they give an empty name, just like a path that ends
    // in a slash.
    QTest::newRow("the folder itself") << "https://h/a/."
                                       << "";
    QTest::newRow("the folder above") << "https://h/a/.."
                                      << "";
    // %2E is an encoded dot. The test for ".." must therefore see the decoded name, or this
    // address would yield the parent folder.
    QTest::newRow("encoded folder above") << "https://h/a/%2E%2E"
                                          << "";
    QTest::newRow("empty") << ""
                           << "";
    // The version reply keeps a line break at the end of its address, and it survives here as
    // well, so the name differs from "update.txt" and does not pass for it.
    QTest::newRow("trailing line break stays") << "https://h/update.txt\n"
                                               << "update.txt\n";
}

void TestUpdateFormat::fileName()
{
    QFETCH(QString, address);
    QTEST(UpdateFormat::fileNameOf(address), "name");
}

void TestUpdateFormat::signatureLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<qint64>("update");

    const QString d = QStringLiteral("44d88612fea8a8f36de82e1278abb02f");
    QTest::newRow("LF") << QByteArray("Eicar@44d88612fea8a8f36de82e1278abb02f@3\n") << "Eicar" << d << qint64(3);
    QTest::newRow("CR LF") << QByteArray("Eicar@44d88612fea8a8f36de82e1278abb02f@3\r\n") << "Eicar" << d << qint64(3);
    QTest::newRow("no line end") << QByteArray("Eicar@44d88612fea8a8f36de82e1278abb02f@3") << "Eicar" << d << qint64(3);
    // Blanks go from both ends of each field, but the one inside "Eicar Test" stays, as it is part
    // of the name.
    QTest::newRow("blanks around fields")
        << QByteArray("  Eicar Test \t@  44d88612fea8a8f36de82e1278abb02f @ 3 \r\n") << "Eicar Test" << d << qint64(3);
    QTest::newRow("UTF-8 name") << QByteArray("Tr\xc3\xb6jan@44d88612fea8a8f36de82e1278abb02f@1\n")
                                << QString::fromUtf8("Tr\xc3\xb6jan") << d << qint64(1);
    // A bad update number does not spoil the line: name and digest are still returned, with 0 as
    // the update.
    QTest::newRow("non-numeric update") << QByteArray("A@44d88612fea8a8f36de82e1278abb02f@x\n") << "A" << d
                                        << qint64(0);
    QTest::newRow("missing update") << QByteArray("A@44d88612fea8a8f36de82e1278abb02f\n") << "A" << d << qint64(0);
    // Fields that are not there come back empty or 0. A caller has to look at the digest to know
    // that the line was incomplete.
    QTest::newRow("name only") << QByteArray("A\n") << "A"
                               << "" << qint64(0);
    QTest::newRow("blank line") << QByteArray("   \r\n") << ""
                                << "" << qint64(0);
    QTest::newRow("extra fields ignored")
        << QByteArray("A@44d88612fea8a8f36de82e1278abb02f@2@9\n") << "A" << d << qint64(2);
}

void TestUpdateFormat::signatureLine()
{
    QFETCH(QByteArray, line);
    const UpdateFormat::SignatureLine parsed = UpdateFormat::parseSignatureLine(line);
    QTEST(parsed.name, "name");
    QTEST(parsed.digest, "digest");
    QTEST(parsed.update, "update");
}

// The installer reads a list through the bytes form: any line where it departs from the text
// form would install another name or digest, or a NULL for an empty field, or skip a line.
void TestUpdateFormat::bytesFormIsTheTextForm_data()
{
    // There is no column for an expected result, because the text form supplies it. A new row
    // needs just an input on which the two forms might differ.
    QTest::addColumn<QByteArray>("line");

    const QByteArray d("44d88612fea8a8f36de82e1278abb02f");
    QTest::newRow("plain") << "Eicar@" + d + "@3";
    QTest::newRow("CR LF") << "Eicar@" + d + "@3\r\n";
    QTest::newRow("blanks everywhere") << " \t Eicar Test \v@\f " + d + " \r@ 3 \t";
    // Rows without d need the explicit QByteArray: a bare literal is streamed as a QString, which
    // is not the type of the column.
    QTest::newRow("empty name and digest") << QByteArray("@@3");
    QTest::newRow("blank name and digest") << QByteArray("  @ \t @3");
    QTest::newRow("only separators") << QByteArray("@@");
    QTest::newRow("no number") << "A@" + d + "@";
    QTest::newRow("two fields") << "A@" + d;
    QTest::newRow("one field") << QByteArray("A");
    QTest::newRow("empty line") << QByteArray("");
    QTest::newRow("blank line") << QByteArray(" \t\r\n");
    QTest::newRow("fourth field") << "A@" + d + "@2 @9@x";
    QTest::newRow("blank before number") << "A@" + d + "@ 7";
    QTest::newRow("signed number") << "A@" + d + "@+7";
    QTest::newRow("negative number") << "A@" + d + "@-7";
    QTest::newRow("leading zeros") << "A@" + d + "@0007";
    QTest::newRow("18 digits") << "A@" + d + "@999999999999999999";
    // Any 18 digits fit into a qint64, but 19 may not. This is the largest value that does, and
    // the next row is one more, so together they catch a limit that is off by one.
    QTest::newRow("19 digits") << "A@" + d + "@9223372036854775807";
    QTest::newRow("out of range") << "A@" + d + "@9223372036854775808";
    QTest::newRow("not a number") << "A@" + d + "@7x";
    QTest::newRow("UTF-8 name") << "Tr\xc3\xb6jan@" + d + "@1";
    // The literal is split because A is a hexadecimal digit and would otherwise be read as part of
    // the \xa0 escape. A no-break space takes two bytes in UTF-8, so trimming by bytes and
    // trimming by characters can disagree about it.
    QTest::newRow("no-break space around name") << "\xc2\xa0"
                                                   "A\xc2\xa0@"
            + d + "@1";
    // 0xff never occurs in UTF-8, so toUtf8() on the text form's name cannot return it. The bytes
    // form must therefore give the same replacement, not the byte it was handed.
    QTest::newRow("byte that does not decode") << "A\xff@" + d + "@1";
    // The size is passed explicitly because a QByteArray made from the literal alone would stop at
    // the zero byte.
    QTest::newRow("zero byte in name") << QByteArray("A\0B@", 5) + d + "@1";
    QTest::newRow("control byte in digest") << "A@\x01" + d + "@1";
    QTest::newRow("DEL in name") << "A\x7f@" + d + "@1";
}

void TestUpdateFormat::bytesFormIsTheTextForm()
{
    QFETCH(QByteArray, line);
    const UpdateFormat::SignatureLine text = UpdateFormat::parseSignatureLine(line);
    // A copy of the line's bytes alone: nothing past them is read.
    const std::unique_ptr<char[]> raw(new char[size_t(qMax(1, line.size()))]);
    // A QByteArray keeps a zero byte after its data, which would hide a parser that runs past the
    // end. The copy has no such byte; an empty line still gets an array of one, left unfilled.
    std::memcpy(raw.get(), line.constData(), size_t(line.size()));
    UpdateFormat::SignatureLineBytes bytes;
    UpdateFormat::parseSignatureLine(raw.get(), line.size(), &bytes);

    // Null is compared apart from the content, since QByteArray treats a null and an empty array
    // as equal and the next check would not notice the difference.
    QCOMPARE(bytes.name == nullptr, text.name.isNull());
    QCOMPARE(QByteArray(bytes.name, bytes.nameSize), text.name.toUtf8());
    QCOMPARE(bytes.digest == nullptr, text.digest.isNull());
    QCOMPARE(QByteArray(bytes.digest, bytes.digestSize), text.digest.toUtf8());
    QCOMPARE(bytes.update, text.update);
}

void TestUpdateFormat::writtenFormsReadBack()
{
    const QString address = QStringLiteral("https://h/u/update.txt");
    // Lower-case hexadecimal of full length, so the parser accepts it as a digest and returns it
    // unchanged.
    const QByteArray digest(64, 'e');
    const UpdateFormat::VersionReply reply
        = UpdateFormat::parseVersionReply(UpdateFormat::formatVersionReply(12, 345, address));
    QCOMPARE(reply.number, QStringLiteral("12"));
    QCOMPARE(reply.size, QStringLiteral("345"));
    QCOMPARE(reply.address, address);
    // Ties the address used here to the name a list must have, so a change of listFileName() shows
    // up in this test.
    QCOMPARE(UpdateFormat::fileNameOf(reply.address), UpdateFormat::listFileName());
    const UpdateFormat::VersionReply signedReply
        = UpdateFormat::parseVersionReply(UpdateFormat::formatVersionReply(12, 345, address, digest, "c2ln"));
    QCOMPARE(signedReply.address, address);
    QCOMPARE(signedReply.listDigest, QString::fromLatin1(digest));
    // Signer and reader must arrive at the same bytes: one builds them from number, size and
    // digest, the other cuts them out of the reply. A difference of one byte would make every
    // signature fail.
    QCOMPARE(signedReply.signedPart, UpdateFormat::signedPart("12", "345", digest));
    QCOMPARE(signedReply.signature, QStringLiteral("c2ln"));

    // Holds a dot, a blank and a two-byte character, which have to survive both the writing and
    // the trimming and decoding on the way back.
    const QString name = QString::fromUtf8("Trojan.Gen \xc3\xa9");
    const UpdateFormat::SignatureLine line = UpdateFormat::parseSignatureLine(
        UpdateFormat::formatSignatureLine(name, QStringLiteral("0123456789abcdef0123456789abcdef"), 7));
    QCOMPARE(line.name, name);
    QCOMPARE(line.digest, QStringLiteral("0123456789abcdef0123456789abcdef"));
    QCOMPARE(line.update, qint64(7));
}

QTEST_GUILESS_MAIN(TestUpdateFormat)
#include "tst_updateformat.moc"
