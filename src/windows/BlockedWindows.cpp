/*
 * Requests made through windowGateway() reach one shared WindowThreadHttp, whose fetch holds a
 * BlockedWindows for just as long as the nested wait lasts. That guard's constructor notes what it
 * changes and its destructor undoes only that. The requests themselves go to the transport set by
 * setWindowThreadTransport, or to the system's.
 */
#include "windows/BlockedWindows.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>

#include "core/wiring/SystemConfig.h"
#include "windows/Form.h"
#include "windows/frmStartUp.h"

BlockedWindows::BlockedWindows() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || !qobject_cast<FormWindow*>(top)) continue;
        // Read before the loop below, since disabling the focused button drops its focus.
        if (QWidget* f = top->focusWidget()) focus_.emplace_back(top, f);
        for (QAbstractButton* b : top->findChildren<QAbstractButton*>())
            if (b->isEnabled()) {
                b->setEnabled(false);
                // Buttons already off are not noted, so they stay off afterwards; a guard nested
                // in another notes none of the outer one's.
                switchedOff_.emplace_back(b);
            }
        top->update();
    }
}

BlockedWindows::~BlockedWindows() {
    // Buttons come first: the focus loop skips controls still disabled. Null pointers are controls
    // destroyed during the wait.
    for (const QPointer<QWidget>& b : switchedOff_)
        if (b) b->setEnabled(true);
    // Back where the user left it, in every window that still has the control.
    for (const auto& [top, f] : focus_) {
        if (!top || !f || !f->isEnabled() || !f->isVisible()) continue;
        // Unless the user has put it somewhere else meanwhile.
        const QWidget* now = top->focusWidget();
        if (!now || now == f || !now->isEnabled()) f->setFocus(Qt::OtherFocusReason);
    }
    QApplication::restoreOverrideCursor();
}

namespace {
HttpClient* innerTransport = nullptr;

class WindowThreadHttp : public HttpClient {
public:
    HttpResult fetch(const HttpRequest& request) override {
        HttpResult r;
        {
            // Its scope ends before connectionAnswered(), which thus finds the buttons and pointer
            // restored.
            BlockedWindows blocked;
            r = fetchWithEvents(inner(), request);  // a nested wait: see core/base/NestedWait.h
        }
        // Whatever asked, the computer is connected: the no-Internet message is no longer true.
        if (r.answered) frmNotConnected::connectionAnswered();
        return r;
    }
    std::unique_ptr<HttpReply> start(const HttpRequest& request, qint64 bufferLimit) override {
        return inner().start(request, bufferLimit);
    }

private:
    // Looked up at each call, so a transport set later still takes effect.
    static HttpClient& inner() { return innerTransport ? *innerTransport : HttpClient::system(); }
};
}  // namespace

HttpClient& windowThreadHttp() {
    static WindowThreadHttp http;
    return http;
}

// Not owned: `inner` must outlive its use here.
void setWindowThreadTransport(HttpClient* inner) { innerTransport = inner; }

modQuery::Gateway windowGateway(const App::Config& config) {
    modQuery::Gateway g = modQuery::GatewayOf(config);
    g.http = &windowThreadHttp();
    return g;
}
