#pragma once

#include <QString>

// Text from outside (a server's answer, a reason phrase) made safe for a terminal: control
// characters, DEL and the C1 range are written as escapes, so no server can clear the screen,
// retitle the window or move the cursor. Line feeds and tabs stay when `keepLines` is set.
QString printable(const QString& text, bool keepLines = false);
