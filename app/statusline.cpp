/*
 * Measures a text against the label's present size, drops words from its end until the rest fits,
 * and cuts by character as a last resort.
 */
#include "statusline.h"

#include <QFontMetrics>
#include <QLabel>

namespace StatusLine {

namespace {

bool fits(const QLabel *label, const QRect &room, const QString &text)
{
    const QRect needed
        = QFontMetrics(label->font()).boundingRect(room, Qt::TextWordWrap | int(label->alignment()), text);
    // Too many lines make the rectangle too tall; a word that cannot be wrapped makes it too wide.
    return needed.width() <= room.width() && needed.height() <= room.height();
}

} // namespace

void show(QLabel *label, const QString &text)
{
    // Markup characters must show literally, as they are measured.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setToolTip(text);
    const int margin = label->margin();
    // contentsRect() does not take off the label's margin, so it is subtracted here.
    const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
    if (fits(label, room, text)) {
        label->setText(text);
        return;
    }
    const QString ellipsis = QStringLiteral("\u2026");
    QStringList words = text.split(QLatin1Char(' '));
    // "a b c" is tried as "a b…", then "a…".
    while (words.size() > 1) {
        words.removeLast();
        const QString shortened = words.join(QLatin1Char(' ')) + ellipsis;
        if (fits(label, room, shortened)) {
            label->setText(shortened);
            return;
        }
    }
    // One word wider than the line (a long host name): only that word can be cut.
    label->setText(QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, room.width()));
}

} // namespace StatusLine
