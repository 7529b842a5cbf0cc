#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>
#include <QTcpServer>
#include <QTimer>

#include "app/Form.h"
#include "app/Settings.h"
#include "download/modGlobals.h"
#include "flow/frmSuccess.h"
#include "scale/PortScan.h"
#include "shell/ShellOpen.h"
#include "shell/frmWelcome.h"

namespace TestSupport {

bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

MsgBoxScript::MsgBoxScript(MsgResult answer) {
    MsgBoxService::clear();
    MsgBoxService::setResponder([answer](const MsgBoxCall&) { return answer; });
}

MsgBoxScript::MsgBoxScript(MsgBoxService::Responder r) {
    MsgBoxService::clear();
    MsgBoxService::setResponder(std::move(r));
}

namespace {
MsgBoxService::Responder& defaultResponder() {
    static MsgBoxService::Responder r;
    return r;
}
}  // namespace

namespace {
struct StartState {
    Settings settings;
    QString folder;
    App::Timeouts timeouts;
};
StartState& startState() {
    static StartState s;
    return s;
}
}  // namespace

void useOfflineDefaults() {
    Settings s = App::settings();
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    s.probeUrl = nowhere + QLatin1Char('/');
    s.webServer = s.downloadServer = nowhere;
    App::setSettings(s);
    defaultResponder() = [](const MsgBoxCall&) { return vbCancel; };
    MsgBoxService::setResponder(defaultResponder());
    setOpener([](const QString&) { return OpenReport{OpenReport::Opened, 0}; });
}

void rememberStartState() { startState() = {App::settings(), App::programFolder(), App::timeouts()}; }

void resetProcessState() {
    // Windows first: a window's unload must not see settings it was not made with.
    FormRegistry::reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    App::setSettings(startState().settings);
    App::setProgramFolder(startState().folder);
    App::timeouts() = startState().timeouts;
    MsgBoxService::clear();
    MsgBoxService::setResponder(defaultResponder());
    setOpener([](const QString&) { return OpenReport{OpenReport::Opened, 0}; });
    setSystemPortLister({});
    setScaleUpdateStarter({});
    modGlobals::setDiskFreeSource({});
}

void loadWelcomeQuietly() {
    frmWelcome& w = frmWelcome::instance();
    w.UpdateShown = true;
    w.touch();
    MsgBoxService::clear();
}

MsgBoxScript::~MsgBoxScript() { MsgBoxService::setResponder(defaultResponder()); }

QStringList MsgBoxScript::texts() const {
    QStringList t;
    for (const auto& c : MsgBoxService::history()) t << c.text;
    return t;
}

void whenIdle(std::function<void()> action, int delayMs) {
    QTimer::singleShot(delayMs, QCoreApplication::instance(), std::move(action));
}

quint16 closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 p = s.serverPort();
    s.close();
    return p;
}

QString programPath(const QString& name) {
    QDirIterator it(QStringLiteral(TARVEX_BIN_DIR), {name}, QDir::Files | QDir::Executable,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (QFileInfo(p).fileName() == name) return p;
    }
    return {};
}
}  // namespace TestSupport
