/*
 * Writes a signature database from a list of rows in one transaction, with the configured password
 * unless another is given.
 */
#include "signaturefixture.h"

#include "scan/signaturedatabase.h"
#include "settings/appconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace TestSignatures {

bool writeSignatureDb(const QString &file, const Rows &rows)
{
    return writeSignatureDb(file, rows, AppConfig::defaults().databasePassword);
}

bool writeSignatureDb(const QString &file, const Rows &rows, const QString &password)
{
    // Old rows, or a file under another password, must not remain.
    QFile::remove(file);
    QDir().mkpath(QFileInfo(file).absolutePath());
    // The connection name is fixed, so calls must follow one another, not overlap.
    SignatureDatabase db(file, password, QStringLiteral("fixture-writer"));
    bool ok = db.open(true) && db.createTable() && db.begin();
    for (const auto &row : rows)
        ok = ok && db.insert(row.first, row.second);
    ok = ok && db.commit();
    db.close();
    return ok;
}

} // namespace TestSignatures
