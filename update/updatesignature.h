#pragma once

#include "update/updateformat.h"

#include <QByteArray>
#include <QString>

// Signed updates: the publisher's Ed25519 key pair, the signature over the version reply's
// "NUMBER@SIZE@LISTSHA256", and the client's check of a downloaded list against the reply.
// Public keys travel as Base64 of their raw 32 bytes; private keys stay in PEM files.
namespace UpdateSignature {

// A new key pair: the private key as PEM, the public key as Base64.
bool generateKey(QByteArray *privatePem, QString *publicKey, QString *error);
// The Base64 public key of a PEM private key.
bool publicKeyOf(const QByteArray &privatePem, QString *publicKey, QString *error);
// The Base64 signature of the bytes.
bool sign(const QByteArray &privatePem, const QByteArray &message, QByteArray *signature, QString *error);
// publicKey: the raw 32 bytes; signature: Base64.
bool verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

// SHA-256 of a file in lower-case hex; empty when it cannot be read.
QByteArray fileDigest(const QString &path);

// Whether the downloaded list may be installed. With a public key (Base64, as configured),
// the reply's signature must verify and the list must have the SHA-256 the reply names;
// without one, a named SHA-256 is still checked. error says in plain words why not.
bool verifyList(const UpdateFormat::VersionReply &reply, const QString &listPath, const QString &publicKey,
                QString *error);

} // namespace UpdateSignature
