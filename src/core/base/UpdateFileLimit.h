#pragma once

#include <QtGlobal>

// The largest update file the program downloads or checks: one is a few hundred KB of HEX text.
inline constexpr qint64 kMaxUpdateFileBytes = 64ll << 20;
