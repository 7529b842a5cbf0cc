#pragma once

#include <QString>

// Removes leading and trailing space characters only (not tabs or line breaks), as the
// program's texts are trimmed.
inline QString trimSpaces(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == QLatin1Char(' ')) ++b;
    while (e > b && s[e - 1] == QLatin1Char(' ')) --e;
    return s.mid(b, e - b);
}
