#pragma once

#include <QString>

#include <functional>

// Texts for sizes, rates and times of the download window, path helpers and the free-space check.

// "0 bytes", "2 KB", "1.0 MB", "1.0 GB"; empty for a negative value. `pattern` applies from 1 KB up.
QString FormatBytes(double value, const QString& pattern = QString());
// "59 sec", "2 min 5 sec", "1 hr 30 min".
QString FormatDuration(float seconds);
// Shortens `text` to first-k + "..." + last-k characters until `textWidth` of it fits `width`.
QString FitCaption(int width, const QString& text, const std::function<int(const QString&)>& textWidth);
// Free bytes for the user on the volume that holds `path` (or its nearest existing folder), asked
// of that folder itself (Files::freeBytes); 0 when unknown, as for a drive that does not exist.
double DiskFreeBytes(const QString& path);
// The part after the last separator ("/" when `slash`, else "\") or the part up to and including it.
QString SplitPath(const QString& path, bool fileName, bool slash);

// Formats `value` with a number pattern such as "###0", "#0", "0", "###0.0", "###.0" or "##0%",
// rounding half away from zero and using the locale's decimal separator.
QString FormatNumber(double value, const QString& pattern);
