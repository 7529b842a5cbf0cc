#include "shell/Logo.h"

#include <QLabel>
#include <QPixmap>

void showLogo(QLabel* label) {
    QPixmap p(QStringLiteral(":/tarvex/logo.png"));
    if (!p.isNull()) label->setPixmap(p);
}
