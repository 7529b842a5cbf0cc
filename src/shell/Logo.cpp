#include "shell/Logo.h"

#include <QLabel>
#include <QPixmap>

static void initResources() {
    // The resources live in a static library: register them explicitly.
    static const bool done = [] {
        Q_INIT_RESOURCE(tarvex);
        return true;
    }();
    (void)done;
}

void showLogo(QLabel* label) {
    initResources();
    QPixmap p(QStringLiteral(":/tarvex/logo.png"));
    if (!p.isNull()) label->setPixmap(p);
}
