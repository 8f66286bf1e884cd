// Settings store and hosts-file protection.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "platform/systempaths.h"
#include "platform/usbstorage.h"
#include "protect/hostsfile.h"
#include "settings/settingsstore.h"

#include <QCheckBox>

namespace {

// The Settings tab's check box of each setting, in key order.
QCheckBox *boxOf(Ui::MainWindow *ui, SettingsStore::Setting setting)
{
    // There is no default label, so a compiler that checks switches over enums can report a
    // setting added without a box here.
    switch (setting) {
    case SettingsStore::RealTime:
        return ui->rtp_check;
    case SettingsStore::Usb:
        return ui->usb_check;
    case SettingsStore::Mail:
        return ui->mail_check;
    case SettingsStore::MaliciousUrl:
        return ui->murl_check;
    case SettingsStore::Ransomware:
        return ui->rw_check;
    case SettingsStore::BlockUsb:
        return ui->bk_usb;
    }
    // The callers use the result unchecked, so each index below SettingCount needs a case above.
    return nullptr;
}

// "Name switched on/off: reason", the reason with a capital and a full stop.
QString failureLine(const QString &setting, bool on, const QString &reason)
{
    QString text = reason;
    // An empty reason has no first character, and at(0) would be out of range.
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    // "access denied" ends as "Access denied."; a reason that already has its full stop gets no
    // second one.
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return (on ? QObject::tr("%1 could not be switched on: %2") : QObject::tr("%1 could not be switched off: %2"))
        .arg(setting, text);
}

} // namespace

void MainWindow::loadSettings()
{
    const ProtectionSettings stored = SettingsStore(appLocation, config().cipherKey).load();
    // Loading only ever ticks boxes: they start unticked and are loaded once.
    for (int i = 0; i < SettingsStore::SettingCount; ++i) {
        const auto setting = SettingsStore::Setting(i);
        if (SettingsStore::value(stored, setting))
            boxOf(ui, setting)->setChecked(true);
    }
    // m_saved is read back from the boxes, not copied from stored, so a box that was already
    // ticked counts as on.
    for (int i = 0; i < SettingsStore::SettingCount; ++i) {
        const auto setting = SettingsStore::Setting(i);
        SettingsStore::setValue(m_saved, setting, boxOf(ui, setting)->isChecked());
    }
    updateRealTimeWatch();
}

// Hands the state of the boxes to the store, whose callback applies the switches that act outside
// the program. What went wrong is left as lines in m_saveFailures for the caller to show.
void MainWindow::saveSettings()
{
    // An empty list is what the button's handler takes for success, so lines of an earlier save
    // must not stay.
    m_saveFailures.clear();
    ProtectionSettings wanted;
    for (int i = 0; i < SettingsStore::SettingCount; ++i) {
        const auto setting = SettingsStore::Setting(i);
        SettingsStore::setValue(wanted, setting, boxOf(ui, setting)->isChecked());
    }

    const SettingsStore store(appLocation, config().cipherKey);
    QString error;
    // Starts as a copy of wanted: a value that save() leaves alone then unticks nothing below.
    ProtectionSettings stored = wanted;
    const bool written = store.save(
        wanted,
        [this](SettingsStore::Setting setting, bool on) {
            // Each refusal adds its line: a switch-on that added one did not take effect.
            const int before = m_saveFailures.size();
            // The other settings change nothing outside here; they add no line and the callback
            // accepts them.
            if (setting == SettingsStore::MaliciousUrl) {
                if (on)
                    updateHosts();
                else
                    resetHosts();
            } else if (setting == SettingsStore::BlockUsb) {
                QString why;
                if (!Platform::UsbStorage::setBlocked(on, &why))
                    m_saveFailures << failureLine(boxOf(ui, setting)->text(), on, why);
            }
            // With one line before and two after a switch-on, the callback returns false. A failed
            // switch-off returns true: its line is shown, but the setting is not refused.
            if (m_saveFailures.size() == before || !on)
                return true;
            m_saveFailures.last() += QLatin1Char(' ') + tr("The box was unticked.");
            return false;
        },
        &error, &stored);
    if (!written) {
        m_saveFailures.prepend(
            tr("The settings were not saved and will be lost when the program ends: %1.").arg(error));
    }

    // The boxes show what is in force: a refused switch-on is unticked.
    for (int i = 0; i < SettingsStore::SettingCount; ++i) {
        const auto setting = SettingsStore::Setting(i);
        if (!SettingsStore::value(stored, setting))
            boxOf(ui, setting)->setChecked(false);
    }
    // Taken over even when writing failed, so the choices still count until the program ends, as
    // the message says.
    m_saved = stored;
    updateRealTimeWatch();
}

void MainWindow::on_pushButton_10_clicked()
{
    saveSettings();
    if (m_saveFailures.isEmpty()) {
        Dialogs::information(tr("Settings Saved"));
        return;
    }
    Dialogs::warning(tr("Not every setting took effect.") + QStringLiteral("\n\n")
                     + m_saveFailures.join(QStringLiteral("\n\n")));
}

// Like resetHosts(), it reports only by adding a line to m_saveFailures; the callback in
// saveSettings() notices a refusal by the list having grown.
void MainWindow::updateHosts()
{
    const HostsFile::Result result = HostsFile::enable(Platform::hostsFile(), HostsFile::blockListIn(appLocation));
    if (!result.ok)
        m_saveFailures << failureLine(ui->murl_check->text(), true, result.error);
}

void MainWindow::resetHosts()
{
    const HostsFile::Result result = HostsFile::disable(Platform::hostsFile());
    if (!result.ok)
        m_saveFailures << failureLine(ui->murl_check->text(), false, result.error);
}
