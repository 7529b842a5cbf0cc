#include "core/download/modGlobals.h"

#include <QFileInfo>
#include <QLocale>

#include <cmath>

#include "core/base/Files.h"

namespace {
// Halves go to the even neighbour (2.5 -> 2, 3.5 -> 4), as the size and rate figures round.
double roundHalfEven(double v) { return std::nearbyint(v); }
}  // namespace

QString FormatNumber(double value, const QString& pattern) {
    if (!std::isfinite(value)) return QString();
    QString p = pattern;
    const bool percent = p.endsWith(QLatin1Char('%'));
    if (percent) {
        p.chop(1);
        value *= 100.0;
    }
    const int dot = p.indexOf(QLatin1Char('.'));
    const QString whole = dot < 0 ? p : p.left(dot);
    const int decimals = dot < 0 ? 0 : static_cast<int>(p.size() - dot - 1);
    const bool leadingDigit = whole.contains(QLatin1Char('0'));

    const double scale = std::pow(10.0, decimals);
    const double scaled = std::round(std::fabs(value) * scale);  // halves away from zero
    const double intPart = std::floor(scaled / scale);
    const double fracPart = scaled - intPart * scale;

    QString text;
    if (intPart != 0 || leadingDigit) text = QString::number(intPart, 'f', 0);
    if (decimals > 0)
        text += QLocale().decimalPoint() +
                QStringLiteral("%1").arg(static_cast<qint64>(fracPart), decimals, 10, QLatin1Char('0'));
    if (value < 0 && scaled != 0) text.prepend(QLatin1Char('-'));
    if (percent) text += QLatin1Char('%');
    return text;
}

QString FormatBytes(double v, const QString& pattern) {
    if (v < 0 || std::isnan(v)) return QString();
    if (v < 1024) return FormatNumber(v, QStringLiteral("###0")) + QStringLiteral(" bytes");
    if (v < 1048576)
        return FormatNumber(v / 1024, pattern.isEmpty() ? QStringLiteral("###0") : pattern) + QStringLiteral(" KB");
    if (v <= 1073741823)
        return FormatNumber(v / 1048576, pattern.isEmpty() ? QStringLiteral("###0.0") : pattern) +
               QStringLiteral(" MB");
    return FormatNumber(v / 1073741824, pattern.isEmpty() ? QStringLiteral("###0.0") : pattern) + QStringLiteral(" GB");
}

QString FormatDuration(float seconds) {
    const double x = seconds;
    if (!std::isfinite(x)) return QString();
    if (x >= 0 && x < 60) return FormatNumber(x, QStringLiteral("0")) + QStringLiteral(" sec");
    if (x >= 60 && x < 3600) {
        const double s = roundHalfEven(x);
        return FormatNumber(std::floor(s / 60), QStringLiteral("#0")) + QStringLiteral(" min ") +
               FormatNumber(std::fmod(s, 60), QStringLiteral("0")) + QStringLiteral(" sec");
    }
    // Hours, and negative durations: the remainder keeps the sign of the number.
    const double m = roundHalfEven(x / 60);
    return FormatNumber(std::trunc(m / 60), QStringLiteral("#0")) + QStringLiteral(" hr ") +
           FormatNumber(std::fmod(m, 60), QStringLiteral("0")) + QStringLiteral(" min");
}

QString FitCaption(int width, const QString& text, const std::function<int(const QString&)>& textWidth) {
    QString out = text;
    int tw = textWidth(out);
    int k = static_cast<int>(text.size() / 2) - 2;
    while (tw > width && k > 3) {
        out = text.left(k) + QStringLiteral("...") + text.right(k);
        tw = textWidth(out);
        --k;
    }
    return out;
}

double DiskFreeBytes(const QString& path) {
    // The folder may not exist yet: ask about the nearest one that does.
    QFileInfo fi(path);
    QString probe = fi.absoluteFilePath();
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
        const QString up = QFileInfo(probe).absolutePath();
        if (up == probe) break;
        probe = up;
    }
    if (!QFileInfo(probe).isDir()) probe = QFileInfo(probe).absolutePath();
    // The folder itself is asked, not the list of mounts: where no mount holds it (a chroot, a
    // container) the mount list would say nothing and every download would seem too big.
    return Files::freeBytes(probe);
}

QString SplitPath(const QString& path, bool fileName, bool slash) {
    const int i = path.lastIndexOf(slash ? QLatin1Char('/') : QLatin1Char('\\'));
    if (i < 0) return path;
    return fileName ? path.mid(i + 1) : path.left(i + 1);
}
