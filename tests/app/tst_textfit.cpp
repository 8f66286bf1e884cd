// Every text of the window shown whole at the form's fixed geometry, with the fonts this
// machine has: a text wider (or taller) than the room its widget gives it is cut on screen.
#include "mainwindow.h"
#include "windowaccess.h"

#include "dialogs.h"
#include "httpsserver.h"
#include "sandbox.h"
#include "statusline.h"
#include "testpki.h"
#include "update/updatesignature.h"

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

namespace {

// Drops the ampersands that mark mnemonics, which take no width on screen: "&Update" is measured
// as "Update". The text is taken by value, so the caller's string stays as it is.
QString plain(QString text)
{
    return text.remove(QLatin1Char('&'));
}

// What does not fit, one line per text; empty when all do.
QStringList textsThatDoNotFit(QWidget *window)
{
    QStringList cut;
    // Both the font asked for and the family Qt resolved it to are printed: when a machine lacks
    // the requested family another is substituted, and the widths change with it.
    const auto report = [&cut](QWidget *w, const QString &text, int needed, int room) {
        cut << QStringLiteral("%1 \"%2\": needs %3 px, has %4 (font %5, drawn in %6)")
                   .arg(w->objectName(), text)
                   .arg(needed)
                   .arg(room)
                   .arg(w->font().toString(), QFontInfo(w->font()).family());
    };
    // The search is recursive and takes in widgets of pages and panels that are hidden. Each is
    // measured at the geometry it has now, so a caller has to show and lay out the pages first.
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        const QFontMetrics metrics(w->font());
        if (auto *label = qobject_cast<QLabel *>(w)) {
            const QString text = label->text();
            // An empty label or one that carries a picture has no text to cut.
            if (text.isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull())
                continue;
            // contentsRect() leaves out the frame but not the label's own margin, so that is taken
            // off on each side: a contents width of 100 px with a margin of 2 leaves 96 px.
            const QRect room
                = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
            if (label->wordWrap()) {
                // Wrapped text can fail both ways: one word longer than the line makes the result
                // too wide, and too many lines make it too tall. The two are reported separately,
                // so one label can give two entries.
                const QRect needed = metrics.boundingRect(room, Qt::TextWordWrap | int(label->alignment()), text);
                if (needed.width() > room.width())
                    report(w, text, needed.width(), room.width());
                if (needed.height() > room.height())
                    report(w, text + QStringLiteral(" (height)"), needed.height(), room.height());
            } else {
                // Without word wrap the text is taken as a single line, so its advance and the
                // height of one line decide.
                if (metrics.horizontalAdvance(text) > room.width())
                    report(w, text, metrics.horizontalAdvance(text), room.width());
                if (metrics.height() > room.height())
                    report(w, text + QStringLiteral(" (height)"), metrics.height(), room.height());
            }
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            // The style works from the option alone. initFrom() copies what any QWidget has
            // (rectangle, state, palette, font metrics), and the text has to be added by hand.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            // A check box or radio button loses part of its width to the indicator, so the style
            // is asked for the area beside it. Any other button is measured as a push button.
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
            // The title's place depends on these fields as well as on the title: the alignment
            // moves it, and the sub-controls tell the style that a frame and a label are there.
            QStyleOptionGroupBox option;
            option.initFrom(box);
            option.text = box->title();
            option.lineWidth = 1;
            option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
            option.textAlignment = box->alignment();
            const QRect title
                = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
            // The title has to lie inside the box on all sides. QRect::right() is the last pixel
            // inside, hence the 1: a title at x = 9 that is 120 px wide has right() 128 and is
            // reported as needing 129 px.
            if (!box->rect().contains(title))
                report(w, box->title(), title.right() + 1, box->width());
        } else if (auto *bar = qobject_cast<QTabBar *>(w)) {
            for (int i = 0; i < bar->count(); ++i) {
                QStyleOptionTab option;
                option.initFrom(bar);
                option.rect = bar->tabRect(i);
                option.text = bar->tabText(i);
                option.icon = bar->tabIcon(i);
                option.iconSize = bar->iconSize();
                option.shape = bar->shape();
                // What is left for the text after the style has taken its padding and the icon
                // from the tab's rectangle. Only the width is compared here.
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

// The tests share no members: each makes its own Sandbox and then its MainWindow as locals, so the
// window is destroyed before the folder it was started on.
class TestTextFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyTextFits_data();
    void everyTextFits();
    void updateStatusFits_data();
    void updateStatusFits();
    void longStatusIsShortenedAtAWord();
};

void TestTextFit::initTestCase()
{
    // Registers the compiled-in resources explicitly, since a collection linked from a static
    // library may not register itself. It has to happen before the first window is built.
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
    // The file goes before the window is built, so the window starts without it. remove() also
    // returns false for a file that was not there, which would show a sandbox that no longer
    // brings a database.
    if (!database)
        QVERIFY(QFile::remove(sandbox.appDir() + QStringLiteral("/config/signature.db")));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Every tab's page is laid out and polished, not only the one in front.
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        // Layout and polish run from posted events, so they are handled while this page is in
        // front; otherwise its widgets could still be measured at provisional sizes.
        QCoreApplication::processEvents();
    }
    // The panels a scan and an update show.
    for (const char *panel : {"groupBox_2", "groupBox_5"})
        window.findChild<QWidget *>(QLatin1String(panel))->show();
    QCoreApplication::processEvents();

    const QStringList cut = textsThatDoNotFit(&window);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
}

// Each fault name selects a branch in updateStatusFits. A name without a branch there gets a
// correctly signed reply and the complete list, so a new row needs its own branch.
void TestTextFit::updateStatusFits_data()
{
    QTest::addColumn<QString>("fault"); // what the update server gets wrong
    QTest::addColumn<QString>("status"); // the status line's whole text

    QTest::newRow("refused: no signature") << "unsigned"
                                           << "Update refused: the signature is missing";
    QTest::newRow("refused: another key") << "other key"
                                          << "Update refused: the signature does not verify";
    QTest::newRow("refused: list changed") << "changed"
                                           << "Update refused: the list does not match its digest";
    QTest::newRow("list not found") << "missing"
                                    << "Download Not Completed: HTTP status 404";
    QTest::newRow("list cut short") << "short"
                                    << "Installing Updates: size mismatch, 49 bytes announced, 48 received";
}

// The Update tab after an update that did not install, as a person sees it: the status
// line says why, whole.
void TestTextFit::updateStatusFits()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    // OpenSSL reads default authorities from this variable. Clearing it keeps the caller's
    // environment from deciding which certificates are accepted.
    qunsetenv("SSL_CERT_FILE");
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    TestPki pki;
    QVERIFY2(pki.isValid(), qPrintable(pki.error()));
    HttpsServer server(pki);
    QVERIFY(server.start());
    QByteArray publisher;
    QByteArray other;
    QString publisherPublic;
    QString otherPublic;
    QString error;
    QVERIFY2(UpdateSignature::generateKey(&publisher, &publisherPublic, &error), qPrintable(error));
    QVERIFY2(UpdateSignature::generateKey(&other, &otherPublic, &error), qPrintable(error));
    {
        // The enclosing braces matter: QSettings writes its file at the latest when destroyed,
        // which puts the settings on disk before the window is built.
        QSettings conf(sandbox.appDir() + QStringLiteral("/brevald.conf"), QSettings::IniFormat);
        conf.beginGroup(QStringLiteral("Config"));
        conf.setValue(QStringLiteral("UpdateServer"), server.url(QStringLiteral("srv/")));
        conf.setValue(QStringLiteral("CaCertificates"), pki.caFile());
        conf.setValue(QStringLiteral("UpdatePublicKey"), publisherPublic);
    }
    const QString listPath = QStringLiteral("/files/update.txt");
    // 12 bytes of name and separator, 32 of digest and 5 of "@999\n" make 49, the size quoted in
    // the "list cut short" row.
    const QByteArray list = "Some.Threat@" + QByteArray(32, 'a') + "@999\n";
    QCOMPARE(list.size(), 49);
    QByteArray reply = signedVersionReply("999", QByteArray::number(list.size()), server.url(listPath), list,
                                          fault == QLatin1String("other key") ? other : publisher);
    // The reply was signed over the untouched list, and only this copy is altered. Replacing the
    // first letter keeps 49 bytes, so the digest is what fails; chopping one byte leaves 48, so
    // the size fails.
    QByteArray served = list;
    if (fault == QLatin1String("unsigned"))
        reply.truncate(reply.lastIndexOf('@'));
    else if (fault == QLatin1String("changed"))
        served[0] = 'X';
    else if (fault == QLatin1String("short"))
        served.chop(1);
    server.serve(QStringLiteral("/srv/version.php"), reply);
    if (fault == QLatin1String("missing"))
        server.serve(listPath, "gone", 404);
    else
        server.serve(listPath, served);

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    // The label's page has to be in front, because isVisible() below is true only when all its
    // ancestors are shown too.
    tabs->setCurrentIndex(3);
    Dialogs::setRecording(true);
    MainWindowTestAccess::clickUpdate(window);
    Dialogs::setRecording(false);
    QCoreApplication::processEvents();

    const auto *label = window.findChild<QLabel *>(QStringLiteral("label_2"));
    QVERIFY(label->isVisible());
    QCOMPARE(label->toolTip(), status);
    // The tooltip holds the whole reason while the label may hold a shortened one. Equal texts
    // mean that nothing was left out.
    QCOMPARE(label->text(), status);
    const QStringList cut = textsThatDoNotFit(&window);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
}

// A reason longer than the status line holds is shortened after its last whole word that
// fits, never inside one, and stays whole in the tooltip.
void TestTextFit::longStatusIsShortenedAtAWord()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *label = window.findChild<QLabel *>(QStringLiteral("label_2"));
    label->parentWidget()->show();
    QString text = QStringLiteral("Download Not Completed:");
    // Adds close to 2000 characters, far more than the line can hold with any usual font.
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral(" certificate%1 of updates.example.com not trusted").arg(i);

    StatusLine::show(label, text);
    QCOMPARE(label->toolTip(), text);
    const QString shown = label->text();
    QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
    // The ellipsis is a single character, so chopping one leaves exactly the part kept from the
    // text.
    const QString kept = shown.chopped(1);
    // The heading "Download Not Completed:" has 23 characters; more than 40 shows that part of the
    // reason was kept as well.
    QVERIFY(kept.size() > 40);
    // The character that follows the kept part in the full text has to be a space: a cut after
    // "certificate0" passes, one after "certif" does not, as an "i" follows.
    QVERIFY2(text.startsWith(kept) && text.at(kept.size()) == QLatin1Char(' '), qPrintable(shown));
    QVERIFY(!kept.endsWith(QLatin1Char(' ')));
    const QStringList cut = textsThatDoNotFit(&window);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
}

// The test class is declared in a .cpp file, so its meta-object code comes from the .moc included
// below and has to follow the class.
QTEST_MAIN(TestTextFit)
#include "tst_textfit.moc"
