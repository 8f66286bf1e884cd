// Every text of the window shown whole at the form's fixed geometry, with the fonts this
// machine has: a text wider (or taller) than the room its widget gives it is cut on screen.
#include "mainwindow.h"
#include "sandbox.h"

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

namespace {

QString plain(QString text)
{
    // Every ampersand goes, because the one marking a shortcut key takes no room on screen:
    // "&Scan" is measured as "Scan".
    return text.remove(QLatin1Char('&'));
}

// What does not fit, one line per text; empty when all do.
QStringList textsThatDoNotFit(QWidget *window)
{
    QStringList cut;
    // The line names both the font asked for and the family Qt really found for it. A substituted
    // font has other widths, and is often the whole reason why a text fits on one machine and not
    // on another.
    const auto report = [&cut](QWidget *w, const QString &text, int needed, int room) {
        cut << QStringLiteral("%1 \"%2\": needs %3 px, has %4 (font %5, drawn in %6)")
                   .arg(w->objectName(), text)
                   .arg(needed)
                   .arg(room)
                   .arg(w->font().toString(), QFontInfo(w->font()).family());
    };
    // Finds children at any depth, hidden ones too, so one call covers the pages of all tabs. Each
    // widget is handled by the first branch whose type matches.
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        const QFontMetrics metrics(w->font());
        if (auto *label = qobject_cast<QLabel *>(w)) {
            const QString text = label->text();
            if (text.isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull())
                continue;
            // contentsRect() leaves out the frame but not the label's own margin, so that is taken
            // off on all four sides.
            const QRect room
                = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
            if (label->wordWrap()) {
                // The text is broken at the width of the room, so a text that is too long normally
                // shows as too much height. The width can exceed the room only where a single word
                // is wider than it.
                const QRect needed = metrics.boundingRect(room, Qt::TextWordWrap | int(label->alignment()), text);
                if (needed.width() > room.width())
                    report(w, text, needed.width(), room.width());
                if (needed.height() > room.height())
                    report(w, text + QStringLiteral(" (height)"), needed.height(), room.height());
            } else {
                if (metrics.horizontalAdvance(text) > room.width())
                    report(w, text, metrics.horizontalAdvance(text), room.width());
                if (metrics.height() > room.height())
                    report(w, text + QStringLiteral(" (height)"), metrics.height(), room.height());
            }
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            // Only the text is added to the basic state, because the option serves to ask the
            // style for a rectangle and not to draw.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            // The indicator of a check box or radio button takes part of the width, so each kind
            // asks for its own contents rectangle. Any other button is measured as a push button.
            const QStyle::SubElement contents = qobject_cast<QCheckBox *>(button) ? QStyle::SE_CheckBoxContents
                : qobject_cast<QRadioButton *>(button)                            ? QStyle::SE_RadioButtonContents
                                                                                  : QStyle::SE_PushButtonContents;
            const QRect room = button->style()->subElementRect(contents, &option, button);
            const QString text = plain(button->text());
            if (metrics.horizontalAdvance(text) > room.width())
                report(w, text, metrics.horizontalAdvance(text), room.width());
            if (metrics.height() > room.height())
                report(w, text + QStringLiteral(" (height)"), metrics.height(), room.height());
        } else if (auto *box = qobject_cast<QGroupBox *>(w)) {
            // Filled in by hand because the group box's own initStyleOption() is protected. The
            // style needs title, alignment and sub-controls to place the label.
            QStyleOptionGroupBox option;
            option.initFrom(box);
            option.text = box->title();
            option.lineWidth = 1;
            option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
            option.textAlignment = box->alignment();
            const QRect title
                = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
            // right() is the last pixel inside the rectangle, hence the added one: a title that
            // starts at 8 and is 100 wide has right() 107 and needs 108.
            if (!box->rect().contains(title))
                report(w, box->title(), title.right() + 1, box->width());
        } else if (auto *bar = qobject_cast<QTabBar *>(w)) {
            for (int i = 0; i < bar->count(); ++i) {
                QStyleOptionTab option;
                option.initFrom(bar);
                option.rect = bar->tabRect(i);
                option.text = bar->tabText(i);
                // The icon and its size belong in the option since they take room from the text
                // within the tab.
                option.icon = bar->tabIcon(i);
                option.iconSize = bar->iconSize();
                option.shape = bar->shape();
                const QRect room = bar->style()->subElementRect(QStyle::SE_TabBarTabText, &option, bar);
                const QString text = plain(bar->tabText(i));
                if (metrics.horizontalAdvance(text) > room.width())
                    report(w, text, metrics.horizontalAdvance(text), room.width());
            }
        }
    }
    return cut;
}

} // namespace

class TestTextFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyTextFits_data();
    void everyTextFits();
};

void TestTextFit::initTestCase()
{
    // Registers the compiled-in resources by hand. Without this call, resources that come from a
    // static library can be missing at run time, and with them pictures of the form.
    Q_INIT_RESOURCE(resources);
}

void TestTextFit::everyTextFits_data()
{
    QTest::addColumn<bool>("database"); // the Home tab's texts differ without one
    QTest::newRow("protected") << true;
    QTest::newRow("no signature database") << false;
}

void TestTextFit::everyTextFits()
{
    QFETCH(bool, database);
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    // Removed before the window is built, so that the window starts without it and shows the other
    // texts.
    if (!database)
        QVERIFY(QFile::remove(sandbox.appDir() + QStringLiteral("/config/signature.db")));
    MainWindow window;
    window.show();
    // Sizes and fonts are final only once the window is really on screen, so measuring waits for
    // that.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Every tab's page is laid out and polished, not only the one in front.
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    for (int i = 0; i < tabs->count(); ++i) {
        // Bringing a page to the front makes Qt show it, and processing the events carries out its
        // pending layout. A page never shown could still have preliminary sizes.
        tabs->setCurrentIndex(i);
        QCoreApplication::processEvents();
    }
    // The panels a scan and an update show.
    for (const char *panel : {"groupBox_2", "groupBox_5"})
        window.findChild<QWidget *>(QLatin1String(panel))->show();
    QCoreApplication::processEvents();

    const QStringList cut = textsThatDoNotFit(&window);
    // All cut texts are joined into one failure, so a single run lists everything there is to fix.
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestTextFit)
#include "tst_textfit.moc"
