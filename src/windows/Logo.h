#pragma once

#include <QIcon>
#include <QPixmap>

class QLabel;

// Puts the product logo into a label, drawn for the label's screen; a missing picture leaves the
// label empty. The logo only decorates: assistive technology does not meet it.
void showLogo(QLabel* label);
// The logo for a screen of the given device pixel ratio: from the 2x picture above 1, so it stays
// sharp when the desktop is scaled.
QPixmap logoPixmap(qreal devicePixelRatio);
// The program's icon in every size a desktop asks for (title bar, task bar, switcher).
QIcon programIcon();
