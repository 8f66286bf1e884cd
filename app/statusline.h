#pragma once

#include <QString>

class QLabel;

namespace StatusLine {

// Shows text in a label of fixed size: wrapped at word boundaries, and where even that does
// not fit, shortened after the last whole word that does, with an ellipsis. The whole text
// is the label's tooltip, so a shortened reason can still be read in full.
void show(QLabel *label, const QString &text);

} // namespace StatusLine
