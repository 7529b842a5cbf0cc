/*
 * Checks that an address can be reached with one blocking, headers-only request; an address
 * without a scheme fails before any request is made.
 */
#include "shell/Probe.h"

#include "app/Settings.h"
#include "net/BlockingHttp.h"

bool probeConnection(const QString& url, int timeoutMs) {
    HttpRequest rq;
    rq.url = QUrl(url);
    if (!rq.url.isValid() || rq.url.scheme().isEmpty()) return false;
    rq.headers = {{"User-Agent", App::kProgramTitle}, {"Cache-Control", "no-cache"}};
    rq.connectTimeoutMs = timeoutMs;
    rq.transferTimeoutMs = timeoutMs;
    rq.headersOnly = true;  // nothing is read from the answer
    return blockingHttp(rq).answered;
}
