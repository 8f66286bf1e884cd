// The window as the user meets it: its form, its start-up state, the tray and closing.
#include "dialogs.h"
#include "fixturedb.h"
#include "mainwindow.h"
#include "windowaccess.h"
#include "platform/registry.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QtTest>

#include <iterator>

namespace {

// looks() compares this with each push button's own style sheet as a plain string, so spacing,
// line breaks and the order of the rules count. A form edit that only reformats the style still
// fails.
const QString kButtonLook = QStringLiteral("border-style: outset;\nbackground-color:rgb(36, 139, 56);\ncolor:white;");
// Marks a cell of the widget table that the row does not check.
const QString kAny = QStringLiteral("<any>");

// QImage equality also compares the pixel format, and a picture that went through a pixmap or an
// icon may come back in another format than the one loaded from file. Converting both sides to one
// format leaves only the pixels to differ. Premultiplying also clears the colour hidden under
// fully transparent pixels.
QImage normalised(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Finds the caption by trying the classes in turn. The QAbstractButton case covers push buttons,
// radio buttons and check boxes alike. Another class, such as a progress bar or a table, gives a
// null string, which compares equal to the empty text in the widget table.
QString widgetText(QWidget *widget)
{
    if (auto *box = qobject_cast<QGroupBox *>(widget))
        return box->title();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    return QString();
}

} // namespace

// Qt Test runs the private slots in the order of declaration and calls init() and cleanup() around
// each test and each data row. Every row therefore starts with a new sandbox and a new window
// built on it. Tests that depend on what the constructor reads drop that window, prepare the files
// and build another. What the window keeps private is reached through MainWindowTestAccess;
// switches of Notifications, Dialogs and the application outlive a row, so tests put them back
// themselves.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void widgets_data();
    void widgets();
    void looks();
    void fonts_data();
    void fonts();
    void images_data();
    void images();
    void tabs();
    void windowIsFixedWithoutMaximise();
    void startState();
    void versionLabel_data();
    void versionLabel();
    void protectionState_data();
    void protectionState();
    void trayMenu();
    void trayEntryShowsItsTab_data();
    void trayEntryShowsItsTab();
    void closing_data();
    void closing();
    void judgementAndScanRequests_data();
    void judgementAndScanRequests();
    void firstLaunchRequest_data();
    void firstLaunchRequest();
    // Last: it runs the application's event loop to its end.
    void exitEndsTheEventLoop();

private:
    // Searches the whole tree below the current window, so it also works after a test has replaced
    // m_window. The result is null when no child has both the name and the type T; startState()
    // uses that to prove that the radio buttons exist. The default T serves checks that need only
    // QWidget.
    template<typename T = QWidget>
    T *widget(const QString &name) const
    {
        return m_window->findChild<T *>(name);
    }

    // Declared before m_window, so that member destruction, which runs in reverse order, also
    // removes the window first, the same order cleanup() uses.
    std::unique_ptr<Sandbox> m_sandbox;
    // Null between cleanup() and the next init(), and for a moment in versionLabel() and
    // protectionState() while they prepare files.
    std::unique_ptr<MainWindow> m_window;
};

void TestMainWindow::initTestCase()
{
    // Registers the compiled-in pictures, so that the ":/icon/..." paths resolve even when the
    // resources are linked from a static library, where the linker may drop their automatic
    // registration.
    Q_INIT_RESOURCE(resources);
}

// The sandbox must stand before the window, because the constructor already reads files from the
// application directory. When the validity check fails, the function returns before building a
// window, and Qt Test does not run the test for that row.
void TestMainWindow::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_window = std::make_unique<MainWindow>();
}

// The window goes first, so that its destructor still finds the sandbox in place.
void TestMainWindow::cleanup()
{
    m_window.reset();
    m_sandbox.reset();
}

void TestMainWindow::widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry"); // a null rectangle: not checked
    QTest::addColumn<QString>("text"); // label or button text, group-box title

    // The object name doubles as the row's tag, so a failure names the widget at once and one row
    // can be run alone by that name.
    auto row = [](const char *name, const char *cls, const char *parent, QRect geometry, const QString &text) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(cls) << QString::fromLatin1(parent)
                            << geometry << text;
    };
    row("centralWidget", "QWidget", "MainWindow", QRect(), QString());
    row("label", "QLabel", "centralWidget", QRect(30, 10, 191, 31), QStringLiteral("Brevald Antivirus"));
    row("tabWidget", "QTabWidget", "centralWidget", QRect(20, 60, 611, 241), QString());
    // Home
    row("tab", "QWidget", "tabWidget", QRect(), QString());
    // The text depends on version.ini and on the signature database, so it is left open here;
    // versionLabel() and protectionState() check it.
    row("label_5", "QLabel", "tab", QRect(30, 170, 171, 31), kAny);
    row("pushButton", "QPushButton", "tab", QRect(440, 170, 131, 23), QStringLiteral("Scan Now"));
    row("label_3", "QLabel", "tab", QRect(40, 40, 61, 51), QString());
    row("label_4", "QLabel", "tab", QRect(260, 40, 61, 51), QString());
    row("label_18", "QLabel", "tab", QRect(490, 40, 61, 51), QString());
    row("label_16", "QLabel", "tab", QRect(40, 110, 61, 16), QStringLiteral("Protected"));
    row("label_19", "QLabel", "tab", QRect(260, 110, 61, 16), QStringLiteral("Protected"));
    row("label_20", "QLabel", "tab", QRect(490, 110, 61, 16), QStringLiteral("Protected"));
    // Scan
    row("tab_2", "QWidget", "tabWidget", QRect(), QString());
    row("groupBox", "QGroupBox", "tab_2", QRect(10, 20, 120, 171), QStringLiteral("Scan Options"));
    row("quick_scan_radio", "QRadioButton", "groupBox", QRect(20, 30, 82, 17), QStringLiteral("Quick Scan"));
    row("full_scan_radio", "QRadioButton", "groupBox", QRect(20, 60, 82, 17), QStringLiteral("Full Scan"));
    row("custom_scan_radio", "QRadioButton", "groupBox", QRect(20, 90, 91, 17), QStringLiteral("Custom Scan"));
    row("pushButton_2", "QPushButton", "groupBox", QRect(20, 130, 75, 23), QStringLiteral("Scan Now"));
    row("groupBox_2", "QGroupBox", "tab_2", QRect(150, 20, 441, 171), QStringLiteral("Scanning"));
    row("progressBar", "QProgressBar", "groupBox_2", QRect(10, 20, 421, 16), QString());
    row("label_7", "QLabel", "groupBox_2", QRect(10, 50, 61, 16), QStringLiteral("File Name :"));
    row("label_8", "QLabel", "groupBox_2", QRect(10, 80, 71, 16), QStringLiteral("Time Elapsed :"));
    row("label_9", "QLabel", "groupBox_2", QRect(10, 110, 71, 16), QStringLiteral("Files Scanned :"));
    row("label_10", "QLabel", "groupBox_2", QRect(10, 140, 81, 16), QStringLiteral("Threats Found :"));
    row("file_name", "QLabel", "groupBox_2", QRect(80, 50, 351, 31), QString());
    row("time_label", "QLabel", "groupBox_2", QRect(90, 80, 121, 16), QString());
    row("files_count", "QLabel", "groupBox_2", QRect(90, 110, 81, 16), QString());
    row("threat_count", "QLabel", "groupBox_2", QRect(100, 140, 51, 16), QStringLiteral("0"));
    row("pushButton_6", "QPushButton", "groupBox_2", QRect(340, 140, 75, 23), QStringLiteral("Cancel"));
    // History
    row("tab_3", "QWidget", "tabWidget", QRect(), QString());
    row("pushButton_3", "QPushButton", "tab_3", QRect(410, 180, 75, 23), QStringLiteral("Delete All"));
    row("pushButton_4", "QPushButton", "tab_3", QRect(510, 180, 75, 23), QStringLiteral("Delete"));
    row("tableWidget", "QTableWidget", "tab_3", QRect(10, 20, 581, 151), QString());
    // Update
    row("tab_4", "QWidget", "tabWidget", QRect(), QString());
    row("updateButton", "QPushButton", "tab_4", QRect(210, 40, 201, 31), QStringLiteral("Update Now"));
    // The height has to hold the status line inside: label_2 starts at 60 and is 44 high, so it
    // ends at 104, within these 111 pixels.
    row("groupBox_5", "QGroupBox", "tab_4", QRect(20, 100, 571, 111), QStringLiteral("Updating"));
    // The status line holds two lines of the panel's width: the reasons are long.
    row("label_2", "QLabel", "groupBox_5", QRect(30, 60, 511, 44), QStringLiteral("Status"));
    row("progressBar_2", "QProgressBar", "groupBox_5", QRect(30, 30, 511, 23), QString());
    // Settings
    row("tab_5", "QWidget", "tabWidget", QRect(), QString());
    row("rtp_check", "QCheckBox", "tab_5", QRect(40, 40, 121, 17), QStringLiteral("Real Time Protection"));
    row("usb_check", "QCheckBox", "tab_5", QRect(40, 80, 101, 17), QStringLiteral("USB Protection"));
    row("mail_check", "QCheckBox", "tab_5", QRect(40, 120, 101, 17), QStringLiteral("Mail Protection"));
    row("murl_check", "QCheckBox", "tab_5", QRect(230, 40, 151, 17), QStringLiteral("Malicious URL Protection"));
    row("rw_check", "QCheckBox", "tab_5", QRect(230, 80, 141, 17), QStringLiteral("RansomWare Protection"));
    row("bk_usb", "QCheckBox", "tab_5", QRect(230, 120, 151, 17), QStringLiteral("Block USB"));
    row("pushButton_10", "QPushButton", "tab_5", QRect(440, 170, 131, 23), QStringLiteral("Save Settings"));
    // Exclude
    row("tab_6", "QWidget", "tabWidget", QRect(), QString());
    row("pushButton_7", "QPushButton", "tab_6", QRect(70, 180, 91, 23), QStringLiteral("Browse Folder"));
    row("pushButton_8", "QPushButton", "tab_6", QRect(390, 180, 91, 23), QStringLiteral("Browse Files"));
    row("listWidget", "QListWidget", "tab_6", QRect(10, 20, 261, 151), QString());
    row("listWidget_2", "QListWidget", "tab_6", QRect(330, 20, 256, 151), QString());
    row("pushButton_9", "QPushButton", "tab_6", QRect(180, 180, 75, 23), QStringLiteral("Remove"));
    row("pushButton_11", "QPushButton", "tab_6", QRect(500, 180, 75, 23), QStringLiteral("Remove"));
    // The window's frame
    row("menuBar", "QMenuBar", "MainWindow", QRect(), QString());
    row("mainToolBar", "QToolBar", "MainWindow", QRect(), QString());
    row("statusBar", "QStatusBar", "MainWindow", QRect(), QString());
}

void TestMainWindow::widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    // Asking for the full list and exactly one hit catches a duplicated object name as well as a
    // missing one. The widget() helper would silently return just one of two namesakes.
    const QList<QWidget *> found = m_window->findChildren<QWidget *>(name);
    QCOMPARE(found.size(), 1);
    QWidget *w = found.first();
    // className() gives the exact class of the object, so a subclass put in place of the plain Qt
    // widget fails here, although a qobject_cast would accept it.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    if (parent == QLatin1String("tabWidget")) {
        // A page sits in the tab control's own stack.
        QVERIFY(widget<QTabWidget>(QStringLiteral("tabWidget"))->indexOf(w) >= 0);
    } else {
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parent);
    }
    // Positions are relative to the parent. pushButton_2 at (20, 130) is measured from the corner
    // of groupBox, not of the window, so moving a group box changes one row and not those of its
    // children.
    if (!geometry.isNull())
        QCOMPARE(w->geometry(), geometry);
    if (text != kAny)
        QCOMPARE(widgetText(w), text);
}

void TestMainWindow::looks()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Brevald Antivirus"));
    QCOMPARE(m_window->styleSheet(), QStringLiteral("background-color:rgb(36, 139, 56)"));
    // main.png is 512 pixels square, as images_data() states, so asking the icon for that size
    // returns the picture unscaled and it can be compared pixel by pixel.
    QCOMPARE(normalised(m_window->windowIcon().pixmap(512, 512).toImage()),
             normalised(QImage(QStringLiteral(":/icon/main.png"))));

    // The search is recursive and covers the push buttons of every tab, so a button added to the
    // form must carry the shared look and the hand cursor too. The check for an empty list keeps
    // the loop from passing without having compared anything.
    const QList<QPushButton *> buttons = m_window->findChildren<QPushButton *>();
    QVERIFY(!buttons.isEmpty());
    for (QPushButton *button : buttons) {
        QCOMPARE(button->styleSheet(), kButtonLook);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    }

    auto *title = widget<QLabel>(QStringLiteral("label"));
    QCOMPARE(title->styleSheet(), QStringLiteral("color: rgb(255, 255, 255);"));
    QVERIFY(!title->autoFillBackground());

    auto *table = widget<QTableWidget>(QStringLiteral("tableWidget"));
    // The history lists findings and is not to be typed into; selecting works on whole rows, as
    // checked below.
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!table->tabKeyNavigation());
    QVERIFY(!table->showDropIndicator());
    QVERIFY(!table->dragDropOverwriteMode());
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->gridStyle(), Qt::DashLine);
    // The count is checked before the loop, so a missing or extra column is reported as a wrong
    // number and not as a puzzling list of headers.
    QCOMPARE(table->columnCount(), 3);
    QStringList headers;
    for (int column = 0; column < table->columnCount(); ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(headers,
             (QStringList {QStringLiteral("Select"), QStringLiteral("Threat Name"), QStringLiteral("Threat Path")}));

    auto *progress = widget<QProgressBar>(QStringLiteral("progressBar"));
    QCOMPARE(progress->value(), 0);
    QCOMPARE(progress->orientation(), Qt::Horizontal);
    QVERIFY(!progress->invertedAppearance());
    auto *updateProgress = widget<QProgressBar>(QStringLiteral("progressBar_2"));
    QCOMPARE(updateProgress->value(), 0);
    QVERIFY(!updateProgress->isTextVisible());
    // styleSheet() returns only what was set on the widget itself. The styles of the window and
    // the tab control still apply to the bar but do not appear here.
    QCOMPARE(updateProgress->styleSheet(), QString());

    QVERIFY(widget<QMenuBar>(QStringLiteral("menuBar"))->actions().isEmpty());
    QVERIFY(widget<QToolBar>(QStringLiteral("mainToolBar"))->actions().isEmpty());
    QCOMPARE(m_window->toolBarArea(widget<QToolBar>(QStringLiteral("mainToolBar"))), Qt::TopToolBarArea);
    // QMainWindow::menuBar() creates a bar when there is none, so a non-null result would prove
    // nothing. Comparing it with the child found by name proves that the form's own bar is
    // installed. The same holds for statusBar() in the next check.
    QCOMPARE(m_window->menuBar(), widget<QMenuBar>(QStringLiteral("menuBar")));
    QCOMPARE(m_window->statusBar(), widget<QStatusBar>(QStringLiteral("statusBar")));
    QCOMPARE(m_window->centralWidget(), widget(QStringLiteral("centralWidget")));
}

void TestMainWindow::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize"); // 0: the default size, not set by the form
    QTest::addColumn<bool>("bold");
    QTest::newRow("title") << QStringLiteral("label") << QStringLiteral("Segoe UI") << 16 << false;
    QTest::newRow("version") << QStringLiteral("label_5") << QStringLiteral("Segoe UI") << 0 << false;
    // The three captions share one style, so one loop makes their rows.
    for (const char *caption : {"label_16", "label_19", "label_20"})
        QTest::newRow(caption) << QString::fromLatin1(caption) << QStringLiteral("Segoe UI Semibold") << 9 << true;
}

void TestMainWindow::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    const QFont font = widget(name)->font();
    QCOMPARE(font.family(), family);
    // pointSize() would report the platform's default here, which differs between machines. The
    // resolve mask tells whether a size was set at all, so the row asserts that the form leaves it
    // alone.
    if (pointSize == 0)
        QVERIFY(!(font.resolve() & QFont::SizeResolved));
    else
        QCOMPARE(font.pointSize(), pointSize);
    QCOMPARE(font.bold(), bold);
    // bold() is true for weights above medium, so demi-bold at 63 would pass it as well. On this
    // Qt scale 75 is QFont::Bold itself.
    if (bold)
        QCOMPARE(font.weight(), 75);
}

// Sizes are one number because the pictures are square. An empty picture column limits the row to
// the image file; the icons on tabs and window are compared in tabs(), looks() and trayMenu().
void TestMainWindow::images_data()
{
    QTest::addColumn<QString>("resource");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("picture"); // the Home tab label that shows it, if any
    QTest::newRow("main") << QStringLiteral(":/icon/main.png") << 512 << QString();
    QTest::newRow("home") << QStringLiteral(":/icon/home.png") << 128 << QString();
    QTest::newRow("search") << QStringLiteral(":/icon/search.png") << 512 << QString();
    QTest::newRow("history") << QStringLiteral(":/icon/history.png") << 128 << QString();
    QTest::newRow("update") << QStringLiteral(":/icon/update.png") << 512 << QString();
    QTest::newRow("settings") << QStringLiteral(":/icon/settings.png") << 512 << QString();
    QTest::newRow("exclude") << QStringLiteral(":/icon/exclude.png") << 384 << QString();
    QTest::newRow("pc") << QStringLiteral(":/icon/pc.png") << 256 << QStringLiteral("label_3");
    QTest::newRow("web") << QStringLiteral(":/icon/web.png") << 256 << QStringLiteral("label_4");
    QTest::newRow("usb") << QStringLiteral(":/icon/usb.png") << 384 << QStringLiteral("label_18");
}

void TestMainWindow::images()
{
    QFETCH(QString, resource);
    QFETCH(int, size);
    QFETCH(QString, picture);
    const QImage image(resource);
    QVERIFY2(!image.isNull(), qPrintable(resource));
    QCOMPARE(image.size(), QSize(size, size));
    // A drawing on a transparent ground, not an empty or a filled canvas.
    QVERIFY(image.hasAlphaChannel());
    // Counts pixels that are at least partly opaque, so soft edges count as drawn. Both limits are
    // exclusive: at size 128 there are 16384 pixels, and the count must lie above 1638 and below
    // 14745. At 512 the largest product, 262144 * 9, still fits easily in an int.
    int drawn = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x)
            drawn += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    QVERIFY2(drawn > size * size / 10 && drawn < size * size * 9 / 10, qPrintable(QString::number(drawn)));
    if (!picture.isEmpty()) {
        auto *label = widget<QLabel>(picture);
        // The label is only 61 by 51 pixels while its picture is 256 or 384 wide, so without
        // scaled contents just a part of it would show.
        QVERIFY(label->hasScaledContents());
        // The label keeps the pixmap in its original size and scales only when painting, so it can
        // be compared with the resource directly.
        QCOMPARE(normalised(label->pixmap(Qt::ReturnByValue).toImage()), normalised(image));
    }
}

// The page order matters beyond this test: others address tabs by index, with 0 Home, 1 Scan, 2
// History, 3 Update, 4 Settings and 5 Exclude. Inserting or moving a page means changing those
// numbers too.
void TestMainWindow::tabs()
{
    auto *tabs = widget<QTabWidget>(QStringLiteral("tabWidget"));
    const struct
    {
        const char *page;
        const char *title;
        const char *icon;
    } expected[] = {
        {"tab", "Home", ":/icon/home.png"},           {"tab_2", "Scan", ":/icon/search.png"},
        {"tab_3", "History", ":/icon/history.png"},   {"tab_4", "Update", ":/icon/update.png"},
        {"tab_5", "Settings", ":/icon/settings.png"}, {"tab_6", "Exclude", ":/icon/exclude.png"},
    };
    // Must come before the loop, which runs to tabs->count() and would read past the end of the
    // array if there were more tabs than entries.
    QCOMPARE(tabs->count(), int(std::size(expected)));
    for (int i = 0; i < tabs->count(); ++i) {
        QCOMPARE(tabs->widget(i)->objectName(), QString::fromLatin1(expected[i].page));
        QCOMPARE(tabs->tabText(i), QString::fromLatin1(expected[i].title));
        // The icon is asked for its source's own size, so no scaling blurs the comparison,
        // although the tab bar shows it at 24 by 16.
        const QImage source(QString::fromLatin1(expected[i].icon));
        QCOMPARE(normalised(tabs->tabIcon(i).pixmap(source.size()).toImage()), normalised(source));
    }
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->styleSheet(),
             QStringLiteral("background-color: rgb(255, 255, 255);\nQTabBar::tab {height: 25px; width: 87px;}"));
    QCOMPARE(tabs->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(tabs->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(tabs->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(tabs->sizePolicy().verticalStretch(), 0);
    QVERIFY(!tabs->autoFillBackground());
    QCOMPARE(tabs->tabPosition(), QTabWidget::North);
    QCOMPARE(tabs->tabShape(), QTabWidget::Rounded);
    QCOMPARE(tabs->iconSize(), QSize(24, 16));
    QCOMPARE(tabs->elideMode(), Qt::ElideNone);
    QVERIFY(!tabs->documentMode());
    QVERIFY(!tabs->tabsClosable());
    QVERIFY(!tabs->isMovable());
    QVERIFY(!tabs->tabBarAutoHide());
}

// The size is fixed by making the minimum and the maximum equal. The first half reads these
// settings, the second tries to break them on a shown window.
void TestMainWindow::windowIsFixedWithoutMaximise()
{
    QCOMPARE(m_window->size(), QSize(653, 380));
    QCOMPARE(m_window->minimumSize(), QSize(653, 380));
    QCOMPARE(m_window->maximumSize(), QSize(653, 380));
    const Qt::WindowFlags flags = m_window->windowFlags();
    // The mask cuts the window type out of the flags, leaving the button hints aside. Comparing
    // the whole value would tie the test to hints that it does not care about.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Both ways of growing are tried: a direct resize, which Qt clamps to the limits, and
    // maximising, which goes through the window system. The latter may take effect later, so the
    // size is compared with retries.
    m_window->resize(900, 600);
    m_window->showMaximized();
    QTRY_COMPARE(m_window->size(), QSize(653, 380));
}

void TestMainWindow::startState()
{
    // Nothing in the constructor shows the window: the entry decides.
    QVERIFY(!m_window->isVisible());
    // Before the window is shown, isVisible() is false for every child and says nothing.
    // isHidden() tells whether the widget itself is hidden, so it separates the two progress
    // panels from groupBox, which merely waits for its window.
    QVERIFY(widget(QStringLiteral("groupBox_2"))->isHidden());
    QVERIFY(widget(QStringLiteral("groupBox_5"))->isHidden());
    QVERIFY(!widget(QStringLiteral("groupBox"))->isHidden());
    for (const char *radio : {"quick_scan_radio", "full_scan_radio", "custom_scan_radio"})
        QVERIFY(widget<QRadioButton>(QString::fromLatin1(radio)));
    QVERIFY(!widget<QRadioButton>(QStringLiteral("full_scan_radio"))->isChecked());
    QVERIFY(!widget<QRadioButton>(QStringLiteral("custom_scan_radio"))->isChecked());

    // Showing the window must not bring the panels out or change the tab, so the state is checked
    // again afterwards.
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QCOMPARE(widget<QTabWidget>(QStringLiteral("tabWidget"))->currentIndex(), 0);
    QVERIFY(!widget(QStringLiteral("groupBox_2"))->isVisible());
    QVERIFY(!widget(QStringLiteral("groupBox_5"))->isVisible());
}

// These texts hold while the window can use its signature database; otherwise the label reads
// "Unavailable" whatever the file says, as protectionState() shows. The value is taken as text,
// and when it cannot be found the label ends after the colon.
void TestMainWindow::versionLabel_data()
{
    QTest::addColumn<QByteArray>("versionFile"); // empty: no file
    QTest::addColumn<QString>("text");
    QTest::newRow("number") << QByteArray("[T1]\nVersion=7\n") << QStringLiteral("Database Version : 7");
    QTest::newRow("text") << QByteArray("[T1]\nVersion=2024.05 beta\n")
                          << QStringLiteral("Database Version : 2024.05 beta");
    QTest::newRow("no file") << QByteArray() << QStringLiteral("Database Version : ");
    QTest::newRow("other group only") << QByteArray("[T2]\nVersion=9\n") << QStringLiteral("Database Version : ");
    // The length is given because the data begins with a zero byte. Without it the array would end
    // there and be empty, which this table reads as "no file". The ten bytes are the zero, 0xff,
    // the space and the seven letters.
    QTest::newRow("not INI") << QByteArray("\x00\xff garbage", 10) << QStringLiteral("Database Version : ");
}

void TestMainWindow::versionLabel()
{
    QFETCH(QByteArray, versionFile);
    QFETCH(QString, text);
    // The label is filled while the window is constructed, so the window from init() goes away,
    // the file is put in place and a new window reads it.
    m_window.reset();
    const QString file = m_sandbox->appDir() + QStringLiteral("/version.ini");
    QFile::remove(file);
    // writeFile() takes a path relative to the sandbox root, hence the conversion of the absolute
    // one.
    if (!versionFile.isEmpty())
        m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(file), versionFile);
    m_window = std::make_unique<MainWindow>();
    QCOMPARE(widget<QLabel>(QStringLiteral("label_5"))->text(), text);
}

// Only a database that opens with the configured password and holds at least one signature counts
// as usable. An empty one opens but can find nothing, so it is treated like a missing one.
void TestMainWindow::protectionState_data()
{
    QTest::addColumn<QString>("database"); // what stands at config/signature.db
    QTest::addColumn<bool>("usable");
    QTest::newRow("one signature") << QStringLiteral("one") << true;
    QTest::newRow("missing") << QStringLiteral("missing") << false;
    QTest::newRow("no signature") << QStringLiteral("empty") << false;
    QTest::newRow("another password") << QStringLiteral("other password") << false;
    QTest::newRow("damaged") << QStringLiteral("damaged") << false;
}

void TestMainWindow::protectionState()
{
    QFETCH(QString, database);
    QFETCH(bool, usable);
    // Has to be read while the first window still exists. The fixture is then locked with the
    // password that the next window will use, or with a deliberately different one.
    const QString password = m_window->config().databasePassword;
    m_window.reset();
    const QString file = m_sandbox->appDir() + QStringLiteral("/config/signature.db");
    // Whatever stood there is removed for every row. "missing" matches none of the branches below,
    // so for that row the removal is the whole preparation.
    QFile::remove(file);
    const FixtureDb::Rows one {{QStringLiteral("Test.Threat"), QString(32, QLatin1Char('a'))}};
    if (database == QLatin1String("one"))
        QVERIFY(FixtureDb::create(file, password, one));
    else if (database == QLatin1String("empty"))
        QVERIFY(FixtureDb::create(file, password, {}));
    else if (database == QLatin1String("other password"))
        QVERIFY(FixtureDb::create(file, password + QStringLiteral("-not"), one));
    else if (database == QLatin1String("damaged"))
        m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(file), QByteArray(4096, '\x5a'));
    // Written for every row, so that "Unavailable" in the label can only come from the state of
    // the database and not from a missing version.
    m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(m_sandbox->appDir() + QStringLiteral("/version.ini")),
                         "[T1]\nVersion=7\n");
    m_window = std::make_unique<MainWindow>();

    for (const char *name : {"label_16", "label_19", "label_20"}) {
        auto *caption = widget<QLabel>(QString::fromLatin1(name));
        QCOMPARE(caption->text(), usable ? QStringLiteral("Protected") : QStringLiteral("At Risk"));
        // A warning reads in red, drawn from the label's own palette.
        caption->ensurePolished();
        const QColor colour = caption->palette().color(caption->foregroundRole());
        // The comparison works in both directions: pure red (255, 0, 0) must appear when the
        // database is unusable and must not appear otherwise. White has a high red part as well,
        // but fails on green and blue.
        QCOMPARE(colour.red() > 150 && colour.green() < 80 && colour.blue() < 80, !usable);
    }
    QCOMPARE(widget<QLabel>(QStringLiteral("label_5"))->text(),
             usable ? QStringLiteral("Database Version : 7") : QStringLiteral("Database Version : Unavailable"));

    // Scans started in that state: the first one says that nothing can be found, later ones
    // do not repeat it.
    m_sandbox->writeFile(QStringLiteral("tree/a.txt"), "harmless");
    const HandOff::Request scan {HandOff::Action::ScanFolder, m_sandbox->root() + QStringLiteral("/tree")};
    Dialogs::setRecording(true);
    // The result is dropped on purpose, so that the list taken after the scans holds only what
    // they said.
    Dialogs::takeMessages();
    QVERIFY(MainWindowTestAccess::handOff(*m_window, scan));
    // The same request runs twice, since one message after two scans is what proves that the
    // warning is not repeated.
    QVERIFY(MainWindowTestAccess::handOff(*m_window, scan));
    const QStringList told = Dialogs::takeMessages();
    // Switched back before the comparisons, because a failing one leaves the function at once.
    Dialogs::setRecording(false);
    QCOMPARE(told.size(), usable ? 0 : 1);
    if (!usable)
        QVERIFY2(told.first().contains(QStringLiteral("cannot find any threat")), qPrintable(told.first()));
}

void TestMainWindow::trayMenu()
{
    QSystemTrayIcon *icon = MainWindowTestAccess::trayIcon(*m_window);
    QMenu *menu = MainWindowTestAccess::trayMenu(*m_window);
    QVERIFY(icon && menu);
    QVERIFY(icon->isVisible());
    // As a child of the window, the icon is deleted with it, so each test's window takes its own
    // icon away.
    QCOMPARE(icon->parent(), m_window.get());
    QCOMPARE(icon->toolTip(), QStringLiteral("Brevald Antivirus"));
    QCOMPARE(icon->contextMenu(), menu);
    QCOMPARE(normalised(icon->icon().pixmap(512, 512).toImage()),
             normalised(QImage(QStringLiteral(":/icon/main.png"))));

    // Separators are written as "-", so a single comparison covers the texts, their order and the
    // gaps between them: six entries and five separators. The ampersands belong to the texts, and
    // trayEntryShowsItsTab() finds its entry by them.
    QStringList entries;
    const QList<QAction *> actions = menu->actions();
    for (QAction *action : actions) {
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        if (!action->isSeparator())
            QCOMPARE(action->parent(), m_window.get());
    }
    QCOMPARE(
        entries,
        (QStringList {QStringLiteral("&Home"), QStringLiteral("-"), QStringLiteral("&Scan"), QStringLiteral("-"),
                      QStringLiteral("&History"), QStringLiteral("-"), QStringLiteral("&Update"), QStringLiteral("-"),
                      QStringLiteral("&Settings"), QStringLiteral("-"), QStringLiteral("&Exit")}));
}

void TestMainWindow::trayEntryShowsItsTab_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("minimised"); // otherwise hidden
    QTest::newRow("home, hidden") << QStringLiteral("&Home") << 0 << false;
    QTest::newRow("scan, hidden") << QStringLiteral("&Scan") << 1 << false;
    QTest::newRow("history, hidden") << QStringLiteral("&History") << 2 << false;
    QTest::newRow("update, hidden") << QStringLiteral("&Update") << 3 << false;
    QTest::newRow("settings, hidden") << QStringLiteral("&Settings") << 4 << false;
    QTest::newRow("settings, minimised") << QStringLiteral("&Settings") << 4 << true;
    QTest::newRow("home, minimised") << QStringLiteral("&Home") << 0 << true;
}

void TestMainWindow::trayEntryShowsItsTab()
{
    QFETCH(QString, entry);
    QFETCH(int, tab);
    QFETCH(bool, minimised);
    auto *tabs = widget<QTabWidget>(QStringLiteral("tabWidget"));
    // Starts on Exclude, which has no tray entry, so each row must really change the tab. Without
    // this the Home rows would pass even if the entry did nothing.
    tabs->setCurrentIndex(5);
    // The rows that are not minimised need no preparation, since init() builds the window without
    // showing it.
    if (minimised) {
        m_window->showMinimized();
        QTRY_VERIFY(m_window->isMinimized());
    }

    QAction *action = nullptr;
    const QList<QAction *> actions = MainWindowTestAccess::trayMenu(*m_window)->actions();
    for (QAction *candidate : actions) {
        if (candidate->text() == entry)
            action = candidate;
    }
    QVERIFY(action);
    action->trigger();

    QCOMPARE(tabs->currentIndex(), tab);
    QVERIFY(m_window->isVisible());
    // The tab and the visibility change within the trigger, but the window system may report the
    // restored state later, hence the retry.
    QTRY_VERIFY(!m_window->isMinimized());
}

// Tab 5 is where each row starts, so an expected 5 means that the request left the tab alone. The
// rows with a pending stop expect the window to stay hidden and the stop to remain set.
void TestMainWindow::judgementAndScanRequests_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("path"); // relative to the sandbox
    QTest::addColumn<bool>("stopPending");
    QTest::addColumn<bool>("cancelDuring"); // "Cancel" clicked while the request runs
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("stopAfter");
    QTest::newRow("-s: shown, tab kept") << QStringLiteral("-s") << QStringLiteral("missing.txt") << false << false
                                         << true << 5 << false;
    QTest::newRow("-d: shown on the Scan tab")
        << QStringLiteral("-d") << QStringLiteral("tree") << false << false << true << 1 << false;
    // A cancelled walk brings the History tab to the front.
    QTest::newRow("-d cancelled: no stop left")
        << QStringLiteral("-d") << QStringLiteral("tree") << false << true << true << 2 << false;
    QTest::newRow("-s while a stop is pending: nothing")
        << QStringLiteral("-s") << QStringLiteral("missing.txt") << true << false << false << 5 << true;
    QTest::newRow("-d while a stop is pending: nothing")
        << QStringLiteral("-d") << QStringLiteral("tree") << true << false << false << 5 << true;
}

void TestMainWindow::judgementAndScanRequests()
{
    QFETCH(QString, flag);
    QFETCH(QString, path);
    QFETCH(bool, stopPending);
    QFETCH(bool, cancelDuring);
    QFETCH(bool, shown);
    QFETCH(int, tab);
    QFETCH(bool, stopAfter);

    for (const char *name : {"tree/a.txt", "tree/b.exe", "tree/sub/c.dll", "tree/sub/d.bat"})
        m_sandbox->writeFile(QString::fromLatin1(name), "harmless");
    const HandOff::Request request = HandOff::decide(flag, m_sandbox->root() + QLatin1Char('/') + path);
    widget<QTabWidget>(QStringLiteral("tabWidget"))->setCurrentIndex(5);
    // stopRequest() is used as a reference into the window: the test sets the flag here and reads
    // the same flag at the end.
    MainWindowTestAccess::stopRequest(*m_window) = stopPending;
    // "Cancel" once the scan shows its panel.
    QTimer cancel;
    // A timer with interval 0 fires on each pass of the event loop. It does nothing while the scan
    // panel is hidden, then stops itself and clicks "Cancel" once. This relies on events being
    // processed while handOff() runs.
    connect(&cancel, &QTimer::timeout, this, [this, &cancel] {
        if (widget(QStringLiteral("groupBox_2"))->isHidden())
            return;
        cancel.stop();
        widget<QPushButton>(QStringLiteral("pushButton_6"))->click();
    });
    if (cancelDuring)
        cancel.start(0);

    // True is expected in every row, including those where a pending stop keeps the request from
    // doing anything visible.
    QVERIFY(MainWindowTestAccess::handOff(*m_window, request));
    // In the cancelled row this proves that the click took place, since the timer would still be
    // running if the panel had never come up. In the others it was never started.
    QVERIFY(!cancel.isActive());

    QCOMPARE(m_window->isVisible(), shown);
    QCOMPARE(widget<QTabWidget>(QStringLiteral("tabWidget"))->currentIndex(), tab);
    // However the request ended, the Scan tab must be back at its options, ready for the next
    // scan.
    QVERIFY(!widget(QStringLiteral("groupBox"))->isHidden());
    QVERIFY(widget(QStringLiteral("groupBox_2"))->isHidden());
    // After a cancelled walk the flag must be clear again, or it would block the next request as
    // the rows with a pending stop show.
    QCOMPARE(MainWindowTestAccess::stopRequest(*m_window), stopAfter);
}

void TestMainWindow::firstLaunchRequest_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("toldRunning"); // the person is told the program runs unseen
    QTest::newRow("-d, notification area: behind the icon") << QStringLiteral("-d") << true << false << false;
    QTest::newRow("-d, no notification area: shown") << QStringLiteral("-d") << false << true << false;
    QTest::newRow("-s, notification area: behind the icon") << QStringLiteral("-s") << true << false << false;
    QTest::newRow("-s, no notification area: shown") << QStringLiteral("-s") << false << true << false;
    QTest::newRow("-h, notification area: the icon shows it") << QStringLiteral("-h") << true << false << false;
    QTest::newRow("-h, no notification area: hidden, and told") << QStringLiteral("-h") << false << false << true;
}

// The launch that became the running instance carries out its own request.
void TestMainWindow::firstLaunchRequest()
{
    QFETCH(QString, flag);
    QFETCH(bool, tray);
    QFETCH(bool, visible);
    QFETCH(bool, toldRunning);
    const QString threat = m_sandbox->writeFile(QStringLiteral("tree/a.exe"), TestFiles::antiMalwareTestFile());
    Notifications::setTrayAvailable(tray);
    Notifications::setRecording(true);
    Notifications::take();
    // "-d" gets the folder around the file, the other flags the file itself. The request is not
    // finished when this call returns, so the test waits for it before looking at any result.
    m_window->carryOutOwnRequest(
        HandOff::decide(flag, flag == QLatin1String("-d") ? QFileInfo(threat).absolutePath() : threat));
    QVERIFY(MainWindowTestAccess::waitForHandOffs(*m_window));
    const QStringList told = Notifications::take();
    // Recording and the pretended notification area are shared by all rows, so both are reset
    // before the first comparison can end the function.
    Notifications::setRecording(false);
    Notifications::clearTrayAvailable();
    QCOMPARE(m_window->isVisible(), visible);
    // The folder holds a single threat, so scanning the folder or judging the file adds one row to
    // the history. "-h" only concerns the window and leaves the table empty.
    QCOMPARE(widget<QTableWidget>(QStringLiteral("tableWidget"))->rowCount(), flag == QLatin1String("-h") ? 0 : 1);
    QCOMPARE(told.filter(QStringLiteral("runs in the background")).size(), toldRunning ? 1 : 0);
}

void TestMainWindow::exitEndsTheEventLoop()
{
    QAction *quit = MainWindowTestAccess::trayMenu(*m_window)->actions().constLast();
    QCOMPARE(quit->text(), QStringLiteral("&Exit"));
    // Also with the window hidden, as it is in the tray.
    QVERIFY(!m_window->isVisible());
    // Queued and not called directly, because a request to quit has no effect before exec() has
    // started the loop.
    QTimer::singleShot(0, quit, &QAction::trigger);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If "Exit" fails to end the loop, this does so after ten seconds with 99, so the test fails
    // on the exit code and does not hang.
    QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
}

void TestMainWindow::closing_data()
{
    QTest::addColumn<bool>("tray");
    QTest::newRow("notification area: hidden, still running") << true;
    QTest::newRow("no notification area: the program ends") << false;
}

void TestMainWindow::closing()
{
    QFETCH(bool, tray);
    Notifications::setTrayAvailable(tray);
    // As the program sets it: the window is not what keeps it running.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Any tab but Home, so that the last check sees "&Home" change it.
    widget<QTabWidget>(QStringLiteral("tabWidget"))->setCurrentIndex(3);
    // Becomes null if closing deletes the window, which m_window, as a plain owner, would not
    // notice.
    QPointer<MainWindow> alive(m_window.get());

    // Closed from inside the event loop, as a person closes it; the loop ends with 0 only
    // when the program ends, and is ended from outside otherwise.
    constexpr int kStillRunning = 42;
    bool closed = false;
    QTimer::singleShot(0, m_window.get(), [&] { closed = m_window->close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(kStillRunning); });
    // With a notification area the timeout is the expected end: half a second without the program
    // quitting gives 42. Without one the loop should end by itself with 0, and the ten seconds are
    // only a limit against hanging.
    watchdog.start(tray ? 500 : 10000);
    const int ended = QCoreApplication::exec();
    // Both settings are global and would reach later tests, so they are restored before the first
    // check can return. True is Qt's default for the second.
    Notifications::clearTrayAvailable();
    QGuiApplication::setQuitOnLastWindowClosed(true);
    QVERIFY(closed);
    QVERIFY(!m_window->isVisible());
    QVERIFY(alive);
    QCOMPARE(ended, tray ? kStillRunning : 0);
    if (!tray)
        return;

    // "&Home" brings it back on the Home tab.
    MainWindowTestAccess::trayMenu(*m_window)->actions().constFirst()->trigger();
    QVERIFY(m_window->isVisible());
    QCOMPARE(widget<QTabWidget>(QStringLiteral("tabWidget"))->currentIndex(), 0);
}

// Generates main() with the application object that widgets need and runs the slots above. The
// class is defined in a source file, so its moc output has to be included after it.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
