/*
 * Builds a signature database from rows a test chooses and turns a result table into plain
 * strings, so that window tests can compare whole lists at once.
 */
#pragma once

// Shared by the window tests of the scanning engine.

#include "mainwindow.h"
#include "windowaccess.h"
#include "ui_mainwindow.h"

#include "scan/signaturedatabase.h"
#include "fixturedb.h"
#include "testfiles.h"
#include "settings/appconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QVector>

namespace ScanFixture {

using Rows = FixtureDb::Rows; // (name, md5_hash)

// Writes <appDir>/config/signature.db through the driver under the configured password.
inline bool writeSignatureDb(const QString &file, const Rows &rows)
{
    // Creates the folder first, as the database file may be the first thing in it. The password is
    // the default one of the configuration.
    QDir().mkpath(QFileInfo(file).absolutePath());
    return FixtureDb::create(file, AppConfig::defaults().databasePassword, rows);
}

using TestFiles::md5;
using TestFiles::place;
using TestFiles::placeSparse;

// A row reads like "ticked|name|path". A missing item gives "unticked" or an empty part, so every
// table row yields one string. The table must not be null.
inline QStringList tableRows(QTableWidget *table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem *select = table->item(r, 0);
        const QTableWidgetItem *name = table->item(r, 1);
        const QTableWidgetItem *path = table->item(r, 2);
        rows << QStringLiteral("%1|%2|%3")
                    .arg(select && select->checkState() == Qt::Checked ? QStringLiteral("ticked")
                                                                       : QStringLiteral("unticked"),
                         name ? name->text() : QString(), path ? path->text() : QString());
    }
    return rows;
}

} // namespace ScanFixture
