#pragma once

#include <QString>

// A scale serial number is exactly eight decimal digits (leading zeros allowed).
inline bool CheckSerial(const QString& s) {
    if (s.size() != 8) return false;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}
