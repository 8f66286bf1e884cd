#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QPushButton;
class QTableWidget;

// The quarantine as the History tab opens it: one row per item (threat name, original path,
// date, size), and what can be done to the selected ones: put back where they were, put
// back into another folder, or delete for good after a confirmation. The store does the
// work (history/quarantine); this only shows it.
class QuarantineDialog : public QDialog
{
    Q_OBJECT

public:
    enum Column { ThreatColumn = 0, PathColumn = 1, DateColumn = 2, SizeColumn = 3 };

    explicit QuarantineDialog(const QString &appLocation, QWidget *parent = nullptr);

    // Called with the path of each restored file when "add to the exclusions" is ticked.
    void setExclude(std::function<void(const QString &path)> exclude) { m_exclude = std::move(exclude); }

    // Reads the store again, keeping what is selected where it is still listed; a damaged
    // item is left out and told, once for as long as the dialog is open.
    void reload();

    QTableWidget *table() const { return m_table; }
    QCheckBox *excludeBox() const { return m_excludeBox; }

public slots:
    void restoreSelected();
    void restoreSelectedTo();
    void deleteSelected();

protected:
    // Activated again, it reads the store anew: brevald-quarantine or another window may
    // have restored, deleted or added items meanwhile.
    void changeEvent(QEvent *event) override;

private:
    struct Selected
    {
        QString id;
        QString threat;
        QString path;
    };
    QList<Selected> selection() const;
    QStringList selectedIds() const;
    void restore(const QList<Selected> &items, const QString &folder);
    void updateButtons();
    void warnOnce(const QString &text);
    // Each failure in words, an item that is gone told as gone rather than by the store's error.
    QStringList failures(const QList<QPair<Selected, QString>> &failed) const;

    QString m_appLocation;
    QTableWidget *m_table = nullptr;
    QCheckBox *m_excludeBox = nullptr;
    QPushButton *m_restore = nullptr;
    QPushButton *m_restoreTo = nullptr;
    QPushButton *m_delete = nullptr;
    std::function<void(const QString &)> m_exclude;
    QStringList m_told; // the read failures told while the dialog is open
};
