#pragma once

#include <QChar>

// Value of one hexadecimal digit, either case; -1 for anything else.
inline int hexDigit(char32_t u) {
    if (u >= '0' && u <= '9') return int(u - '0');
    if (u >= 'a' && u <= 'f') return int(u - 'a' + 10);
    if (u >= 'A' && u <= 'F') return int(u - 'A' + 10);
    return -1;
}
inline int hexDigit(QChar c) { return hexDigit(char32_t(c.unicode())); }
inline int hexDigit(char c) { return hexDigit(char32_t(static_cast<unsigned char>(c))); }
