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

// Makes each run of blanks one blank, keeping line breaks: some fixed texts carry runs of blanks
// that placed their line breaks in a narrower layout, and would show as holes in ours. The texts
// stay as they are in the code; windows show them through this.
inline QString collapseBlanks(const QString& s) {
    QString out;
    out.reserve(s.size());
    for (const QChar c : s)
        if (c != QLatin1Char(' ') || !out.endsWith(QLatin1Char(' '))) out += c;
    return out;
}

// Any text that may show a web address goes out through this: the user name and password of
// every address in it ("scheme://user:password@host") are left out, up to the host's "@".
QString withoutUserInfo(const QString& text);
