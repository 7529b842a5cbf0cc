#include "core/base/Text.h"

#include <QRegularExpression>

QString withoutUserInfo(const QString& text) {
    // To the last "@" before the path, query, fragment or a blank, as a URL's authority ends.
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\\s]*@"));
    if (!text.contains(QLatin1Char('@'))) return text;
    QString shown = text;
    return shown.replace(userInfo, QStringLiteral("\\1"));
}
