#pragma once

#include <QPointer>
#include <QWidget>

#include <vector>

#include "core/gateway/modQuery.h"
#include "core/net/Http.h"

// While the window thread waits for an answer outside any event loop (the connection check,
// the questions to the maker's server): the busy pointer over every window and their buttons
// switched off, both drawn before the wait begins, and everything as it was afterwards.
class BlockedWindows {
public:
    BlockedWindows();
    ~BlockedWindows();
    BlockedWindows(const BlockedWindows&) = delete;
    BlockedWindows& operator=(const BlockedWindows&) = delete;

private:
    std::vector<QPointer<QWidget>> switchedOff_;
    // Each window's control with the focus before the wait: switching it off drops the focus.
    std::vector<std::pair<QPointer<QWidget>, QPointer<QWidget>>> focus_;
};

// The transport for questions asked from the window thread: each request waits as BlockedWindows
// says. It hands on to `inner` (the real transport unless a test gives its own).
HttpClient& windowThreadHttp();
void setWindowThreadTransport(HttpClient* inner);  // nullptr: the real one again

namespace App {
struct Config;
}
// The maker's gateway as the windows ask it: through windowThreadHttp().
modQuery::Gateway windowGateway(const App::Config& config);
