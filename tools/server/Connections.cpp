#include "Connections.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

namespace server {

namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int pollSockets(PollFd* fds, size_t n, int ms) { return ::WSAPoll(fds, static_cast<ULONG>(n), ms); }
void closeSocket(socket_t s) { ::closesocket(s); }
void shutdownSocket(socket_t s) { ::shutdown(s, SD_BOTH); }
bool interrupted() { return false; }
bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
constexpr int kNoSignal = 0;
constexpr int kDontWait = 0;
#else
using PollFd = pollfd;
int pollSockets(PollFd* fds, size_t n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
void closeSocket(socket_t s) { ::close(s); }
void shutdownSocket(socket_t s) { ::shutdown(s, SHUT_RDWR); }
bool interrupted() { return errno == EINTR; }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kDontWait = MSG_DONTWAIT;
#endif

// A head larger than this is no request of ours.
constexpr size_t kMaxHead = 32 * 1024;
// A request body's bytes, chunked or not, and what a chunked one may take on the wire besides
// (its size lines, extensions and trailer fields).
constexpr size_t kMaxBody = 1024 * 1024;
constexpr size_t kMaxWireBody = 2 * kMaxBody;
constexpr size_t kMaxChunkLine = 1024;

// Milliseconds from now to `at`, rounded up (a poll that wakes early would only wait again), at least 0.
int msUntil(Clock::time_point at, Clock::time_point now) {
    if (at <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    return static_cast<int>(std::min<long long>(ms, 24 * 3600 * 1000));
}

// Waits until `sock` may be read (or written), at most `ms`; false on time-out or error.
bool waitFor(socket_t sock, short events, int ms) {
    PollFd p{};
    p.fd = sock;
    p.events = events;
    for (;;) {
        const int r = pollSockets(&p, 1, ms);
        if (r < 0 && interrupted()) continue;
        return r > 0;
    }
}

// Where a request's head ends, just past the blank line httplib stops at (CR LF after a line's
// LF), looked for from `from` on; 0 while it has not come in full.
size_t headEnd(std::string_view seen, size_t from = 0) {
    const size_t at = seen.find("\n\r\n", from);
    return at == std::string_view::npos ? 0 : at + 3;
}

void sendAll(socket_t sock, std::string_view text) {
    // Best effort on a socket whose send buffer is empty: it never blocks for so little.
    ::send(sock, text.data(), static_cast<int>(text.size()), kNoSignal | kDontWait);
}

// Ends a connection that will not be served, telling the client why when there is a why. What
// the client sent is read away first, so the close is a clean end rather than a reset that could
// overtake the answer.
void refuse(socket_t sock, std::string_view answer) {
    if (!answer.empty()) sendAll(sock, answer);
#ifndef _WIN32
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
#endif
    shutdownSocket(sock);
    closeSocket(sock);
}

// Where a request's body ends, found in the bytes gathered as they come (the head's own fields
// say how it is framed). The body is only measured here; httplib reads it afterwards from the
// same bytes.
class BodyEnd {
public:
    enum class State { More, Done, TooLarge, Bad, UnknownCoding };

    // `headEnd`: the offset just past the head's blank line.
    BodyEnd(std::string_view head, size_t headEnd) : pos_(headEnd), start_(headEnd) {
        bool haveLength = false, chunked = false, otherCoding = false;
        size_t length = 0;
        size_t at = head.find('\n') + 1;  // past the request line
        while (at < headEnd) {
            const size_t eol = head.find('\n', at);
            std::string_view line = head.substr(at, (eol == std::string_view::npos ? headEnd : eol) - at);
            at = eol == std::string_view::npos ? headEnd : eol + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trim(line.substr(colon + 1));
            if (equalsNoCase(name, "Content-Length")) {
                size_t n = 0;
                if (value.empty() ||
                    !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    state_ = State::Bad;
                    return;
                }
                // Saturates: any length past the cap is just too large.
                for (char c : value) n = std::min(n * 10 + static_cast<size_t>(c - '0'), kMaxBody + 1);
                if (haveLength && n != length) {
                    state_ = State::Bad;
                    return;
                }
                haveLength = true;
                length = n;
            } else if (equalsNoCase(name, "Transfer-Encoding")) {
                if (chunked || !equalsNoCase(value, "chunked")) otherCoding = true;
                chunked = true;
            } else if (equalsNoCase(name, "Expect")) {
                expectsContinue_ = equalsNoCase(value, "100-continue");
            }
        }
        if (otherCoding) {
            state_ = State::UnknownCoding;
        } else if (chunked && haveLength) {
            state_ = State::Bad;  // two framings: which one a proxy before us took is unknown
        } else if (chunked) {
            phase_ = Phase::SizeLine;
        } else if (length > kMaxBody) {
            state_ = State::TooLarge;
        } else {
            phase_ = Phase::Fixed;
            remaining_ = length;
        }
    }

    // What the bytes gathered so far (head included) show; end() is valid once Done.
    State feed(std::string_view bytes) {
        while (state_ == State::More && step(bytes)) {
        }
        return state_;
    }
    size_t end() const { return pos_; }
    // The client waits to be told to send its body.
    bool waitsToContinue() const {
        return expectsContinue_ && state_ == State::More && (phase_ != Phase::Fixed || remaining_ > 0);
    }

private:
    enum class Phase { Fixed, SizeLine, Data, DataEnd, Trailer };

    static std::string_view trim(std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }
    static bool equalsNoCase(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }
    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // One line of a chunked body ending at CR LF from pos_; false while it is not all here.
    bool line(std::string_view bytes, std::string_view& out) {
        const size_t eol = bytes.find("\r\n", pos_);
        if (eol == std::string_view::npos) {
            if (bytes.size() - pos_ > kMaxChunkLine) state_ = State::Bad;
            return false;
        }
        if (eol - pos_ > kMaxChunkLine) {
            state_ = State::Bad;
            return false;
        }
        out = bytes.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        return true;
    }

    // One step through what is here: false when more bytes are needed or the answer is known.
    bool step(std::string_view bytes) {
        if (pos_ - start_ > kMaxWireBody) {
            state_ = State::TooLarge;
            return false;
        }
        std::string_view text;
        switch (phase_) {
            case Phase::Fixed: {
                const size_t take = std::min(remaining_, bytes.size() - pos_);
                pos_ += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::Done;
                return false;
            }
            case Phase::SizeLine: {
                if (!line(bytes, text)) return false;
                size_t size = 0, digits = 0;
                for (; digits < text.size() && hexValue(text[digits]) >= 0; ++digits) {
                    size = size * 16 + static_cast<size_t>(hexValue(text[digits]));
                    if (size > kMaxBody) {
                        state_ = State::TooLarge;
                        return false;
                    }
                }
                const std::string_view rest = trim(text.substr(digits));
                if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
                    state_ = State::Bad;
                    return false;
                }
                payload_ += size;
                if (payload_ > kMaxBody) {
                    state_ = State::TooLarge;
                    return false;
                }
                remaining_ = size;
                phase_ = size == 0 ? Phase::Trailer : Phase::Data;
                return true;
            }
            case Phase::Data: {
                const size_t take = std::min(remaining_, bytes.size() - pos_);
                pos_ += take;
                remaining_ -= take;
                if (remaining_ > 0) return false;
                phase_ = Phase::DataEnd;
                return true;
            }
            case Phase::DataEnd:
                if (bytes.size() - pos_ < 2) return false;
                if (bytes.substr(pos_, 2) != "\r\n") {
                    state_ = State::Bad;
                    return false;
                }
                pos_ += 2;
                phase_ = Phase::SizeLine;
                return true;
            case Phase::Trailer:
                if (!line(bytes, text)) return false;
                if (text.empty()) state_ = State::Done;
                return !text.empty();
        }
        return false;
    }

    State state_ = State::More;
    Phase phase_ = Phase::Fixed;
    bool expectsContinue_ = false;
    size_t pos_, start_;
    size_t remaining_ = 0, payload_ = 0;
};

// Whether `bytes` begin with a whole request, head and body.
bool requestComplete(std::string_view bytes) {
    const size_t end = headEnd(bytes);
    return end != 0 && BodyEnd(bytes.substr(0, end), end).feed(bytes) == BodyEnd::State::Done;
}

const std::string_view kTimedOut = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string_view kBadBody = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string_view kUnknownCoding =
    "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return false;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    ip = host;
    port = std::atoi(service);
    return true;
}

// One request's reading and answering on a connection whose head has come in full, as bytes
// already read: those first, then the body, which must come within the read deadline; each
// write within the write time-out. What is left of the bytes (a next request sent early) is
// handed on.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, std::string pending, Clock::time_point readDeadline, const ConnectionLimits& limits)
        : sock_(sock), pending_(std::move(pending)), deadline_(readDeadline), limits_(limits) {}

    std::string leftover() const { return pending_.substr(pendingAt_); }
    // A read ran out of time or found the connection gone: where the next request would begin is unknown.
    bool broken() const { return broken_; }

    bool is_readable() const override { return pendingAt_ < pending_.size() || waitReadable(); }
    bool is_writable() const override {
        return waitFor(sock_, POLLOUT, static_cast<int>(std::chrono::milliseconds(limits_.writeTimeout).count()));
    }

    ssize_t read(char* ptr, size_t size) override {
        if (pendingAt_ < pending_.size()) {
            const size_t n = std::min(size, pending_.size() - pendingAt_);
            std::memcpy(ptr, pending_.data() + pendingAt_, n);
            pendingAt_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!waitReadable()) {
                broken_ = true;
                return -1;
            }
            const auto n = ::recv(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
            if (n < 0 && interrupted()) continue;
            if (n <= 0) broken_ = true;
            return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            const auto n = ::send(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)), kNoSignal);
            if (n < 0 && interrupted()) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // A read waits for the next bytes no longer than the read time-out and never past the deadline.
    bool waitReadable() const {
        const auto now = Clock::now();
        const int ms =
            std::min(msUntil(deadline_, now), static_cast<int>(std::chrono::milliseconds(limits_.readTimeout).count()));
        return ms > 0 && waitFor(sock_, POLLIN, ms);
    }

    const socket_t sock_;
    std::string pending_;
    size_t pendingAt_ = 0;
    bool broken_ = false;
    const Clock::time_point deadline_;
    const ConnectionLimits& limits_;
};

// Runs each job at once on the caller's thread: httplib's accept loop only hands the new
// connection to the watcher, which never blocks.
class RunAtOnce : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

void GrowingPool::enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    // Every waiting thread has a job coming already: one more thread for this one.
    if (jobs_.size() > idle_ && threads_.size() < most_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for one of those there are.
        }
    }
    ready_.notify_one();
}

void GrowingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& t : threads) t.join();
}

void GrowingPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// One thread that watches every connection waiting for a request head (poll) and gathers what
// comes. A connection leaves it when its head is in (to a worker, with the bytes), when the
// client goes, or at its deadline.
class HeadWatcher {
public:
    using Ready = std::function<void(socket_t sock, std::string bytes, size_t served)>;

    HeadWatcher(const ConnectionLimits& limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {}
    ~HeadWatcher() { stop(); }

    bool start(std::string& error) {
        // Woken by a datagram to itself: a pipe would do on POSIX, but this works on Windows too.
        wake_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (wake_ == INVALID_SOCKET || ::bind(wake_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(wake_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::connect(wake_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            error = "cannot make the watcher's wake-up socket";
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (wake_ != INVALID_SOCKET) closeSocket(wake_);
        for (const Waiting& w : incoming_) closeSocket(w.sock);
        incoming_.clear();
    }

    // `served`: requests already answered on it; 0 for a new connection, whose head's deadline
    // runs from now. A kept-alive one may first idle for the keep-alive time, unless part of its
    // next head (`bytes`) is here already.
    void add(socket_t sock, size_t served, std::string bytes = {}) {
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                const bool begun = served == 0 || !bytes.empty();
                incoming_.push_back(
                    {sock, served, now + (begun ? limits_.headDeadline : limits_.keepAlive), begun, std::move(bytes), {}});
                sock = INVALID_SOCKET;
            }
        }
        if (sock != INVALID_SOCKET) {
            refuse(sock, {});
            return;
        }
        wake();
    }

private:
    struct Waiting {
        socket_t sock;
        size_t served;
        Clock::time_point deadline;
        bool begun;         // its head's first byte has come (and the request's deadline runs)
        std::string bytes;  // what has come of it
        std::optional<BodyEnd> body;  // once its head is in: where its body ends
        bool continued = false;       // told "100 Continue"
    };

    void wake() {
        const char b = 0;
        if (wake_ != INVALID_SOCKET) ::send(wake_, &b, 1, 0);
    }

    void drainWake() {
        char buf[64];
        while (::recv(wake_, buf, sizeof buf, kDontWait) > 0) {
#ifdef _WIN32
            break;  // one datagram at a time without a non-blocking flag; the next poll sees the rest
#endif
        }
    }

    // Takes what one connection has sent; true when it stays.
    bool take(Waiting& w, Clock::time_point now) {
        char buffer[16384];
        // A head, then its body: each within its cap. Bytes of a next request sent early may
        // come with them.
        const size_t limit = w.body ? kMaxHead + kMaxWireBody + sizeof buffer : kMaxHead;
        const size_t room = std::min(sizeof buffer, limit - std::min(limit, w.bytes.size()));
        const auto n = ::recv(w.sock, buffer, static_cast<int>(room), kDontWait);
        if (n < 0 && (interrupted() || wouldBlock())) return true;
        if (n <= 0) {  // gone, or more than any request of ours
            refuse(w.sock, n < 0 || room > 0 ? std::string_view() : kBodyTooLarge);
            return false;
        }
        if (!w.begun) {
            w.begun = true;
            w.deadline = now + limits_.headDeadline;
        }
        const size_t from = w.bytes.size() < 2 ? 0 : w.bytes.size() - 2;
        w.bytes.append(buffer, static_cast<size_t>(n));
        return advance(w, from);
    }

    // Looks at what a connection has gathered, its head's end looked for from `from` on: a whole
    // request goes to a worker, a head or body that cannot be one of ours is answered and
    // closed. True when the connection stays to wait for more.
    bool advance(Waiting& w, size_t from) {
        if (!w.body) {
            const size_t end = headEnd(w.bytes, from);
            if (end == 0) {
                if (w.bytes.size() < kMaxHead) return true;
                refuse(w.sock, kHeadTooLarge);
                return false;
            }
            w.body.emplace(std::string_view(w.bytes).substr(0, end), end);
        }
        switch (w.body->feed(w.bytes)) {
            case BodyEnd::State::Done: ready_(w.sock, std::move(w.bytes), w.served); return false;
            case BodyEnd::State::TooLarge: refuse(w.sock, kBodyTooLarge); return false;
            case BodyEnd::State::Bad: refuse(w.sock, kBadBody); return false;
            case BodyEnd::State::UnknownCoding: refuse(w.sock, kUnknownCoding); return false;
            case BodyEnd::State::More: break;
        }
        if (w.body->waitsToContinue() && !w.continued) {
            sendAll(w.sock, kContinue);
            w.continued = true;
        }
        return true;
    }

    void run() {
        std::vector<Waiting> waiting, taken;
        std::vector<PollFd> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
                taken.swap(incoming_);
            }
            // A kept-alive connection may bring part of its next request along.
            for (Waiting& w : taken)
                if (w.bytes.empty() || advance(w, 0)) waiting.push_back(std::move(w));
            taken.clear();
            auto now = Clock::now();
            Clock::time_point next = now + std::chrono::hours(1);
            fds.assign(waiting.size() + 1, PollFd{});
            fds[0].fd = wake_;
            fds[0].events = POLLIN;
            for (size_t i = 0; i < waiting.size(); ++i) {
                fds[i + 1].fd = waiting[i].sock;
                fds[i + 1].events = POLLIN;
                next = std::min(next, waiting[i].deadline);
            }
            const int r = pollSockets(fds.data(), fds.size(), msUntil(next, now));
            if (r < 0 && !interrupted()) {
                // Nothing sensible to wait on (should not happen): cut every waiting connection
                // rather than spin.
                for (const Waiting& w : waiting) refuse(w.sock, {});
                waiting.clear();
                continue;
            }
            now = Clock::now();
            if (r > 0 && fds[0].revents != 0) drainWake();
            size_t kept = 0;
            for (size_t i = 0; i < waiting.size(); ++i) {
                Waiting& w = waiting[i];
                bool stays = true;
                if (r > 0 && fds[i + 1].revents != 0) stays = take(w, now);
                if (stays && now >= w.deadline) {
                    // A head that did not come in time is answered; an idle kept-alive one just ends.
                    refuse(w.sock, w.begun ? kTimedOut : std::string_view());
                    stays = false;
                }
                if (stays && kept != i) waiting[kept] = std::move(w);
                if (stays) ++kept;
            }
            waiting.resize(kept);
        }
        for (const Waiting& w : waiting) closeSocket(w.sock);
    }

    const ConnectionLimits& limits_;
    const Ready ready_;
    socket_t wake_ = INVALID_SOCKET;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Waiting> incoming_;
    bool stopping_ = false;
};

Server::Server(const ConnectionLimits& limits)
    : limits_(limits),
      workers_(limits.workers),
      watcher_(std::make_unique<HeadWatcher>(limits_, [this](socket_t sock, std::string bytes, size_t served) {
          workers_.enqueue(
              [this, sock, bytes = std::move(bytes), served]() mutable { serve(sock, std::move(bytes), served); });
      })) {
    new_task_queue = [] { return new RunAtOnce; };
    set_read_timeout(limits.readTimeout);
    set_write_timeout(limits.writeTimeout);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keepAlive).count());
    set_keep_alive_max_count(limits.keepAliveMax);
}

Server::~Server() {
    // The watcher first: it hands connections to the workers.
    watcher_->stop();
    workers_.shutdown();
}

bool Server::start(std::string& error) { return watcher_->start(error); }

bool Server::process_and_close_socket(socket_t sock) {
    watcher_->add(sock, 0);
    return true;
}

void Server::serve(socket_t sock, std::string bytes, size_t served) {
    for (;;) {
        // The whole request is in `bytes` (the watcher waited for its body too): a worker never
        // waits for a client's bytes, so the stream's reads end at once past them.
        DeadlineStream stream(sock, std::move(bytes), Clock::now(), limits_);
        const bool last = served + 1 >= limits_.keepAliveMax;
        bool closed = false;
        if (!process_request(stream, last, closed, nullptr) || closed || last || stream.broken() || !is_running())
            break;
        bytes = stream.leftover();
        ++served;
        // The next request waits in the watcher, unless it is all here already.
        if (!requestComplete(bytes)) {
            watcher_->add(sock, served, std::move(bytes));
            return;
        }
    }
    shutdownSocket(sock);
    closeSocket(sock);
}

}  // namespace server
