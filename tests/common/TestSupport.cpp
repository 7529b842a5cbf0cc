#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>
#include <QTcpServer>
#include <QTimer>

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

MsgBoxScript::~MsgBoxScript() { MsgBoxService::setResponder({}); }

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
