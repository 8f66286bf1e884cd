#pragma once

#include "update/transfer.h"

#include <QMetaType>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// The signature update as one operation: the server's number against the installed one, the
// list the server names, its size and its signature, the installation, and how it all ended.
// Like Transfer it waits in local event loops, so a window stays alive while it runs; a
// second operation must not be started from within one.
//
// What it touches, in order: nothing but the version request until the server's number is
// the higher one; then only "update.txt" of the application folder, never a name the server
// chose; the database only once that file is the one announced and signed.
class SignatureUpdate : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString appLocation; // the version file, and the folder the list is stored in
        QString serverAddress; // base address; the version reply is "version.php" below it
        QString caCertificates; // a PEM bundle trusted besides the system's, as configured
        QString publicKey; // the publisher's key, as configured; empty: a digest is enough
        int idleTimeoutMs = Transfer::kDefaultIdleTimeoutMs;
        // The connection the list goes into, asked for only once the list is authentic and
        // released right after, so nothing holds it open across a download.
        std::function<QSqlDatabase()> openDatabase;
        std::function<void()> closeDatabase;
    };

    enum class Ending {
        NoConnection, // the version request failed: reason
        UpToDate, // the server has nothing newer
        DownloadFailed, // the list was refused unfetched, or not fetched whole: reason
        SizeMismatch, // the stored list is not the size announced: announced, stored; the file stays
        Unauthentic, // the list is not the one the publisher signed: reason; the file is removed
        InstallFailed, // the table or the version file refused it: error; nothing changed
        Installed, // number and digests
    };
    Q_ENUM(Ending)

    struct Outcome
    {
        Ending ending = Ending::NoConnection;
        QString reason; // why, in the words of the status line
        QString error; // for the developer; never shown as is
        QString number; // Installed: the number now installed, exactly as sent
        QStringList digests; // Installed: the digests added, in list order
        qint64 announced = -1; // SizeMismatch: the size the server announced
        qint64 stored = -1; // SizeMismatch: the size of the file that arrived
    };

    explicit SignatureUpdate(const Options &options, QObject *parent = nullptr);

    // The whole update; emits finished with the same outcome before returning.
    Outcome run();

    // One file from address into folder, under the name its address ends in; an earlier file
    // of that name stays unless the whole transfer succeeds. limit: bytes accepted, -1 for no
    // limit. An address that names no file is refused before anything starts, with an empty
    // error; otherwise error says why the transfer failed.
    bool download(const QString &address, const QString &folder, qint64 limit, QString *error);

signals:
    void downloadStarted();
    // total: the answer's length, or else the limit the download was given; -1 when neither.
    void progress(qint64 received, qint64 total);
    void downloadFinished(); // only when the file was stored whole
    void installStarted();
    void finished(const SignatureUpdate::Outcome &outcome);

private:
    Transfer::Options transferOptions(qint64 limit) const;
    bool fetchInto(const QUrl &address, const QString &targetPath, qint64 limit, QString *error);
    QString failureReason(const Transfer::Result &result, const QUrl &address, qint64 limit) const;
    Outcome end(Outcome outcome);

    Options m_options;
};

Q_DECLARE_METATYPE(SignatureUpdate::Outcome)
