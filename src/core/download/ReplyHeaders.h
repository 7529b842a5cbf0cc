#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// What the download reads from a reply's head: its length, its range and its status, as pure
// functions over the header texts. Every value comes from the server and is checked, never trusted.
namespace ReplyHeaders {

struct Length {
    enum class State { Absent, Valid, Broken } state = State::Absent;
    qint64 value = -1;
};
// "Content-Length" as the network layer hands it over: repeated fields joined by commas. Repeats
// of one value are that value; two different values, or anything that is not a length, are broken.
Length contentLength(bool present, QByteArrayView value);

// "Content-Range: bytes FIRST-LAST/TOTAL"; TOTAL may be "*" (unknown, -1 here).
struct Range {
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = -1;
    qint64 size() const { return last - first + 1; }
};
std::optional<Range> parseContentRange(QByteArrayView text);

// What one 200 or 206 reply promises for a request of the bytes from `from` on.
struct Promise {
    QString problem;        // empty when the reply can be taken; otherwise why it is not the file
    qint64 start = 0;       // offset in the file of the body's first byte
    qint64 bodyBytes = -1;  // how many bytes the body holds; -1: unknown, it runs to its end
    qint64 total = -1;      // the whole file's length; -1: unknown
    bool ok() const { return problem.isEmpty(); }
};
Promise checkReply(int status, qint64 from, bool hasLength, QByteArrayView length, bool hasRange, QByteArrayView range);

// An HTTP date in the form every server must send ("Sun, 06 Nov 1994 08:49:37 GMT"), as seconds
// since 1970 (UTC). Nothing for anything else: the two obsolete forms too, so a date in one of
// them is never taken as a validator.
std::optional<qint64> parseHttpDate(QByteArrayView text);

// Whether a reply's Last-Modified may stand for its version in If-Range: a date is a weak
// validator unless it is at least one second older than the reply's own Date (the file may have
// changed again within that second), and no Date at all proves nothing.
bool lastModifiedIsStrong(QByteArrayView lastModified, bool hasDate, QByteArrayView date);

// The line the server answered with, for the error message: code and reason phrase as received
// (control characters escaped); the network layer does not tell which HTTP version it was.
QString statusText(int status, QByteArrayView reason);
}  // namespace ReplyHeaders
