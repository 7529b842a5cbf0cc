/*
 * Interprets the HTTP reply headers a download depends on and decides whether a reply delivers the
 * bytes that were asked for. checkReply combines the parsed length and byte range into a Promise,
 * which holds either the start, body size and total, with -1 for a size not known, or a problem in
 * words. The date functions judge whether a Last-Modified value is precise enough to identify one
 * version of a file. The functions keep no state, and malformed input is reported through the
 * return value.
 */
#include "core/download/ReplyHeaders.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <limits>

#include "core/net/Http.h"
#include "core/net/Printable.h"

namespace ReplyHeaders {
namespace {
// Space and tab only; a CR or LF is not trimmed away.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

QByteArrayView trimmed(QByteArrayView v) {
    while (!v.isEmpty() && isBlank(v.front())) v = v.sliced(1);
    while (!v.isEmpty() && isBlank(v.back())) v.chop(1);
    return v;
}

// The problem is a fragment with "it" or "its" as its subject, for the caller to place in a
// sentence.
Promise refused(const QString& why) {
    Promise p;
    p.problem = why;
    return p;
}
}  // namespace

// A header that was sent twice may arrive joined by commas. "42, 42" is accepted as 42, while "42,
// 43" is Broken, since either number could be the wrong one.
Length contentLength(bool present, QByteArrayView value) {
    Length out;
    if (!present) return out;
    // Set before the loop so that each early return reports Broken; only a list read to its end
    // becomes Valid.
    out.state = Length::State::Broken;
    std::optional<qint64> seen;
    qsizetype at = 0;
    for (;;) {
        const qsizetype comma = value.indexOf(',', at);
        const QByteArrayView piece = trimmed(comma < 0 ? value.sliced(at) : value.sliced(at, comma - at));
        const std::optional<qint64> n = parseHttpLength(piece);
        if (!n || (seen && *seen != *n)) return out;
        seen = n;
        if (comma < 0) break;
        at = comma + 1;
    }
    out.state = Length::State::Valid;
    out.value = *seen;
    return out;
}

// For "bytes 500-999/2000" this gives first 500, last 999 and total 2000. A total of "*" is stored
// as -1, and the unit may be in any letter case.
std::optional<Range> parseContentRange(QByteArrayView text) {
    QByteArrayView v = trimmed(text);
    const QByteArrayView unit("bytes");
    // The size test comes first and keeps the later reads of the unit and the character after it
    // within the text.
    if (v.size() <= unit.size() || QByteArray(v.first(unit.size()).data(), unit.size()).toLower() != unit ||
        !isBlank(v[unit.size()]))
        return std::nullopt;
    v = trimmed(v.sliced(unit.size()));
    const qsizetype dash = v.indexOf('-');
    const qsizetype slash = v.indexOf('/');
    if (dash <= 0 || slash <= dash + 1) return std::nullopt;
    const auto first = parseHttpLength(v.first(dash));
    const auto last = parseHttpLength(v.sliced(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    Range r{*first, *last, -1};
    const QByteArrayView total = v.sliced(slash + 1);
    if (total != QByteArrayView("*")) {
        const auto t = parseHttpLength(total);
        // The last position is inclusive, so it must be below the total: "0-99/100" is valid,
        // "0-100/100" is not.
        if (!t || *last >= *t) return std::nullopt;
        r.total = *t;
    }
    return r;
}

// `from` is the offset the request asked for, 0 for the whole file. Any status but 206 is treated
// as carrying the whole file; error statuses are not singled out here.
Promise checkReply(int status, qint64 from, bool hasLength, QByteArrayView length, bool hasRange,
                   QByteArrayView range) {
    const Length len = contentLength(hasLength, length);
    if (len.state == Length::State::Broken)
        return refused(length.contains(',') ? QStringLiteral("it gives two different lengths")
                                            : QStringLiteral("its length is not a number of bytes"));
    const qint64 bodyLength = len.state == Length::State::Valid ? len.value : -1;
    if (status != 206) {
        // Appending a whole file to a part already on disk would corrupt it.
        if (from != 0) return refused(QStringLiteral("it sent the whole file where a part was asked for"));
        Promise p;
        p.bodyBytes = bodyLength;
        p.total = bodyLength;
        return p;
    }
    if (!hasRange) return refused(QStringLiteral("it sent a part of the file without saying which part"));
    const std::optional<Range> r = parseContentRange(range);
    if (!r) return refused(QStringLiteral("its byte range cannot be read"));
    // Also applies when `from` is 0: a 206 is then accepted only if its range starts at the first
    // byte.
    if (r->first != from)
        return refused(QStringLiteral("it sent the bytes from %1 on where the bytes from %2 on were asked for")
                           .arg(r->first)
                           .arg(from));
    if (bodyLength >= 0 && bodyLength != r->size())
        return refused(QStringLiteral("its byte range and its length do not agree"));
    Promise p;
    p.start = r->first;
    // Taken from the range, so the body size is known even when no Content-Length was sent.
    p.bodyBytes = r->size();
    p.total = r->total;
    return p;
}

std::optional<qint64> parseHttpDate(QByteArrayView text) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QByteArrayView v = trimmed(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, each in its place.
    if (v.size() != 29 || v.sliced(3, 2) != QByteArrayView(", ") || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':' || v.sliced(25) != QByteArrayView(" GMT"))
        return std::nullopt;
    // Returns -1 if a character is not a digit; the range checks below reject that along with
    // values out of bounds.
    const auto number = [&](qsizetype at, qsizetype n) -> int {
        int out = 0;
        for (qsizetype i = at; i < at + n; ++i) {
            if (v[i] < '0' || v[i] > '9') return -1;
            out = out * 10 + (v[i] - '0');
        }
        return out;
    };
    const auto indexOf = [&](const char* const* names, int count, qsizetype at) {
        for (int i = 0; i < count; ++i)
            if (v.sliced(at, 3) == QByteArrayView(names[i], 3)) return i;
        return -1;
    };
    const int weekday = indexOf(days, 7, 0), month = indexOf(months, 12, 8);
    const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
              second = number(23, 2);
    if (weekday < 0 || month < 0 || day < 1 || year < 1970 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;
    // QDate counts months from 1 and weekdays from Monday as 1, while the tables count from 0. For
    // "Sun, 06 Nov 1994" the index 6 must match day 7. A date that does not exist, or one with the
    // wrong weekday, is rejected.
    const QDate date(year, month + 1, day);
    if (!date.isValid() || date.dayOfWeek() != weekday + 1) return std::nullopt;
    // A leap second is the last second of its minute.
    return QDateTime(date, QTime(hour, minute, std::min(second, 59)), Qt::UTC).toSecsSinceEpoch();
}

// Last-Modified counts whole seconds, so a file could change again within the second it names. It
// is strong only if the server's Date is at least one second later: equal times give false, as
// does a missing or unreadable date.
bool lastModifiedIsStrong(QByteArrayView lastModified, bool hasDate, QByteArrayView date) {
    if (!hasDate) return false;
    const std::optional<qint64> changed = parseHttpDate(lastModified), now = parseHttpDate(date);
    return changed && now && *changed <= *now - 1;
}

// Gives "404 Not Found", or just "404" when no printable phrase remains, without a trailing space.
QString statusText(int status, QByteArrayView reason) {
    QString line = QString::number(status);
    const QString phrase = printable(QString::fromLatin1(reason.data(), reason.size()));
    if (!phrase.isEmpty()) line += QLatin1Char(' ') + phrase;
    return line;
}
}  // namespace ReplyHeaders
