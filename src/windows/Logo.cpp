#include "windows/Logo.h"

#include <QLabel>

#include "windows/Access.h"

static void initResources() {
    // The resources live in a static library: register them explicitly.
    static const bool done = [] {
        Q_INIT_RESOURCE(tarvex);
        return true;
    }();
    (void)done;
}

namespace {
constexpr QSize kLogoSize(220, 60);
}

QPixmap logoPixmap(qreal devicePixelRatio) {
    initResources();
    // Both pictures named, not left to QIcon's own search for "@2x", which looks only when the
    // whole application runs scaled: a window on a second, scaled screen needs it too.
    QIcon logo;
    logo.addFile(QStringLiteral(":/tarvex/logo.png"), kLogoSize);
    logo.addFile(QStringLiteral(":/tarvex/logo@2x.png"), kLogoSize * 2);
    return logo.pixmap(kLogoSize, devicePixelRatio);
}

void showLogo(QLabel* label) {
    Access::decorative(label);
    const QPixmap p = logoPixmap(label->devicePixelRatioF());
    if (!p.isNull()) label->setPixmap(p);
}

QIcon programIcon() {
    initResources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/tarvex/icon/tarvex-pc-%1.png").arg(size), QSize(size, size));
    return icon;
}
