/*
 * Answers HTTP requests on a loopback port with scripted replies, including ones that break off,
 * stall, crawl or announce more than they send. One acceptor thread polls the listening socket and
 * a stop pipe and starts a thread for each connection, which reads a request head, takes the next
 * reply and sends it. mutex_ guards the script, the published companions, the logged requests and
 * the list of open sockets, which the test's thread and the connection threads share. The
 * destructor stops the acceptor first, then the connections, and closes the listening socket and
 * the pipe last.
 */
#include <thread>
#include "FaultServer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>

// Xorshift from a fixed seed: every call yields the same stream, so testBytes(300000) is the
// beginning of testBytes(320000). A test that needs a different file must shift or change the
// bytes, not just ask for more.
std::string testBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

namespace {
// The few socket calls that differ between POSIX and Winsock. The stop pipe is a pipe on POSIX
// and a connected loopback pair on Windows, where poll() takes sockets only.
#ifdef _WIN32
struct Winsock {
    Winsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
} winsock;
#define SHUT_RDWR SD_BOTH
#define SHUT_WR SD_SEND
constexpr int kNoSignal = 0;
void closeFd(int fd) { ::closesocket(SOCKET(fd)); }
int pollFds(pollfd* p, unsigned n, int ms) { return ::WSAPoll(p, n, ms); }
// Listens on a port the system picks, connects to it and accepts, all in one thread: the backlog
// completes the connection before accept() is called. As with pipe(), fds[0] is the end to poll
// and fds[1] the end to write.
bool makeStopPipe(int fds[2]) {
    const SOCKET l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    const SOCKET w = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
                    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
                    ::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const SOCKET r = ok ? ::accept(l, nullptr, nullptr) : INVALID_SOCKET;
    ::closesocket(l);
    if (r == INVALID_SOCKET) {
        ::closesocket(w);
        return false;
    }
    fds[0] = int(r);
    fds[1] = int(w);
    return true;
}
void wake(int fd) { ::send(SOCKET(fd), "x", 1, 0); }
#else
// Without this flag a send to a client that has hung up raises SIGPIPE, which would end the test
// program; with it send() just fails.
constexpr int kNoSignal = MSG_NOSIGNAL;
void closeFd(int fd) { ::close(fd); }
int pollFds(pollfd* p, unsigned n, int ms) { return ::poll(p, n, ms); }
bool makeStopPipe(int fds[2]) { return ::pipe(fds) == 0; }
// The byte is never read back, so the pipe stays readable and one wake reaches every thread that
// polls it, now or later.
void wake(int fd) { (void)!::write(fd, "x", 1); }
#endif

pollfd readable(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return p;
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const auto k = ::send(fd, p, n, kNoSignal);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The search runs on a lower-cased copy of equal length, so its offsets fit the original. The
// leading CRLF in the key keeps "Range" from matching inside "If-Range".
std::string headerValue(const std::string& head, const std::string& name) {
    const std::string h = lower(head);
    const std::string key = "\r\n" + lower(name) + ":";
    const size_t at = h.find(key);
    if (at == std::string::npos) return {};
    size_t from = at + key.size();
    while (from < head.size() && head[from] == ' ') ++from;
    const size_t end = head.find("\r\n", from);
    return head.substr(from, end - from);
}
}  // namespace

FaultServer::FaultServer(std::string body) : body_(std::move(body)) {
    listenFd_ = int(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname() below reads back which one, for
    // url() and port().
    a.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!makeStopPipe(stopPipe_)) stopPipe_[0] = stopPipe_[1] = -1;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Joining the acceptor first means no further entry reaches threads_ or open_. Shutting the open
// sockets down then frees threads blocked in recv() or send(), and the pipe closes last because
// waiting threads still poll it.
FaultServer::~FaultServer() {
    stopping_ = true;
    if (stopPipe_[1] >= 0) wake(stopPipe_[1]);
    acceptor_.join();
    {
        // Released before the joins: each connection thread takes this mutex on its way out and
        // would otherwise never finish.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    closeFd(listenFd_);
    closeFd(stopPipe_[0]);
    closeFd(stopPipe_[1]);
}

// Does not reset the request count that picks the reply: on a server that has already answered two
// requests, a new script of two begins with its second reply. The list must not be empty, as
// serve() falls back on its last entry.
void FaultServer::script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(replies);
}

std::string FaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The path must match the request line exactly; when one is published twice, the later content
// wins, and publishSilence() beats both.
void FaultServer::publish(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.emplace_back(path, std::move(content));
}

void FaultServer::publishSilence(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_.push_back(path);
}

std::vector<std::string> FaultServer::companionRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return companionRequests_;
}

std::vector<std::string> FaultServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FaultServer::header(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(headerValue(r, name));
    return out;
}

void FaultServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {readable(listenFd_), readable(stopPipe_[0])};
        if (pollFds(p, 2, -1) < 0) continue;
        if (stopping_ || (p[1].revents & POLLIN)) return;
        const int fd = int(::accept(listenFd_, nullptr, nullptr));
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// One pass of the loop per request. Bytes received past a head stay in pending for the next pass,
// which only a keepOpen reply reaches.
void FaultServer::serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        while (pending.find("\r\n\r\n") == std::string::npos) {
            const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0) break;
            pending.append(buf, static_cast<size_t>(k));
        }
        const size_t end = pending.find("\r\n\r\n");
        const std::string head = end == std::string::npos ? pending : pending.substr(0, end + 4);
        pending.erase(0, head.size());
        // "GET /path HTTP/1.1": a checksum or signature beside a file is answered on its own.
        const size_t sp1 = head.find(' '), sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        const std::string path = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto endsWith = [&](const char* suffix) {
            const std::string s(suffix);
            return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
        };
        if (endsWith(".sha256") || endsWith(".sig")) {
            std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            bool silent = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                companionRequests_.push_back(head);
                silent = std::find(silent_.begin(), silent_.end(), path) != silent_.end();
                for (const auto& p : published_)
                    if (p.first == path)
                        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(p.second.size()) +
                                 "\r\nConnection: close\r\n\r\n" + p.second;
            }
            if (silent) waitForClose(fd);
            else sendAll(fd, answer);
            break;
        }
        Reply r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With a script of two, the requests get replies 0, 1, 1, 1 and so on. Choosing and
            // logging under one lock keeps two connections from taking the same step.
            const size_t i = std::min(requests_.size(), script_.size() - 1);
            r = script_[i];
            if (!head.empty()) requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
        }
        if (head.empty()) break;
        switch (r.kind) {
            case Reply::Kind::Raw: sendAll(fd, r.raw); break;
            case Reply::Kind::Hang: waitForClose(fd); break;
            case Reply::Kind::Trickle: {
                const size_t burst = std::min(r.burst, r.raw.size());
                if (!sendAll(fd, r.raw.data(), burst)) break;
                for (size_t i = burst; i < r.raw.size(); ++i)
                    if (!pause(r.everyMs) || !sendAll(fd, r.raw.data() + i, 1)) break;
                break;
            }
            case Reply::Kind::Endless: {
                if (!sendAll(fd, r.raw)) break;
                const std::string block(64 * 1024, 'A');
                // Paced a little: a flood faster than the client's network thread can shut down
                // only makes that thread outlive the client under the sanitizers.
                while (!stopping_ && sendAll(fd, block)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                break;
            }
            case Reply::Kind::File: sendFile(fd, r, head); break;
        }
        if (!r.keepOpen) break;
    }
    ::shutdown(fd, SHUT_WR);
    {
        // Leaves open_ before the close, or the destructor could shut down a descriptor the system
        // has meanwhile given to something else.
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    closeFd(fd);
}

// Says nothing more until the client gives up or the server stops.
void FaultServer::waitForClose(int fd) {
    char buf[4096];
    pollfd p[2] = {readable(fd), readable(stopPipe_[0])};
    while (pollFds(p, 2, -1) > 0) {
        if (p[1].revents) break;
        if (p[0].revents && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
}

// A sleep the stop pipe can cut short: poll() returns 0 only when the whole time has passed.
bool FaultServer::pause(int ms) {
    pollfd p = readable(stopPipe_[0]);
    return pollFds(&p, 1, ms) == 0 && !stopping_;
}

void FaultServer::sendFile(int fd, const Reply& r, const std::string& head) {
    size_t from = 0;
    const std::string& body = r.body.empty() ? body_ : r.body;
    const std::string range = headerValue(head, "Range");
    const std::string ifRange = headerValue(head, "If-Range");
    // If-Range: the range only while the file is still the one the client began with.
    const bool sameFile = ifRange.empty() || r.ignoreIfRange || (!r.etag.empty() && ifRange == r.etag) ||
                          (!r.lastModified.empty() && ifRange == r.lastModified);
    // A Range of "bytes=0-" counts too, so even a first request gets a 206 unless the reply says
    // otherwise.
    const bool partial = r.partFrom >= 0 || (!r.ignoreRange && sameFile && range.rfind("bytes=", 0) == 0);
    // Only the start of the range is used: "bytes=95904-" of 300000 bytes sends the last 204096.
    // The clamp keeps substr() from throwing on a start past the end.
    if (partial) from = std::min<size_t>(r.partFrom >= 0 ? r.partFrom : std::stoul(range.substr(6)), body.size());
    const std::string part = body.substr(from);

    std::string h;
    if (r.noHeaders) {
        h = "HTTP/1.1 200 OK\r\n\r\n";
    } else {
        h = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        if (partial)
            h += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                 std::to_string(body.size()) + "\r\n";
        if (!r.etag.empty()) h += "ETag: " + r.etag + "\r\n";
        if (!r.lastModified.empty()) h += "Last-Modified: " + r.lastModified + "\r\n";
        if (!r.date.empty()) h += "Date: " + r.date + "\r\n";
        // The full length is announced even when dropAt or stallAt will send less; that gap is how
        // the client can tell.
        h += r.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                       : "Content-Length: " + std::to_string(part.size()) + "\r\n";
        h += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    }
    if (!sendAll(fd, h)) return;
    // Counted from the start of the part sent, not of the file.
    const size_t limit = r.dropAt >= 0 ? std::min(part.size(), static_cast<size_t>(r.dropAt)) : part.size();
    if (r.chunked) {
        for (size_t at = 0; at < limit; at += 4000) {
            const size_t n = std::min<size_t>(4000, limit - at);
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", n);
            if (!sendAll(fd, len) || !sendAll(fd, part.data() + at, n) || !sendAll(fd, "\r\n")) return;
        }
        // Only a complete body gets the zero chunk that marks its end.
        sendAll(fd, r.dropAt < 0 ? std::string("0\r\n\r\n") : r.chunkTail);
        return;
    }
    if (r.stallAt >= 0) {
        if (sendAll(fd, part.data(), std::min(part.size(), static_cast<size_t>(r.stallAt)))) waitForClose(fd);
        return;
    }
    sendAll(fd, part.data(), limit);
}
