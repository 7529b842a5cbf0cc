/*
 * Sends one GET and reports whether final headers arrived in time; an invalid address or one
 * without a scheme gives false with nothing sent.
 */
#include "core/net/Probe.h"

#include "core/config/Settings.h"

bool probeConnection(const QString& url, int timeoutMs, HttpClient& http) {
    HttpRequest rq;
    rq.url = QUrl(url);
    if (!rq.url.isValid() || rq.url.scheme().isEmpty()) return false;
    rq.headers = {{"User-Agent", App::kProgramTitle}, {"Cache-Control", "no-cache"}};
    rq.headersTimeoutMs = timeoutMs;
    rq.totalTimeoutMs = timeoutMs;
    rq.headersOnly = true;  // nothing is read from the answer
    return http.fetch(rq).answered;
}
