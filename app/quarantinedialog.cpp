/*
 * Lists the files held in the quarantine and restores or deletes the selected ones. The table is
 * only a snapshot: it is read anew when the window becomes active and after each action, and the
 * selection is carried over by item ID. An action first copies the selection, then works through
 * it item by item and gathers the errors. These are worded against a fresh listing, the table is
 * reloaded, and a single warning names what failed. Messages already told are remembered, so the
 * frequent reloads don't repeat them.
 */
#include "quarantinedialog.h"

#include "dialogs.h"

#include "history/quarantine.h"
#include "platform/nativename.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The ID travels unseen on the threat cell, which is how a selected row leads back to its item in
// the store.
constexpr int kIdRole = Qt::UserRole + 1;

} // namespace

QuarantineDialog::QuarantineDialog(const QString &appLocation, QWidget *parent)
    : QDialog(parent)
    , m_appLocation(appLocation)
{
    setWindowTitle(tr("Quarantine"));
    setObjectName(QStringLiteral("quarantineDialog"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(tr("Files removed by Brevald Antivirus are kept here, enciphered, until they are "
                                "restored or deleted for good."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_table = new QTableWidget(0, 4, this);
    m_table->setObjectName(QStringLiteral("quarantineTable"));
    m_table->setHorizontalHeaderLabels({tr("Threat Name"), tr("Original Path"), tr("Date"), tr("Size")});
    // selection() reads the name and path back from the cells for its messages, so the cells must
    // keep the text that reload() gave them.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    // The path takes what the other columns leave, shortened in the middle so that the name
    // at its end stays in view; the whole path is its tooltip.
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->horizontalHeader()->setSectionResizeMode(PathColumn, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(ThreatColumn, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(DateColumn, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(SizeColumn, QHeaderView::ResizeToContents);
    layout->addWidget(m_table);

    m_excludeBox = new QCheckBox(tr("Add restored files to the excluded files"), this);
    layout->addWidget(m_excludeBox);

    auto *buttons = new QHBoxLayout;
    m_restore = new QPushButton(tr("Restore"), this);
    m_restoreTo = new QPushButton(tr("Restore To\u2026"), this);
    m_delete = new QPushButton(tr("Delete"), this);
    auto *close = new QPushButton(tr("Close"), this);
    buttons->addWidget(m_restore);
    buttons->addWidget(m_restoreTo);
    buttons->addWidget(m_delete);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(m_restore, &QPushButton::clicked, this, &QuarantineDialog::restoreSelected);
    connect(m_restoreTo, &QPushButton::clicked, this, &QuarantineDialog::restoreSelectedTo);
    connect(m_delete, &QPushButton::clicked, this, &QuarantineDialog::deleteSelected);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &QuarantineDialog::updateButtons);

    resize(720, 360);
    // Comes last because it fills the table and, through updateButtons(), switches the three
    // buttons, which must all exist by then.
    reload();
}

void QuarantineDialog::reload()
{
    // Taken before the rows are cleared, and as IDs, since an item's row number can change between
    // two listings.
    const QStringList wasSelected = selectedIds();
    const Quarantine::Listing listing = Quarantine::Store(m_appLocation).list();
    // Cleared before the listing is checked: when it cannot be read, no old rows remain to be
    // acted on.
    m_table->setRowCount(0);
    if (!listing.ok) {
        warnOnce(tr("The quarantine cannot be read: %1").arg(listing.error));
        updateButtons();
        return;
    }
    // Only entries not told before are gathered, so a damaged item is announced once in the life
    // of the dialog, not at each activation.
    QStringList damaged;
    for (const QString &name : listing.damaged) {
        if (!m_told.contains(name)) {
            m_told << name;
            damaged << name;
        }
    }
    if (!damaged.isEmpty())
        Dialogs::warning(tr("Damaged items of the quarantine are left out:\n%1").arg(damaged.join(QLatin1Char('\n'))));
    const QLocale locale;
    QList<int> reselect;
    // Newest first: what was just removed is what one looks for.
    for (int i = listing.items.size() - 1; i >= 0; --i) {
        // Walking backwards while appending turns the order round: of three items, index 2 lands
        // in row 0 and index 0 in row 2.
        const Quarantine::Item &item = listing.items.at(i);
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        auto *threat = new QTableWidgetItem(item.threat);
        threat->setData(kIdRole, item.id);
        m_table->setItem(row, ThreatColumn, threat);
        const QString path = QDir::toNativeSeparators(Platform::nameFromBytes(item.path));
        auto *pathItem = new QTableWidgetItem(path);
        pathItem->setToolTip(path);
        m_table->setItem(row, PathColumn, pathItem);
        m_table->setItem(row, DateColumn,
                         new QTableWidgetItem(locale.toString(item.quarantined.toLocalTime(), QLocale::ShortFormat)));
        auto *size = new QTableWidgetItem(locale.formattedDataSize(item.size));
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_table->setItem(row, SizeColumn, size);
        if (wasSelected.contains(item.id))
            reselect << row;
    }
    // Select without Clear adds each row to the selection; selectRow() would drop the rows chosen
    // before it, and only the last would stay selected.
    for (const int row : qAsConst(reselect))
        m_table->selectionModel()->select(m_table->model()->index(row, ThreatColumn),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // When nothing selected before is left, as after a deletion, the newest item is selected.
    if (reselect.isEmpty() && m_table->rowCount() > 0)
        m_table->selectRow(0);
    // Called outright, because a table that stays empty need not send a selection change.
    updateButtons();
}

// The event comes both on gaining and on losing activation; only the gain reloads, which picks up
// what was changed elsewhere meanwhile.
void QuarantineDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        reload();
}

void QuarantineDialog::warnOnce(const QString &text)
{
    if (m_told.contains(text))
        return;
    // Noted before the box opens: closing it can activate this window and reload again, and the
    // same failure would otherwise open box after box.
    m_told << text;
    Dialogs::warning(text);
}

QList<QuarantineDialog::Selected> QuarantineDialog::selection() const
{
    QList<Selected> selected;
    const QList<QTableWidgetItem *> items = m_table->selectedItems();
    for (const QTableWidgetItem *item : items) {
        // The table hands out one entry for each selected cell. Two selected rows give eight
        // cells, and keeping only the threat column makes that two items.
        if (item->column() != ThreatColumn)
            continue;
        const QTableWidgetItem *path = m_table->item(item->row(), PathColumn);
        // The strings are copied out of the cells, so the result outlives a reload that deletes
        // them.
        selected.append({item->data(kIdRole).toString(), item->text(), path ? path->text() : QString()});
    }
    return selected;
}

QStringList QuarantineDialog::selectedIds() const
{
    QStringList ids;
    const QList<Selected> items = selection();
    for (const Selected &item : items)
        ids << item.id;
    return ids;
}

void QuarantineDialog::updateButtons()
{
    const bool any = !m_table->selectedItems().isEmpty();
    m_restore->setEnabled(any);
    m_restoreTo->setEnabled(any);
    m_delete->setEnabled(any);
}

// Turns the store's errors into lines for the person. The listing is read after the attempts, so
// it shows whether an item that failed is still there.
QStringList QuarantineDialog::failures(const QList<QPair<Selected, QString>> &failed) const
{
    QStringList listed;
    const Quarantine::Listing listing = Quarantine::Store(m_appLocation).list();
    for (const Quarantine::Item &item : listing.items)
        listed << item.id;
    QStringList lines;
    for (const auto &one : failed) {
        // The store only knows the ID; the person knows the item by its name and place. An
        // item damaged since it was listed is still there, and its error says what is wrong.
        const QString &id = one.first.id;
        // Damaged entries are lines of text, not items, so the ID is searched for inside each of
        // them.
        const bool damaged = std::any_of(listing.damaged.cbegin(), listing.damaged.cend(),
                                         [&id](const QString &why) { return why.contains(id); });
        // Absence counts only if the listing itself succeeded; otherwise the store's own error is
        // shown.
        if (listing.ok && !listed.contains(id) && !damaged)
            lines << tr("%1 (%2) is no longer in the quarantine (restored or deleted elsewhere).")
                         .arg(one.first.threat, one.first.path);
        else
            lines << one.second;
    }
    return lines;
}

// Serves both restore buttons; the plain one passes an empty folder. An item that fails is noted
// and the rest are still tried.
void QuarantineDialog::restore(const QList<Selected> &items, const QString &folder)
{
    Quarantine::Store store(m_appLocation);
    QList<QPair<Selected, QString>> failed;
    for (const Selected &item : items) {
        QString to;
        QString error;
        if (!store.restore(item.id, folder, &to, &error)) {
            failed.append({item, error});
            continue;
        }
        // The exclusion gets the path the store reported, not the one in the table, as a chosen
        // folder makes them differ. Without a handler in m_exclude the box has no effect.
        if (m_excludeBox->isChecked() && m_exclude)
            m_exclude(to);
    }
    const QStringList lines = failures(failed);
    // Reloaded before the warning, so the table behind the box already shows the outcome.
    reload();
    if (!lines.isEmpty())
        Dialogs::warning(tr("Not restored:\n%1").arg(lines.join(QLatin1Char('\n'))));
}

void QuarantineDialog::restoreSelected()
{
    restore(selection(), QString());
}

void QuarantineDialog::restoreSelectedTo()
{
    // Taken before the folder is asked for: the list may be read anew meanwhile.
    const QList<Selected> items = selection();
    if (items.isEmpty())
        return;
    const QString folder = Dialogs::getExistingDirectory(this, tr("Restore To"), QDir::homePath(),
                                                         QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // A cancelled dialog gives an empty folder. Passed on, it would act as the plain Restore
    // button does.
    if (!folder.isEmpty())
        restore(items, folder);
}

void QuarantineDialog::deleteSelected()
{
    // Copied before the question is asked, so the items deleted are the ones it counted, even if
    // the table is reloaded while the box is open.
    const QList<Selected> items = selection();
    if (items.isEmpty())
        return;
    const QString question = items.size() == 1
        ? tr("Delete this file for good? It cannot be restored afterwards.")
        : tr("Delete these %1 files for good? They cannot be restored afterwards.").arg(items.size());
    if (!Dialogs::confirm(this, question))
        return;
    Quarantine::Store store(m_appLocation);
    QList<QPair<Selected, QString>> failed;
    for (const Selected &item : items) {
        QString error;
        // A failed removal doesn't stop the loop: with three items and the second failing, the
        // first and third are still deleted and one line is shown.
        if (!store.remove(item.id, &error))
            failed.append({item, error});
    }
    const QStringList lines = failures(failed);
    reload();
    if (!lines.isEmpty())
        Dialogs::warning(tr("Not deleted:\n%1").arg(lines.join(QLatin1Char('\n'))));
}
