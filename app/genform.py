#!/usr/bin/env python3
"""Writes mainwindow.ui, the window's Designer form, from the layout tables below.

The form is committed; rerun this after changing a table:  python3 app/genform.py > app/mainwindow.ui

Style sheets are marked untranslatable, as Designer does, so uic sets them while building
the form; every visible text is translatable and is set by retranslateUi.
"""
from xml.sax.saxutils import escape

BUTTON_LOOK = "border-style: outset;\nbackground-color:rgb(36, 139, 56);\ncolor:white;"

def prop(name, inner):
    return f'<property name="{name}">{inner}</property>'

def string(s, notr=False):
    extra = ' notr="true"' if notr else ''
    return f'<string{extra}>{escape(s)}</string>'

def rect(x, y, w, h):
    return f'<rect><x>{x}</x><y>{y}</y><width>{w}</width><height>{h}</height></rect>'

def font(family, size=None, bold=False):
    s = f'<font><family>{family}</family>'
    if size:
        s += f'<pointsize>{size}</pointsize>'
    if bold:
        s += '<weight>75</weight><bold>true</bold>'
    return s + '</font>'

# The window makes "Segoe UI" the application's font (style sheets keep a font set on the
# form from reaching the widgets below it) and, where the family is missing, substitutes a
# narrow free font, sized so that every text fits the geometry below. The captions are 9
# points: at 10 the substitute's line is taller than their 16 pixels.
TITLE = font("Segoe UI", 16)
CAPTION = font("Segoe UI Semibold", 9, True)
PLAIN = font("Segoe UI")

def widget(cls, name, geom, props=(), children=()):
    out = [f'<widget class="{cls}" name="{name}">', prop("geometry", rect(*geom))]
    out += list(props)
    out += list(children)
    out.append('</widget>')
    return "\n".join(out)

def button(name, geom, text):
    return widget("QPushButton", name, geom, [
        prop("cursor", "<cursorShape>PointingHandCursor</cursorShape>"),
        prop("styleSheet", string(BUTTON_LOOK, notr=True)),
        prop("text", string(text)),
    ])

def label(name, geom, text="", extra=()):
    return widget("QLabel", name, geom, list(extra) + [prop("text", string(text))])

def picture(name, geom, resource):
    return widget("QLabel", name, geom, [
        prop("text", string("")),
        prop("pixmap", f'<pixmap resource="../resources/resources.qrc">{resource}</pixmap>'),
        prop("scaledContents", "<bool>true</bool>"),
    ])

def radio(name, geom, text):
    return widget("QRadioButton", name, geom, [prop("text", string(text))])

def check(name, geom, text):
    return widget("QCheckBox", name, geom, [prop("text", string(text))])

def icon(resource):
    return f'<iconset resource="../resources/resources.qrc"><normaloff>{resource}</normaloff>{resource}</iconset>'

def tab(name, title, res, children):
    return "\n".join([f'<widget class="QWidget" name="{name}">',
                      f'<attribute name="icon">{icon(res)}</attribute>',
                      f'<attribute name="title">{string(title)}</attribute>'] + children + ['</widget>'])

home = tab("tab", "Home", ":/icon/home.png", [
    # Two lines where the version is unavailable.
    label("label_5", (30, 170, 171, 31), "", [prop("font", PLAIN), prop("wordWrap", "<bool>true</bool>")]),
    button("pushButton", (440, 170, 131, 23), "Scan Now"),
    picture("label_3", (40, 40, 61, 51), ":/icon/pc.png"),
    picture("label_4", (260, 40, 61, 51), ":/icon/web.png"),
    picture("label_18", (490, 40, 61, 51), ":/icon/usb.png"),
    label("label_16", (40, 110, 61, 16), "Protected", [prop("font", CAPTION)]),
    label("label_19", (260, 110, 61, 16), "Protected", [prop("font", CAPTION)]),
    label("label_20", (490, 110, 61, 16), "Protected", [prop("font", CAPTION)]),
])

scan = tab("tab_2", "Scan", ":/icon/search.png", [
    widget("QGroupBox", "groupBox", (10, 20, 120, 171), [prop("title", string("Scan Options"))], [
        radio("quick_scan_radio", (20, 30, 82, 17), "Quick Scan"),
        radio("full_scan_radio", (20, 60, 82, 17), "Full Scan"),
        radio("custom_scan_radio", (20, 90, 91, 17), "Custom Scan"),
        button("pushButton_2", (20, 130, 75, 23), "Scan Now"),
    ]),
    widget("QGroupBox", "groupBox_2", (150, 20, 441, 171), [prop("title", string("Scanning"))], [
        widget("QProgressBar", "progressBar", (10, 20, 421, 16), [
            prop("value", "<number>0</number>"),
            prop("orientation", "<enum>Qt::Horizontal</enum>"),
            prop("invertedAppearance", "<bool>false</bool>"),
        ]),
        label("label_7", (10, 50, 61, 16), "File Name :"),
        label("label_8", (10, 80, 71, 16), "Time Elapsed :"),
        label("label_9", (10, 110, 71, 16), "Files Scanned :"),
        label("label_10", (10, 140, 81, 16), "Threats Found :"),
        label("file_name", (80, 50, 351, 31), ""),
        label("time_label", (90, 80, 121, 16), ""),
        label("files_count", (90, 110, 81, 16), ""),
        label("threat_count", (100, 140, 51, 16), "0"),
        button("pushButton_6", (340, 140, 75, 23), "Cancel"),
    ]),
])

history = tab("tab_3", "History", ":/icon/history.png", [
    button("pushButton_3", (410, 180, 75, 23), "Delete All"),
    button("pushButton_4", (510, 180, 75, 23), "Delete"),
    widget("QTableWidget", "tableWidget", (10, 20, 581, 151), [
        prop("editTriggers", "<set>QAbstractItemView::NoEditTriggers</set>"),
        prop("tabKeyNavigation", "<bool>false</bool>"),
        '<property name="showDropIndicator" stdset="0"><bool>false</bool></property>',
        prop("dragDropOverwriteMode", "<bool>false</bool>"),
        prop("selectionBehavior", "<enum>QAbstractItemView::SelectRows</enum>"),
        prop("gridStyle", "<enum>Qt::DashLine</enum>"),
    ]),
])

update = tab("tab_4", "Update", ":/icon/update.png", [
    button("updateButton", (210, 40, 201, 31), "Update Now"),
    widget("QGroupBox", "groupBox_5", (20, 100, 571, 111), [prop("title", string("Updating"))], [
        label("label_2", (30, 70, 221, 21), "Status"),
        widget("QProgressBar", "progressBar_2", (30, 30, 511, 23), [
            prop("styleSheet", string("", notr=True)),
            prop("value", "<number>0</number>"),
            prop("textVisible", "<bool>false</bool>"),
        ]),
    ]),
])

settings = tab("tab_5", "Settings", ":/icon/settings.png", [
    check("rtp_check", (40, 40, 121, 17), "Real Time Protection"),
    check("usb_check", (40, 80, 101, 17), "USB Protection"),
    check("mail_check", (40, 120, 101, 17), "Mail Protection"),
    check("murl_check", (230, 40, 151, 17), "Malicious URL Protection"),
    check("rw_check", (230, 80, 141, 17), "RansomWare Protection"),
    check("bk_usb", (230, 120, 151, 17), "Block USB"),
    button("pushButton_10", (440, 170, 131, 23), "Save Settings"),
])

exclude = tab("tab_6", "Exclude", ":/icon/exclude.png", [
    button("pushButton_7", (70, 180, 91, 23), "Browse Folder"),
    button("pushButton_8", (390, 180, 91, 23), "Browse Files"),
    widget("QListWidget", "listWidget", (10, 20, 261, 151)),
    widget("QListWidget", "listWidget_2", (330, 20, 256, 151)),
    button("pushButton_9", (180, 180, 75, 23), "Remove"),
    button("pushButton_11", (500, 180, 75, 23), "Remove"),
])

tabwidget = widget("QTabWidget", "tabWidget", (20, 60, 611, 241), [
    prop("sizePolicy", '<sizepolicy hsizetype="Expanding" vsizetype="Expanding"><horstretch>0</horstretch><verstretch>0</verstretch></sizepolicy>'),
    prop("autoFillBackground", "<bool>false</bool>"),
    prop("styleSheet", string("background-color: rgb(255, 255, 255);\nQTabBar::tab {height: 25px; width: 87px;}", notr=True)),
    prop("tabPosition", "<enum>QTabWidget::North</enum>"),
    prop("tabShape", "<enum>QTabWidget::Rounded</enum>"),
    prop("currentIndex", "<number>0</number>"),
    prop("iconSize", "<size><width>24</width><height>16</height></size>"),
    prop("elideMode", "<enum>Qt::ElideNone</enum>"),
    prop("documentMode", "<bool>false</bool>"),
    prop("tabsClosable", "<bool>false</bool>"),
    prop("movable", "<bool>false</bool>"),
    prop("tabBarAutoHide", "<bool>false</bool>"),
], [home, scan, history, update, settings, exclude])

central = "\n".join(['<widget class="QWidget" name="centralWidget">',
    widget("QLabel", "label", (30, 10, 191, 31), [
        prop("font", TITLE),
        prop("autoFillBackground", "<bool>false</bool>"),
        prop("styleSheet", string("color: rgb(255, 255, 255);", notr=True)),
        prop("text", string("Brevald Antivirus")),
    ]),
    tabwidget,
    '</widget>'])

form = f'''<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
<class>MainWindow</class>
<widget class="QMainWindow" name="MainWindow">
{prop("geometry", rect(0, 0, 653, 380))}
{prop("minimumSize", "<size><width>653</width><height>380</height></size>")}
{prop("maximumSize", "<size><width>653</width><height>380</height></size>")}
{prop("windowTitle", string("Brevald Antivirus"))}
{prop("windowIcon", icon(":/icon/main.png"))}
{prop("styleSheet", string("background-color:rgb(36, 139, 56)", notr=True))}
{central}
<widget class="QMenuBar" name="menuBar">{prop("geometry", rect(0, 0, 653, 21))}</widget>
<widget class="QToolBar" name="mainToolBar">
<attribute name="toolBarArea"><enum>TopToolBarArea</enum></attribute>
<attribute name="toolBarBreak"><bool>false</bool></attribute>
</widget>
<widget class="QStatusBar" name="statusBar"/>
</widget>
<layoutdefault spacing="6" margin="11"/>
<resources>
<include location="../resources/resources.qrc"/>
</resources>
<connections/>
</ui>
'''
print(form, end="")
