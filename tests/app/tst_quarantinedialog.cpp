// The quarantine dialog of the History tab: what it lists, and what its buttons do to the
// store and to the files; the button that opens it fits beside "Delete All" and "Delete".
#include "mainwindow.h"
#include "quarantinedialog.h"
#include "windowaccess.h"
#include "ui_mainwindow.h"

#include "dialogs.h"
#include "sandbox.h"
#include "testfiles.h"

#include "history/quarantine.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

namespace {

using TestFiles::readAll;

// What a test needs to know of a quarantined file after it has left its place: where it was, the
// threat it was kept under, and the bytes a restore must bring back.
struct Kept
{
    QString path;
    QString threat;
    QByteArray content;
};

// Three items, the last one kept the newest.
QList<Kept> keepThree(const Sandbox &sandbox)
{
    const QString home = sandbox.home();
    // The items differ on purpose: the second has a path long enough to be elided and a size of
    // exactly 3000 bytes, and the third lies outside the home folder.
    const QList<Kept> files = {
        {home + QStringLiteral("/Downloads/setup-crack.exe"), QStringLiteral("Trojan.Win32.Generic"), "crack"},
        {home + QStringLiteral("/Documents/projects/2026/invoices/archive/scripts/macro-tools/autorun.vbs"),
         QStringLiteral("Worm.VBS.Autorun"), QByteArray(3000, 'v')},
        {sandbox.root() + QStringLiteral("/media/stick/autorun.inf"), QStringLiteral("Device cleaning"),
         "[autorun]\nopen=setup.exe\n"},
    };
    Quarantine::Store store(sandbox.appDir());
    for (const Kept &file : files) {
        TestFiles::writeAll(file.path, file.content);
        // One failure gives an empty list, which is why the tests check for a size of 3 before
        // they index into it.
        if (!store.moveIn({QFile::encodeName(file.path), file.threat}).ok)
            return {};
        // Keeps the items from being stored at the same moment, as the tests depend on their
        // order.
        QTest::qWait(2);
    }
    return files;
}

// The cell texts of one column from top to bottom. Every row must have an item there, because
// item() returns null for a cell that was never set.
QStringList column(const QTableWidget *table, int column)
{
    QStringList cells;
    for (int row = 0; row < table->rowCount(); ++row)
        cells << table->item(row, column)->text();
    return cells;
}

} // namespace

// Each test fills a sandbox of its own, then opens the dialog or the window on it. The table shows
// the newest item first while the store lists it last, so with all three items present row 0 is
// files.at(2), row 1 is files.at(1) and row 2 is files.at(0).
class TestQuarantineDialog : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        Dialogs::setRecording(true);
        // Drops what an earlier test may have left, so that the message counts start from zero.
        Dialogs::takeMessages();
    }
    void cleanup() { Dialogs::setRecording(false); }

    void listsTheItems()
    {
        Sandbox sandbox;
        const QList<Kept> files = keepThree(sandbox);
        QCOMPARE(files.size(), 3);
        QuarantineDialog dialog(sandbox.appDir());
        const QTableWidget *table = dialog.table();
        QCOMPARE(column(table, QuarantineDialog::ThreatColumn),
                 (QStringList {files.at(2).threat, files.at(1).threat, files.at(0).threat}));
        QCOMPARE(table->item(1, QuarantineDialog::PathColumn)->text(), files.at(1).path);
        QCOMPARE(table->item(1, QuarantineDialog::PathColumn)->toolTip(), files.at(1).path);
        QCOMPARE(table->textElideMode(), Qt::ElideMiddle);
        // Formatted through QLocale like the cell, so the check holds in any locale; in an English
        // one 3000 bytes read "2.93 KiB".
        QCOMPARE(table->item(1, QuarantineDialog::SizeColumn)->text(), QLocale().formattedDataSize(3000));
        // The date depends on when the test runs, so it only has to be there.
        QVERIFY(!table->item(0, QuarantineDialog::DateColumn)->text().isEmpty());
        QCOMPARE(Dialogs::takeMessages(), QStringList());
    }

    void restoreRestoreToAndDelete()
    {
        Sandbox sandbox;
        const QList<Kept> files = keepThree(sandbox);
        QCOMPARE(files.size(), 3);
        QuarantineDialog dialog(sandbox.appDir());
        QTableWidget *table = dialog.table();

        // The newest, back where it was.
        table->selectRow(0);
        dialog.restoreSelected();
        QCOMPARE(readAll(files.at(2).path), files.at(2).content);
        // With the newest gone the rows move up: files.at(1) is now row 0, which the next step
        // selects.
        QCOMPARE(table->rowCount(), 2);

        // Where a file is now, another folder.
        TestFiles::writeAll(files.at(1).path, "the user's new file");
        table->selectRow(0);
        // The original path is taken again, so this restore must be refused: one message, the new
        // file untouched, and the item still in the quarantine for the restore to another folder
        // below.
        dialog.restoreSelected();
        QCOMPARE(Dialogs::takeMessages().size(), 1);
        QCOMPARE(readAll(files.at(1).path), QByteArray("the user's new file"));
        const QString other = sandbox.root() + QStringLiteral("/restored");
        QVERIFY(QDir().mkpath(other));
        // Set beforehand, as restoreSelectedTo() takes its folder from the directory dialog, which
        // this answers.
        Dialogs::setNextDirectory(other);
        table->selectRow(0);
        dialog.restoreSelectedTo();
        // Only the file name is carried over: the item from ".../macro-tools/autorun.vbs" ends up
        // directly in "/restored".
        QCOMPARE(readAll(other + QStringLiteral("/autorun.vbs")), files.at(1).content);
        QCOMPARE(table->rowCount(), 1);

        // Deleted for good only once confirmed.
        table->selectRow(0);
        Dialogs::setNextConfirmation(false);
        dialog.deleteSelected();
        QCOMPARE(table->rowCount(), 1);
        Dialogs::setNextConfirmation(true);
        // The row is not selected again, so this also relies on a declined deletion leaving the
        // selection alone.
        dialog.deleteSelected();
        QCOMPARE(table->rowCount(), 0);
        // A second store on the same folder shows that the item is gone from the quarantine itself
        // and not just from the table. The check after it makes sure that deleting did not put the
        // file back.
        QCOMPARE(Quarantine::Store(sandbox.appDir()).list().items.size(), 0);
        QVERIFY(!QFile::exists(files.at(0).path));
    }

    // Opened from the History tab; a restored file goes to the exclusions only when ticked.
    void openedFromHistoryTab_data()
    {
        QTest::addColumn<bool>("exclude");
        QTest::newRow("restored, not excluded") << false;
        QTest::newRow("restored and excluded") << true;
    }
    void openedFromHistoryTab()
    {
        QFETCH(bool, exclude);
        Sandbox sandbox;
        const QList<Kept> files = keepThree(sandbox);
        QCOMPARE(files.size(), 3);
        MainWindow window;
        bool seen = false;
        // Queued before the button's slot is invoked, because that call returns only once the
        // modal dialog is closed. The timer fires inside the dialog's own event loop, and accept()
        // at its end lets the call return. If no quarantine dialog is active, seen stays false and
        // the test fails.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QuarantineDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = true;
            dialog->excludeBox()->setChecked(exclude);
            dialog->table()->selectRow(0);
            dialog->restoreSelected();
            dialog->accept();
        });
        QVERIFY(QMetaObject::invokeMethod(&window, "on_quarantineButton_clicked"));
        QVERIFY(seen);
        QVERIFY(QFile::exists(files.at(2).path));
        // The exclusion is checked twice, in the window's list and in the file on disk, so that
        // the two cannot disagree.
        const QByteArray excluded = readAll(sandbox.appDir() + QStringLiteral("/config/excludeFile.txt"));
        QCOMPARE(MainWindowTestAccess::ui(window)->listWidget_2->count(), exclude ? 1 : 0);
        QCOMPARE(excluded.contains(QFile::encodeName(files.at(2).path)), exclude);
    }

    // The button sits in the row of "Delete All" and "Delete", which keep their places.
    void buttonFitsTheTab()
    {
        Sandbox sandbox;
        MainWindow window;
        const Ui::MainWindow *ui = MainWindowTestAccess::ui(window);
        QCOMPARE(ui->pushButton_3->geometry(), QRect(410, 180, 75, 23));
        QCOMPARE(ui->pushButton_4->geometry(), QRect(510, 180, 75, 23));
        QCOMPARE(ui->tableWidget->geometry(), QRect(10, 20, 581, 151));
        const QRect button = ui->quarantineButton->geometry();
        // A geometry is relative to the parent widget, so comparing it with that of "pushButton_3"
        // means something only when both have the same parent.
        QCOMPARE(ui->quarantineButton->parentWidget(), ui->pushButton_3->parentWidget());
        QCOMPARE(button.y(), 180);
        QVERIFY(!button.intersects(ui->pushButton_3->geometry()));
        QVERIFY(!button.intersects(ui->tableWidget->geometry()));
        QVERIFY(button.left() >= 0);
        // The label must be narrower than the button, or it would be cut off.
        QVERIFY(ui->quarantineButton->fontMetrics().horizontalAdvance(ui->quarantineButton->text()) < button.width());
    }

    // The selected item was restored or deleted for good elsewhere (brevald-quarantine,
    // another window) while the dialog stood open.
    void itemGoneMeanwhile_data()
    {
        QTest::addColumn<bool>("restoredElsewhere"); // else deleted for good there
        QTest::addColumn<bool>("restoreHere"); // else "Delete" here
        QTest::newRow("restored elsewhere, restored here") << true << true;
        QTest::newRow("deleted elsewhere, restored here") << false << true;
        QTest::newRow("restored elsewhere, deleted here") << true << false;
        QTest::newRow("deleted elsewhere, deleted here") << false << false;
    }
    void itemGoneMeanwhile()
    {
        QFETCH(bool, restoredElsewhere);
        QFETCH(bool, restoreHere);
        Sandbox sandbox;
        const QList<Kept> files = keepThree(sandbox);
        QCOMPARE(files.size(), 3);
        QuarantineDialog dialog(sandbox.appDir());
        QTableWidget *table = dialog.table();
        table->selectRow(0);
        // Read before the change below takes the item out of the store. The list ends with the
        // newest item, which is the one selected in row 0.
        const QString id = Quarantine::Store(sandbox.appDir()).list().items.constLast().id;
        Quarantine::Store elsewhere(sandbox.appDir());
        QVERIFY(restoredElsewhere ? elsewhere.restore(id) : elsewhere.remove(id));

        // For the "Delete" rows: the deletion has to be confirmed before it can come upon the
        // missing item.
        Dialogs::setNextConfirmation(true);
        if (restoreHere)
            dialog.restoreSelected();
        else
            dialog.deleteSelected();
        const QStringList messages = Dialogs::takeMessages();
        QCOMPARE(messages.size(), 1);
        for (const QString &part : {files.at(2).threat, files.at(2).path,
                                    QStringLiteral("no longer in the quarantine (restored or deleted elsewhere)")})
            QVERIFY2(messages.first().contains(part), qPrintable(messages.first()));
        // The message names the item by threat and path; the store's internal id would tell the
        // user nothing.
        QVERIFY2(!messages.first().contains(id), qPrintable(messages.first()));
        // The stale row goes as well, which leaves two of the three.
        QCOMPARE(table->rowCount(), 2);
        // Depends only on what happened elsewhere: "Delete" here must not touch a file that was
        // restored there, and a restore here cannot bring back one that was deleted.
        QCOMPARE(QFile::exists(files.at(2).path), restoredElsewhere);
    }

    // Changes made elsewhere show once the dialog is the active window again; what was
    // selected stays selected.
    void activatedAgainShowsChangesMadeElsewhere()
    {
        Sandbox sandbox;
        const QList<Kept> files = keepThree(sandbox);
        QCOMPARE(files.size(), 3);
        // A damaged item is told when the dialog opens, not again at every activation.
        TestFiles::writeAll(Quarantine::Store::folderIn(sandbox.appDir()) + QStringLiteral("/0123456789abcdef.rec"),
                            QByteArray(300, '\xff'));
        QuarantineDialog dialog(sandbox.appDir());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        const QStringList opened = Dialogs::takeMessages();
        QCOMPARE(opened.size(), 1);
        QVERIFY2(opened.first().contains(QStringLiteral("Damaged")), qPrintable(opened.first()));
        QTableWidget *table = dialog.table();
        // The middle row is chosen because it moves: once the newest item is gone, files.at(1) is
        // in row 0. A selection kept by row number would then be on files.at(0).
        table->selectRow(1);
        QCOMPARE(table->item(1, QuarantineDialog::ThreatColumn)->text(), files.at(1).threat);

        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        Quarantine::Store elsewhere(sandbox.appDir());
        QVERIFY(elsewhere.restore(elsewhere.list().items.constLast().id));
        // Still three rows, as the dialog is not the active window and has not read the store
        // again.
        QCOMPARE(table->rowCount(), 3);

        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // Retried, since the table may be refreshed a little after the window becomes active.
        QTRY_COMPARE(column(table, QuarantineDialog::ThreatColumn),
                     (QStringList {files.at(1).threat, files.at(0).threat}));
        const QList<QTableWidgetItem *> selected = table->selectedItems();
        QVERIFY(!selected.isEmpty());
        QCOMPARE(table->item(selected.first()->row(), QuarantineDialog::ThreatColumn)->text(), files.at(1).threat);
        // The damaged record is still in the folder, but reading the store again must not report
        // it a second time.
        QCOMPARE(Dialogs::takeMessages(), QStringList());
    }

    // docs/quarantine-dialog.png (scripts/screenshot-quarantine): the dialog as the History
    // tab opens it, in the window's look.
    void dialogScreenshot()
    {
        const QString picture = qEnvironmentVariable("BREVALD_QUARANTINE_PICTURE");
        if (picture.isEmpty())
            QSKIP("only takes a screenshot, when BREVALD_QUARANTINE_PICTURE names the picture");
        Sandbox sandbox;
        QCOMPARE(keepThree(sandbox).size(), 3);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        bool saved = false;
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QuarantineDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // These waits run inside the timer's callback, while the modal dialog is open. If the
            // dialog is never exposed, saved stays false, and accept() is still reached so that
            // the call below can return.
            if (QTest::qWaitForWindowExposed(dialog)) {
                QTest::qWait(300);
                // save() picks the image format from the file name's suffix and returns false when
                // it cannot write the picture.
                saved = dialog->grab().save(picture);
            }
            dialog->accept();
        });
        QVERIFY(QMetaObject::invokeMethod(&window, "on_quarantineButton_clicked"));
        QVERIFY(saved);
    }
};

QTEST_MAIN(TestQuarantineDialog)
#include "tst_quarantinedialog.moc"
