#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <memory>

#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "core/wiring/SystemConfig.h"
#include "windows/Form.h"
#include "windows/ShellOpen.h"
#include "windows/frmWelcome.h"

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

namespace {
// Counts the events the application hands to objects of its thread while it is installed.
class EventCount : public QObject {
public:
    int seen = 0;
    bool eventFilter(QObject*, QEvent*) override {
        ++seen;
        return false;
    }
};
}  // namespace

bool runUntilIdle(int maxPasses) {
    EventCount count;
    QCoreApplication::instance()->installEventFilter(&count);
    bool idle = false;
    for (int pass = 0; pass < maxPasses && !idle; ++pass) {
        count.seen = 0;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Outside any event loop a deferred delete waits for one; here it is due now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        idle = count.seen == 0;
    }
    QCoreApplication::instance()->removeEventFilter(&count);
    return idle;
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
using SharedConfig = std::shared_ptr<const App::Config>;
SharedConfig& currentConfig() {
    static SharedConfig c = std::make_shared<const App::Config>(App::systemConfig());
    return c;
}
SharedConfig& startConfig() {
    static SharedConfig c;
    return c;
}
void install(SharedConfig c) {
    currentConfig() = c;
    FormRegistry::start(std::move(c));
}
}  // namespace

const App::Config& config() { return *currentConfig(); }

void configure(const std::function<void(App::Config&)>& change) {
    auto c = std::make_shared<App::Config>(*currentConfig());
    change(*c);
    install(std::move(c));
    // A window keeps what it was made with: the change would reach only windows made later,
    // and a test that meant it for this one would pass or fail for the wrong reason.
    QStringList made;
    for (const Form* f : FormRegistry::made()) made << f->caption();
    if (!made.isEmpty())
        ADD_FAILURE() << "configure() after these windows were made, which keep their configuration: "
                      << made.join(QStringLiteral(", ")).toStdString();
}

void useOfflineDefaults() {
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    configure([&](App::Config& c) {
        c.settings.probeUrl = nowhere + QLatin1Char('/');
        c.settings.webServer = c.settings.downloadServer = nowhere;
    });
    defaultResponder() = [](const MsgBoxCall&) { return vbCancel; };
    MsgBoxService::setResponder(defaultResponder());
    setOpener([](const QString&) { return OpenReport{OpenReport::Opened, 0}; });
}

void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x");
}

void rememberStartState() { startConfig() = currentConfig(); }

void resetProcessState() {
    // Windows first: a window's unload must not see settings it was not made with.
    FormRegistry::reset();
    // Records a case kept for the maker's server are not the next case's.
    if (startConfig()) QDir(startConfig()->recordsFolder).removeRecursively();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    install(startConfig());
    MsgBoxService::clear();
    MsgBoxService::setResponder(defaultResponder());
    setOpener([](const QString&) { return OpenReport{OpenReport::Opened, 0}; });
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

TraceFile::TraceFile(bool openNow) {
    if (openNow) open();
}

TraceFile::~TraceFile() { Trace::close(); }

void TraceFile::open() {
    QString why;
    if (!Trace::open(QFile::encodeName(path()), QStringLiteral("test"), &why))
        ADD_FAILURE() << "no trace: " << why.toStdString();
}

QString TraceFile::path() const { return dir_.filePath(QStringLiteral("trace.log")); }

QStringList TraceFile::lines() {
    Trace::close();
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList TraceFile::linesWith(const QString& part) { return lines().filter(part); }

void whenIdle(std::function<void()> action, int delayMs) {
    QTimer::singleShot(delayMs, QCoreApplication::instance(), std::move(action));
}

quint16 closedPort() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return 0;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    int size = sizeof(sockaddr_in);
#else
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    socklen_t size = sizeof(sockaddr_in);
#endif
    // The socket stays open to the end of the program: the port is held, and refuses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 p = s.serverPort();
    s.close();
    return p;
}

QString programPath(const QString& program) {
#ifdef _WIN32
    const QString name = program.endsWith(QLatin1String(".exe")) ? program : program + QStringLiteral(".exe");
#else
    const QString& name = program;
#endif
    // Looked for in the build tree this test program lies in: its path is no compile-time constant,
    // so two clones at different paths compile the tests alike.
    static const QString buildRoot = App::buildTreeRoot(QCoreApplication::applicationDirPath());
    if (buildRoot.isEmpty()) return {};
    QDirIterator it(buildRoot, {name}, QDir::Files | QDir::Executable,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (QFileInfo(p).fileName() == name) return p;
    }
    return {};
}
namespace {
// CPU seconds a running process has used so far.
double cpuSeconds(qint64 pid) {
#ifdef _WIN32
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h) return -1;
    FILETIME created, exited, kernel, user;
    const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
    ::CloseHandle(h);
    if (!ok) return -1;
    const auto ticks = [](const FILETIME& t) { return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime); };
    return (ticks(kernel) + ticks(user)) / 1e7;  // in units of 100 ns
#else
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line; 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ::sysconf(_SC_CLK_TCK);
#endif
}
}  // namespace

FlashRun runFlash(const QStringList& args, int sampleAtMs) {
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(programPath(QStringLiteral("tarvex-flash")), args);
    FlashRun r;
    if (!p.waitForStarted(5000)) return r;
    if (sampleAtMs >= 0) {
        QThread::msleep(sampleAtMs);
        r.cpuWhileWaiting = cpuSeconds(p.processId());
    }
    const double cpu = r.cpuWhileWaiting;
    r = finishFlash(p);
    r.cpuWhileWaiting = cpu;
    r.ms = clock.elapsed();
    return r;
}

FlashRun finishFlash(QProcess& p, int ms) {
    FlashRun r;
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = programText(p.readAllStandardOutput());
    r.err = programText(p.readAllStandardError());
    return r;
}

QString programText(const QByteArray& output) {
    QString text = QString::fromLocal8Bit(output);
#ifdef _WIN32
    // The C runtime ends text lines with CR LF there; the texts themselves are the same.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
    return text;
}
}  // namespace TestSupport
