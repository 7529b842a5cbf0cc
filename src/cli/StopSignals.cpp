#include "cli/StopSignals.h"
#include "cli/StopSignalsPath.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "cli/Cli.h"

namespace Cli {
namespace {
constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
int wakeFds[2] = {-1, -1};
std::atomic<int> received{0};
std::array<struct sigaction, kSignals.size()> previous{};

// Both handlers: the first signal wakes the thread that reads `fd`; a second ends at once.
void wakeOrEnd(std::atomic<int>& count, int fd) {
    const int saved = errno;
    if (count.fetch_add(1) >= 1) {
        if (abruptPath[0]) ::unlink(abruptPath);
        ::_exit(Stopped);
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
}

extern "C" void onSignal(int) { wakeOrEnd(received, wakeFds[1]); }

// The run's end on a signal outside a StopSignals object: the handler only wakes the thread.
int endFds[2] = {-1, -1};
std::atomic<int> endSignals{0};

extern "C" void onEndSignal(int) { wakeOrEnd(endSignals, endFds[1]); }
}  // namespace

void endRunOnSignals(std::function<void()> onEnd) {
    if (::pipe2(endFds, O_CLOEXEC) != 0) return;
    std::thread([onEnd = std::move(onEnd)] {
        char byte = 0;
        ssize_t n;
        do n = ::read(endFds[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) return;
        if (abruptPath[0]) ::unlink(abruptPath);
        if (onEnd) onEnd();
        ::_exit(Stopped);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    received = 0;
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { take(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous[i]);
}

StopSignals::~StopSignals() {
    if (!notifier_) return;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    delete notifier_;
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
    abruptPath[0] = '\0';
}

void StopSignals::take() {
    char buffer[16];
    while (::read(wakeFds[0], buffer, sizeof buffer) > 0) {
    }
    if (stopped_) return;
    stopped_ = true;
    err(QStringLiteral("Stopping... (a second Ctrl-C ends at once)"));
    if (onStop_) onStop_();
}
}  // namespace Cli
