// A reply's head as the download reads it: input lines are the Content-Length value, the
// Content-Range value, the reason phrase and the offset asked for; the first byte picks the
// status and which headers are present. Whatever comes in, a reply that is taken must promise
// exactly the bytes asked for, and no control character may reach the message.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QList>

#include "core/download/ReplyHeaders.h"
#include "core/net/Http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    QList<QByteArray> lines = rest.split('\n');
    while (lines.size() < 4) lines << QByteArray();
    const QByteArray& length = lines[0];
    const QByteArray& range = lines[1];
    const QByteArray& reason = lines[2];
    const qint64 from = parseHttpLength(lines[3]).value_or(0);
    const int status = (flags & 1) ? 206 : 200;
    const bool hasLength = flags & 2;
    const bool hasRange = flags & 4;

    if (const auto n = parseHttpLength(length)) {
        if (*n < 0 || parseHttpLength(QByteArray::number(*n)) != n) std::abort();
    }
    const ReplyHeaders::Length len = ReplyHeaders::contentLength(hasLength, length);
    if (len.state == ReplyHeaders::Length::State::Valid && len.value < 0) std::abort();
    if (const auto r = ReplyHeaders::parseContentRange(range)) {
        if (r->first < 0 || r->last < r->first || r->size() <= 0) std::abort();
        if (r->total != -1 && r->last >= r->total) std::abort();
    }

    const ReplyHeaders::Promise p = ReplyHeaders::checkReply(status, from, hasLength, length, hasRange, range);
    if (p.ok()) {
        if (p.start != from) std::abort();
        if (status == 206) {
            if (p.bodyBytes <= 0) std::abort();
            if (len.state == ReplyHeaders::Length::State::Valid && len.value != p.bodyBytes) std::abort();
            if (p.total >= 0 && p.start + p.bodyBytes > p.total) std::abort();
        } else if (from != 0 || p.bodyBytes != p.total) {
            std::abort();
        }
    }

    for (const QChar c : ReplyHeaders::statusText(status, reason)) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) std::abort();
    }
    return 0;
}
