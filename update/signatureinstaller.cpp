#include "signatureinstaller.h"

#include "updateformat.h"
#include "versionfile.h"

#include <QFile>
#include <QIODevice>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace SignatureInstaller {

Result install(QIODevice &list, QSqlDatabase db, qint64 local, qint64 server,
               const std::function<bool()> &beforeCommit)
{
    Result result;
    if (!db.isOpen()) {
        result.error = QStringLiteral("the signature database is not open: ") + db.lastError().text();
        return result;
    }
    if (!db.transaction()) {
        result.error = QStringLiteral("cannot start a transaction: ") + db.lastError().text();
        return result;
    }

    QString failure;
    {
        // The statement is gone before the transaction ends, so no driver sees it in progress.
        QSqlQuery insert(db);
        if (!insert.prepare(QStringLiteral("INSERT INTO virus_hash (name,md5_hash) values(:name,:hash)")))
            failure = QStringLiteral("cannot prepare the insertion: ") + insert.lastError().text();

        while (failure.isEmpty() && !list.atEnd()) {
            const UpdateFormat::SignatureLine line = UpdateFormat::parseSignatureLine(list.readLine());
            if (!UpdateFormat::isInstalled(line.update, local, server)) {
                ++result.skipped;
                continue;
            }
            insert.bindValue(QStringLiteral(":name"), line.name, QSql::In);
            insert.bindValue(QStringLiteral(":hash"), line.digest, QSql::In);
            if (insert.exec())
                result.digests << line.digest;
            else
                failure = QStringLiteral("insertion refused: ") + insert.lastError().text();
        }
    }
    if (failure.isEmpty() && beforeCommit && !beforeCommit())
        failure = QStringLiteral("abandoned before the commit");
    if (failure.isEmpty() && !db.commit())
        failure = QStringLiteral("cannot commit: ") + db.lastError().text();

    if (!failure.isEmpty()) {
        db.rollback();
        result.error = failure;
        result.digests.clear();
        return result;
    }
    result.ok = true;
    return result;
}

Result installUpdate(const QString &listPath, QSqlDatabase db, const QString &appLocation,
                     const QString &localNumber, const QString &serverNumber)
{
    QFile list(listPath);
    if (!list.open(QIODevice::ReadOnly)) {
        Result result;
        result.error = QStringLiteral("cannot open the downloaded list: ") + list.errorString();
        return result;
    }
    Result result = install(list, db, UpdateFormat::number(localNumber), UpdateFormat::number(serverNumber),
                            // Recorded inside the transaction: rows without the number would be installed again.
                            [&] { return VersionFile::write(appLocation, serverNumber); });
    // The number may have been written before the commit failed.
    if (!result.ok && VersionFile::read(appLocation) != localNumber)
        VersionFile::write(appLocation, localNumber);
    return result;
}

} // namespace SignatureInstaller
