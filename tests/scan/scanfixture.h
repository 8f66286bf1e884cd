#pragma once

// Shared by the window tests of the scanning engine.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "scan/signaturedatabase.h"
#include "fixturedb.h"
#include "settings/appconfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QVector>

class MainWindowTestAccess
{
public:
    static Ui::MainWindow *ui(MainWindow &w) { return w.ui; }
    static bool &stopRequest(MainWindow &w) { return w._killLoopFlag; }
    static bool scanFile(MainWindow &w, const QString &path) { return w.scanFile(path); }
    static void scanFileRtp(MainWindow &w, const QString &path) { w.scanFileRtp(path); }
    static void scanFolder(MainWindow &w, const QString &path) { w.scanFolder(path); }
    static void addSignature(MainWindow &w, const QString &digest) { w.addSignature(digest); }
    static const SignatureSet &signatures(MainWindow &w) { return w.m_signatures; }
};

namespace ScanFixture {

using Rows = FixtureDb::Rows;  // (name, md5_hash)

// Writes <appDir>/config/signature.db through the driver under the configured password.
inline bool writeSignatureDb(const QString &file, const Rows &rows)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    return FixtureDb::create(file, AppConfig::defaults().databasePassword, rows);
}

inline QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

inline QString writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

// A file of that many zero bytes without writing them.
inline QString writeSparse(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.resize(size);
    return path;
}

inline QStringList tableRows(QTableWidget *table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem *select = table->item(r, 0);
        const QTableWidgetItem *name = table->item(r, 1);
        const QTableWidgetItem *path = table->item(r, 2);
        rows << QStringLiteral("%1|%2|%3")
                    .arg(select && select->checkState() == Qt::Checked ? QStringLiteral("ticked") : QStringLiteral("unticked"),
                         name ? name->text() : QString(), path ? path->text() : QString());
    }
    return rows;
}

} // namespace ScanFixture
