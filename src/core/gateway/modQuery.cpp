/*
 * Runs SQL statements on a server through an HTTP gateway: a statement is enciphered, escaped and
 * posted as one form field, and the reply is unescaped and deciphered. ExecuteQuery() and
 * SelectQuery() share ask(), which traces, and roundTrip(), which does the exchange; they differ
 * in the field name and in how they read the answer. `answered` separates a server that gave no
 * usable reply from one whose reply was bad. The parsing helpers eat their text from the front, so
 * row count, column count and cells must be taken in that order.
 */
#include "core/gateway/modQuery.h"

#include <QUrl>

#include "core/base/CheckSerial.h"
#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/base/Trace.h"
#include "core/gateway/clsRC4.h"
#include "core/net/Http.h"
#include "core/net/Printable.h"

namespace modQuery {
namespace {

// Decimal number at the start of a piece: leading spaces skipped, stops at the first
// character that cannot continue it; no digits gives 0. Saturates far above any real size.
qint64 leadingNumber(const QString& piece) {
    qsizetype p = 0;
    while (p < piece.size() && piece[p] == QLatin1Char(' ')) ++p;
    bool negative = false;
    if (p < piece.size() && (piece[p] == QLatin1Char('-') || piece[p] == QLatin1Char('+'))) {
        negative = piece[p] == QLatin1Char('-');
        ++p;
    }
    qint64 v = 0;
    // The test against 128 keeps to ASCII digits, since isDigit() also accepts those of other
    // scripts, whose code minus '0' is not their value. Capping at 2^40 in each step keeps v * 10
    // within qint64 however long the run of digits is.
    for (; p < piece.size() && piece[p].isDigit() && piece[p].unicode() < 128; ++p)
        v = std::min<qint64>(v * 10 + (piece[p].unicode() - '0'), qint64(1) << 40);
    return negative ? -v : v;
}

GatewayResult<QString> failed(const QString& description, const QString& host = QString(),
                              const QString& untrustedDetail = QString()) {
    GatewayResult<QString> r;
    r.error = {description, host, untrustedDetail};
    return r;
}

// Sends one statement as the named field and gives the answer deciphered; a null string when
// the server sent nothing.
GatewayResult<QString> roundTrip(const QString& field, const QString& sql, const Gateway& gateway) {
    const QString& key = gateway.key;
    const QString& url = gateway.url;
    // A fresh cipher throws KeyError when it is given no key, so this case becomes an ordinary
    // failure first.
    if (key.isEmpty()) return failed(QStringLiteral("This build has no gateway key; the server cannot be asked."));
    clsRC4 cipher;
    const QString escaped = UrlEscape(cipher.EncryptString(sql, key));

    HttpRequest rq;
    rq.method = "POST";
    rq.url = QUrl(url);
    rq.headers = {{"Content-Type", kContentType}};
    rq.body = RequestBody(field, escaped);
    // UpdateRecords shortens both timeouts to what is left of its time budget.
    rq.headersTimeoutMs = gateway.connectMs;
    rq.totalTimeoutMs = gateway.transferMs;
    rq.maxBodyBytes = kMaxAnswerBytes;
    const HttpResult r = gateway.http->fetch(rq);

    // An address without a host part is quoted whole, so the messages still name something.
    const QString host = rq.url.host().isEmpty() ? url : rq.url.host();
    // Comes first because status and body mean nothing without a reply. A reply that has begun can
    // still carry an error; those cases follow further down.
    if (!r.answered) {
        // One sentence for what happened, one for what to do.
        QString why = r.errorString;
        while (why.endsWith(QLatin1Char('.'))) why.chop(1);
        const QString text = (r.error == HttpError::TimedOut
                                  ? QStringLiteral("The server %1 did not answer in time.").arg(host)
                                  : QStringLiteral("The server %1 could not be reached (%2).").arg(host, why)) +
                             QStringLiteral(" Check your Internet connection and try again.");
        return failed(text, host, r.error == HttpError::Untrusted ? r.errorString : QString());
    }
    // A redirect the transport did not follow (one that would have turned the POST into a GET,
    // or sent it to another server) is no answer: the statement never reached a gateway.
    if (r.status >= 300 && r.status < 400) {
        const QByteArray location = r.header("Location");
        // A relative Location is resolved against the address that answered, or against the one
        // asked when no final address is known. An empty one would resolve to that base itself,
        // hence the separate test for it below.
        const QUrl to = (r.finalUrl.isEmpty() ? rq.url : r.finalUrl).resolved(QUrl::fromEncoded(location));
        const QString where = location.isEmpty() || !to.isValid() ? QStringLiteral("no address") : displayUrl(to);
        return failed(QStringLiteral("The query was not run: the server redirected the query to %1. Check the "
                                     "server's address and try again.")
                          .arg(printable(where)),
                      host);
    }
    // Must stand before the general error check, which would report an overlong answer as a lost
    // connection.
    if (r.error == HttpError::TooLarge)
        return failed(QStringLiteral("The answer from the server %1 is far longer than any answer of the "
                                     "gateway and was not read.")
                          .arg(host),
                      host);
    // An answer cut off by the network is no answer: deciphering a part of it gives nonsense.
    if (r.error != HttpError::None)
        return failed(QStringLiteral("The connection to the server %1 broke off (%2). Check your "
                                     "Internet connection and try again.")
                          .arg(host, r.error == HttpError::TimedOut || r.error == HttpError::Stalled
                                         ? QStringLiteral("no data in time")
                                         : QStringLiteral("connection lost")),
                      host);
    GatewayResult<QString> answer;
    // Set before the body is looked at: an empty body is still an answer, and its `value` stays a
    // null string, which the callers test for with isNull().
    answer.answered = true;
    // Otherwise the status is not consulted: any body is the gateway's answer.
    if (r.body.isEmpty()) return answer;
    clsRC4 answerCipher;
    // The request's steps in reverse order: unescape, then decipher. The keystream restarts with
    // every call, so the result does not depend on what was enciphered before.
    answer.value = answerCipher.DecryptString(UrlUnescape(QString::fromLatin1(r.body)), key);
    return answer;
}

// roundTrip() with the statement and how it went in the trace: the statement as it is (a serial
// number and a date at most), never the enciphered request, never the key.
GatewayResult<QString> ask(const QString& field, const QString& sql, const Gateway& gateway) {
    if (Trace::on())
        Trace::line("gateway", QStringLiteral("%1 at %2: %3").arg(field, displayUrl(QUrl(gateway.url)), sql));
    GatewayResult<QString> r = roundTrip(field, sql, gateway);
    if (!r.answered && Trace::on())
        Trace::outcome("gateway", QStringLiteral("no answer: ") +
                                      (r.error.untrusted() ? r.error.untrustedDetail : r.error.description));
    return r;
}

// The same question's failure as another kind of result.
template <typename T>
GatewayResult<T> unanswered(const GatewayResult<QString>& r) {
    GatewayResult<T> out;
    out.error = r.error;
    return out;
}

template <typename T>
GatewayResult<T> answeredWith(T value) {
    GatewayResult<T> out;
    out.answered = true;
    out.value = std::move(value);
    return out;
}

void traceAnswer(bool good, const QString& text) {
    if (Trace::on())
        Trace::outcome("gateway", (good ? QStringLiteral("good answer: ") : QStringLiteral("answer not good: ")) +
                                      (text.size() > 200 ? text.left(200) + QStringLiteral("...") : text));
}

// Each row overwrites the one before, so only the last counts, its fields joined without a
// separator: a last row of "5" and ".1" gives "5.1". An empty table gives an empty text.
QString lastRowText(const QueryTable& t) {
    QString text;
    for (const QStringList& row : t) text = row.join(QString());
    return trimSpaces(text);
}

const QString kNoResponse = QStringLiteral("No response from server");
}  // namespace

// Trailing slashes are dropped first, so a server written with or without them leads to the same
// address.
QString GatewayUrl(const QString& webServer) {
    QString base = webServer;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + QLatin1String(kGatewayPath);
}

QString GatewayFailure::message() const { return QStringLiteral("Error: ") + description; }

QString GatewayFailure::detailedMessage() const {
    if (!untrusted()) return message();
    return QStringLiteral("Error: %1: %2; nothing was sent.").arg(host, untrustedDetail);
}

GatewayResult<bool> ExecuteQuery(const QString& sql, const Gateway& gateway, const Tell& tell) {
    const GatewayResult<QString> r = ask(QStringLiteral("query"), sql, gateway);
    if (!r.answered) return unanswered<bool>(r);
    const QString& plain = r.value;
    if (plain.isNull()) {
        traceAnswer(false, kNoResponse);
        if (tell) tell(kNoResponse);
        return answeredWith(false);
    }
    // Success is the whole text, compared without trimming. Anything else counts as answered but
    // not executed, and its text goes to `tell`.
    const bool executed = plain == QLatin1String(kExecutedAnswer);
    traceAnswer(executed, plain);
    if (!executed && tell) tell(plain);
    return answeredWith(executed);
}

GatewayResult<QueryTable> SelectQuery(const QString& sql, const Gateway& gateway, const Tell& tell) {
    const GatewayResult<QString> r = ask(QStringLiteral("rquery"), sql, gateway);
    if (!r.answered) return unanswered<QueryTable>(r);
    const QString& plain = r.value;
    if (plain.isNull()) {
        traceAnswer(false, kNoResponse);
        if (tell) tell(kNoResponse);
        return answeredWith(QueryTable());
    }
    // Both fives have to match the length of kErrorMarker. The trace gets the whole text, `tell`
    // only what follows the marker.
    if (plain.left(5) == QLatin1String(kErrorMarker)) {
        traceAnswer(false, plain);
        if (tell) tell(plain.mid(5));
        return answeredWith(QueryTable());
    }
    // An empty table stands both for no rows and for counts that ParseTable() turns down; `tell`
    // is not called for either.
    QueryTable table = ParseTable(plain);
    if (Trace::on()) {
        const QString last =
            table.isEmpty() ? QString() : QStringLiteral(", last: ") + table.last().join(QLatin1Char('|'));
        traceAnswer(!table.isEmpty(), QStringLiteral("rows: %1%2").arg(table.size()).arg(last));
    }
    return answeredWith(std::move(table));
}

// Wraps the text as a multipart form field, so kBoundary has to be the boundary that kContentType
// announces. The escaped text holds only letters, digits and "%", so it can never contain the
// delimiter.
QByteArray RequestBody(const QString& field, const QString& escapedCipher) {
    QByteArray body;
    body += "--";
    body += kBoundary;
    body += "\r\n";
    body += "content-disposition: form-data; name=\"" + field.toLatin1() + "\"\r\n";
    body += "\r\n";
    body += escapedCipher.toLatin1();
    body += "\r\n--";
    body += kBoundary;
    return body;
}

QString UrlEscape(const QString& text) {
    static const char digits[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toLatin1();
    QString out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        // Where char is signed, bytes above 127 would be negative and index outside the digits. As
        // unsigned, 0xE9 splits into 14 and 9 and gives "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += QLatin1Char(ch);
        } else {
            // Everything but ASCII letters and digits is escaped, "+" included, because
            // UrlUnescape() reads a bare "+" as a space.
            out += QLatin1Char('%');
            out += QLatin1Char(digits[c >> 4]);
            out += QLatin1Char(digits[c & 0x0F]);
        }
    }
    return out;
}

QString UrlUnescape(const QString& text) {
    QString out;
    out.reserve(text.size());
    qsizetype p = 0;
    while (p < text.size()) {
        const QChar c = text[p];
        if (c == QLatin1Char('+')) {
            out += QLatin1Char(' ');
            p += 1;
        } else if (c == QLatin1Char('%')) {
            if (p + 1 >= text.size()) {  // a lone "%" at the very end is kept as it is
                out += c;
                break;
            }
            int value = 0;
            // Reads at most two hex digits: "%41" gives 65, the letter A. A character that is no
            // hex digit ends the number early, yet the position still moves on by three, so "%4Z"
            // gives character 4 and the Z is consumed. The value stays below 256 and so fits the
            // Latin-1 text the cipher works on.
            for (qsizetype k = p + 1; k < std::min(p + 3, text.size()); ++k) {
                const int d = hexDigit(text[k]);
                if (d < 0) break;
                value = value * 16 + d;
            }
            out += QChar(value);
            p += 3;
        } else {
            out += c;
            p += 1;
        }
    }
    return out;
}

// Cuts the first piece off `text`: "2\n1\n5.0|" gives "2" and leaves "1\n5.0|". Without a
// delimiter the whole text is the piece and nothing is left, so a further call returns an empty
// string. Only the remainder is trimmed, not the piece.
QString TakeUntil(QString& text, const QString& delimiter) {
    if (text.isEmpty()) return QString();
    const qsizetype at = text.indexOf(delimiter);
    if (at < 0) {
        QString piece = text;
        text.clear();
        return piece;
    }
    const QString piece = text.left(at);
    text = trimSpaces(text.mid(at + delimiter.size()));
    return piece;
}

QString NextField(QString& text) {
    if (text.isEmpty()) return QString();
    // The last field may come without a closing bar. It is then taken as it stands, backslashes
    // included.
    if (!text.contains(QLatin1Char('|'))) {
        QString field = text;
        text.clear();
        return field;
    }
    QString field;
    bool escape = false;
    qsizetype p = 0;
    for (; p < text.size(); ++p) {
        const QChar c = text[p];
        // A backslash is held back and adds itself only when it follows another. For "a\|b|c" the
        // first bar is escaped and kept, the second ends the field: the result is "a|b", and "c"
        // is left.
        if (c == QLatin1Char('\\')) {
            if (escape) field += c;
            escape = !escape;
        } else if (c == QLatin1Char('|')) {
            if (!escape) {
                // Steps over the bar as well, so that the removal below takes it off together with
                // the field.
                ++p;
                break;
            }
            field += c;
            escape = false;
        } else {
            field += c;
        }
    }
    text.remove(0, p);
    return field;
}

// The text holds the row count on one line, the column count on the next, then the cells, each
// ended by a bar, with no mark between rows: "2\n1\n5.0|5.1|" gives two rows of one cell.
QueryTable ParseTable(const QString& answer) {
    QString rest = answer;
    const qint64 rows = leadingNumber(TakeUntil(rest, QStringLiteral("\n")));
    // Text that does not start with a number counts as 0 and ends here. A positive row count is
    // also what allows the division below.
    if (rows <= 0) return {};
    const qint64 columns = leadingNumber(TakeUntil(rest, QStringLiteral("\n")));
    // Checked by division: a product of two hostile counts could wrap past the cap.
    if (columns <= 0 || rows > kMaxTableCells || columns > kMaxTableCells / rows) return {};
    QueryTable table;
    table.reserve(rows);
    for (qint64 r = 0; r < rows; ++r) {
        QStringList row;
        row.reserve(columns);
        // When the text runs out early, NextField() returns empty strings, so every row still has
        // `columns` fields.
        for (qint64 c = 0; c < columns; ++c) row << NextField(rest);
        table << row;
    }
    return table;
}

QString ProgramVersionStatement() {
    return QStringLiteral("SELECT CurrentVersion From TarvexPCPrograms WHERE Model ='UK'");
}

QString SoftwareUpdateStatement() {
    return QStringLiteral("SELECT SoftwareUpdate From TarvexPCPrograms WHERE Model ='UK'");
}

QString ReportStatement(const QString& serial, const QDate& date) {
    // Only a checked serial number and a date made here ever reach the statement text.
    if (!CheckSerial(serial) || !date.isValid() || date.year() < 1000 || date.year() > 9999) return QString();
    // The serial stands unquoted in the statement, so the checks above are what keep other text
    // out of it. They also hold the year to four digits: 6 March 2024 becomes '2024-03-06'.
    return QStringLiteral("UPDATE TarvexUK SET Date_Updated = '%1' WHERE Serial = %2")
        .arg(date.toString(QStringLiteral("yyyy-MM-dd")), serial);
}

GatewayResult<QString> CheckProgramVersion(const Gateway& gateway, const Tell& tell) {
    const GatewayResult<QueryTable> t = SelectQuery(ProgramVersionStatement(), gateway, tell);
    GatewayResult<QString> r{t.answered, QString(), t.error};
    // The prefix is added only when a row came back. A row without text leaves the bare prefix,
    // which VersionLearned() turns down as well.
    if (!t.value.isEmpty()) r.value = QStringLiteral("Version ") + lastRowText(t.value);
    return r;
}

GatewayResult<QString> CheckSoftwareUpdate(const Gateway& gateway, const Tell& tell) {
    const GatewayResult<QueryTable> t = SelectQuery(SoftwareUpdateStatement(), gateway, tell);
    // A failed request has an empty table, so the text is empty too, and only `answered` and the
    // error tell it from a blank entry.
    return {t.answered, lastRowText(t.value), t.error};
}

// Expects the value of CheckProgramVersion(), and the literal has to stay the same as the prefix
// added there.
bool VersionLearned(const QString& answer) { return !answer.isEmpty() && answer != QLatin1String("Version "); }

}  // namespace modQuery
