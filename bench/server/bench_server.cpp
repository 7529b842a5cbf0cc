// tarvex-server under load, over loopback: requests a second and latencies with N clients at
// once (each request on a new connection), then the same with 150 slow clients holding
// half-sent requests open, then one client's latency beside 1,100 clients trickling their heads
// in (and whether the server closes them at the head deadline), then 1,000 reports sent at the
// same instant. Every answer is checked.
//   bench-server [--server PATH] [--clients LIST] [--seconds S] [--slow N] [--trickle N] [--reports N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDate>
#include <QString>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimProcess.h"
#include "core/config/Settings.h"
#include "core/gateway/clsRC4.h"
#include "core/gateway/modQuery.h"

// Starts a server process in a scratch folder, learns its port from the first line it prints, and
// drives it from threads that talk to it over loopback. Complete requests go through roundTrip,
// which turns a failure into an empty answer that its callers then count as failed. The load
// phases run one after another against the same server, and each set of slow clients lives in its
// own block, so its connections are closed before the next phase starts. Once the server is up,
// the exit status depends on the simultaneous reports alone; failures under load are only printed.
extern char** environ;

namespace {
constexpr int kAnswerDeadlineMs = 10000;  // a client that waits longer counts the request as failed
constexpr double kHeadDeadlineS = 10;     // the server's default deadline for a request head

// The kernel's count of connections dropped because a listen queue was full.
long listenOverflows() {
    // The file holds pairs of lines: a line of names, then a line of values with the same prefix.
    // Reading two lines at a time keeps each pair together, and the inner loop steps through both
    // so that the nth value belongs to the nth name.
    std::ifstream f("/proc/net/netstat");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    // -1 means the count is unavailable; main prints the difference only when both of its readings
    // are zero or more.
    return -1;
}

// Returns a connected, blocking descriptor that the caller must close, or -1 with nothing left
// open.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, a small write could be held back until the previous one is acknowledged, which
    // would distort the latencies.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// One request on a new connection; the whole answer (the server closes after it), or "" on
// failure or past the deadline.
std::string roundTrip(int port, const std::string& request) {
    // Taken before connecting, so time spent connecting and sending is subtracted from what the
    // receive loop may still wait.
    const double deadline = bench::now() + kAnswerDeadlineMs / 1000.0;
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::string answer;
    size_t sent = 0;
    // send may accept only part of the request, so the loop goes on from the first byte not yet
    // taken.
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a connection closed by the server show as an error here; otherwise
        // SIGPIPE would end the whole benchmark.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return {};
        }
        sent += static_cast<size_t>(n);
    }
    char buf[16384];
    for (;;) {
        // Worked out afresh on each pass, so an answer that arrives in small pieces cannot extend
        // the deadline: 9.2 s after the start, poll gets about 800 ms.
        const int left = static_cast<int>((deadline - bench::now()) * 1000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            // A partial answer is dropped, so a caller cannot take a truncated one for a success.
            answer.clear();
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A receive error discards what came before it, while 0 is the server's orderly close and
        // keeps the answer.
        if (n < 0) answer.clear();
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Skips the four bytes of the blank line: "HTTP/1.1 200 OK\r\n\r\nhi" gives "hi". An answer
// without a blank line, the empty one included, gives an empty body.
std::string body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Owns the child process and its folder. The constructor reports failure only by leaving port at
// 0, so check port before using the object.
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string folder;

    Server(const std::string& path) {
        char dir[] = "/tmp/tarvex-bench-server-XXXXXX";
        if (!::mkdtemp(dir)) return;
        folder = dir;
        // load looks for the words "small file" in the answer, so this text and that check must
        // change together.
        std::ofstream(folder + "/small.txt") << "a small file of the kind the program fetches\n";
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args{path, "--port", "0", "--db", folder + "/db.sqlite", "--files", folder};
        auto argv = bench::argvOf(args);
        // After a failed spawn the value of pid can't be relied on; -1 keeps the destructor from
        // signalling some other process.
        if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // The parent has just closed its own write end, so a server that exits before printing a
        // line gives end of file here instead of blocking the read for good.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // atoi stops at the first character that is not a digit, so text after the port does no
        // harm; a line with another beginning leaves port at 0.
        const std::string prefix = "listening on http://127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) port = std::atoi(line.c_str() + prefix.size());
    }
    // Waits for the server to exit before its folder is removed, since the database lies in there.
    // The pid > 0 test matters: kill with -1 would signal every process this user may signal.
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

// Failed requests count in requests and latencies too, so a time-out shows up in the worst
// latency.
struct Figures {
    long requests = 0, failures = 0;
    std::vector<double> latencies;  // seconds
};

// Sorts its own copy and picks index p * size, capped at the last one. Of four values, 0.5 picks
// index 2, the third smallest, and 1.0 gives 4, capped to 3, the largest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// `clients` threads, each sending GET requests one after another for `seconds`.
Figures load(int port, int clients, double seconds) {
    const std::string request = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::mutex m;
    Figures all;
    std::vector<std::thread> threads;
    const double end = bench::now() + seconds;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            // Each thread gathers its own figures and merges them once at the end, so the threads
            // don't contend for the lock while measuring.
            Figures mine;
            // The end is tested only between requests; one begun just before it still runs to
            // completion and is counted.
            while (bench::now() < end) {
                const double t0 = bench::now();
                const std::string a = roundTrip(port, request);
                mine.latencies.push_back(bench::now() - t0);
                ++mine.requests;
                // The empty answer of a failed roundTrip doesn't begin with the status line, so it
                // counts as a failure here.
                if (a.rfind("HTTP/1.1 200", 0) != 0 || body(a).find("small file") == std::string::npos) ++mine.failures;
            }
            std::lock_guard<std::mutex> lock(m);
            all.requests += mine.requests;
            all.failures += mine.failures;
            all.latencies.insert(all.latencies.end(), mine.latencies.begin(), mine.latencies.end());
        });
    for (auto& t : threads) t.join();
    return all;
}

// Slow clients: each sends the start of a request and then one more header byte every two
// seconds, never finishing, so the server's read time-out never frees it.
class SlowClients {
public:
    // The trickle thread starts only after fds_ is complete, and the list isn't changed
    // afterwards; that is why connected() and stillOpen() read it without the lock.
    SlowClients(int port, int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = connectTo(port);
            if (fd < 0) continue;
            // The text stops inside the X-Slow value, so every further "a" just lengthens that
            // header and the head never ends.
            const char head[] = "POST /tarvexpc/samplecodes/sql-link.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            if (::send(fd, head, sizeof head - 1, MSG_NOSIGNAL) > 0) fds_.push_back(fd);
            else ::close(fd);
        }
        trickle_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_);
            // wait_for returns the predicate's value: false after two seconds, which sends the
            // next round of bytes, and true once stop_ is set, which ends the thread without
            // waiting out the interval.
            while (!cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; }))
                for (int fd : fds_)
                    if (::send(fd, "a", 1, MSG_NOSIGNAL) == 1) ++bytes_;
        });
    }
    ~SlowClients() {
        {
            // Setting stop_ under the lock means the wake-up can't fall between the thread's test
            // of the flag and its wait.
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // The thread must end before the descriptors are closed, or it could send on a number
        // already reused for another connection.
        trickle_.join();
        for (int fd : fds_) ::close(fd);
    }
    size_t connected() const { return fds_.size(); }
    // Slow clients the server still has open (a closed one reads as end of file).
    size_t stillOpen() const {
        size_t n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            // A zero time-out only asks for the present state: 0 means nothing to read and no
            // hang-up. A client that was sent an answer therefore no longer counts as open either.
            if (::poll(&p, 1, 0) == 0) ++n;
        }
        return n;
    }

private:
    std::vector<int> fds_;
    std::thread trickle_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    long bytes_ = 0;
};

void printLoad(const char* label, int clients, double seconds, const Figures& f) {
    std::printf("%-26s %7d %9.0f %9.1f %9.1f %9.1f %8ld\n", label, clients, static_cast<double>(f.requests) / seconds,
                percentile(f.latencies, 0.5) * 1000, percentile(f.latencies, 0.99) * 1000,
                percentile(f.latencies, 1.0) * 1000, f.failures);
}

// "1,50,200" gives 1, 50 and 200. An item that isn't a number becomes 0, and load with 0 clients
// returns empty figures.
std::vector<int> parseList(const char* text) {
    std::vector<int> v;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) v.push_back(std::atoi(item.c_str()));
    return v;
}
}  // namespace

int main(int argc, char** argv) {
    std::string serverPath = TARVEX_SERVER_PATH;
    std::vector<int> clientCounts{1, 50, 200};
    double seconds = 3;
    int slowCount = 150, trickleCount = 1100, reports = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null when the option is the last argument, so an option without its value falls through
        // to the usage text.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--server" && v) serverPath = argv[++i];
        else if (a == "--clients" && v) clientCounts = parseList(argv[++i]);
        else if (a == "--seconds" && v) seconds = std::atof(argv[++i]);
        else if (a == "--slow" && v) slowCount = std::atoi(argv[++i]);
        else if (a == "--trickle" && v) trickleCount = std::atoi(argv[++i]);
        else if (a == "--reports" && v) reports = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: bench-server [--server PATH] [--clients LIST] [--seconds S] [--slow N] [--trickle N] "
                         "[--reports N]\n");
            return 1;
        }
    }
    // Every client and slow connection is a descriptor here.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raising the soft limit up to the hard one needs no privilege. It is done before the server
    // starts because a child process inherits the limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    Server server(serverPath);
    if (server.port <= 0) {
        std::fprintf(stderr, "tarvex-server did not start: %s\n", serverPath.c_str());
        return 1;
    }
    std::printf("tarvex-server on 127.0.0.1:%d; each request on a new connection; latency from connect to the "
                "last byte\n\n",
                server.port);
    std::printf("%-26s %7s %9s %9s %9s %9s %8s\n", "run", "clients", "req/s", "p50_ms", "p99_ms", "worst_ms", "failed");
    const long overflowsBefore = listenOverflows();
    for (int n : clientCounts) printLoad("plain", n, seconds, load(server.port, n, seconds));
    {
        SlowClients slow(server.port, slowCount);
        // Gives the server a moment to take up the slow connections before the measuring begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char label[64];
        std::snprintf(label, sizeof label, "with %zu slow clients", slow.connected());
        for (int n : clientCounts) printLoad(label, n, seconds, load(server.port, n, seconds));
        std::printf("slow clients still connected at the end: %zu of %zu\n", slow.stillOpen(), slow.connected());
    }
    // More trickling clients than the server has workers: one client's requests must still be
    // answered at once, and the trickling ones closed once their heads are past the deadline.
    if (trickleCount > 0) {
        const double start = bench::now();
        SlowClients trickling(server.port, trickleCount);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char label[64];
        std::snprintf(label, sizeof label, "with %zu trickling", trickling.connected());
        printLoad(label, 1, seconds, load(server.port, 1, seconds));
        // By default this is 11.5 s after the start: the 10 s deadline and a margin of 1.5 s. The
        // load run uses up part of it, and the loop below waits out the rest.
        const double late = start + kHeadDeadlineS + 1.5;
        while (bench::now() < late) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("trickling clients still connected %.1f s after they began: %zu of %zu\n", bench::now() - start,
                    trickling.stillOpen(), trickling.connected());
    }

    // Reports sent at the same instant, each for its own scale; success is the gateway's
    // "Query Executed!", deciphered.
    const QString key = Settings::fromBuild().gatewayKey;
    // The requests are built before the threads start, so enciphering them isn't part of the
    // measured time.
    std::vector<std::string> requests;
    for (int i = 0; i < reports; ++i) {
        // Report 0 gets 10000000 and report 999 gets 10000999, so no two reports share a serial
        // number.
        const QString serial = QStringLiteral("%1").arg(10000000 + i);
        clsRC4 rc4;
        // Enciphered first and then escaped for the form body; the threads undo it in reverse
        // order, unescaping before they decipher.
        const QString cipher =
            modQuery::UrlEscape(rc4.EncryptString(modQuery::ReportStatement(serial, QDate::currentDate()), key));
        const QByteArray b = modQuery::RequestBody(QStringLiteral("query"), cipher);
        requests.push_back("POST /tarvexpc/samplecodes/sql-link.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                           std::string(modQuery::kContentType) + "\r\nContent-Length: " + std::to_string(b.size()) +
                           "\r\nConnection: close\r\n\r\n" + b.toStdString());
    }
    // Each thread raises ready and then spins on go, so the requests set off together instead of
    // in the order the threads were created.
    std::atomic<int> ok{0}, ready{0};
    std::atomic<bool> go{false};
    // Sized in advance so that each thread writes only its own element and needs no lock.
    std::vector<double> latencies(static_cast<size_t>(reports));
    std::vector<std::thread> threads;
    for (int i = 0; i < reports; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            const double t0 = bench::now();
            const std::string a = roundTrip(server.port, requests[static_cast<size_t>(i)]);
            latencies[static_cast<size_t>(i)] = bench::now() - t0;
            clsRC4 rc4;
            const QString plain = rc4.DecryptString(modQuery::UrlUnescape(QString::fromStdString(body(a))), key);
            if (a.rfind("HTTP/1.1 200", 0) == 0 && plain == QLatin1String(modQuery::kExecutedAnswer)) ++ok;
        });
    while (ready < reports) std::this_thread::yield();
    // By now all threads have checked in, so the time to create them is left out.
    const double t0 = bench::now();
    go = true;
    for (auto& t : threads) t.join();
    const double took = bench::now() - t0;
    std::printf("\n%d simultaneous reports: %d recorded, %.2f s in all, p50 %.1f ms, worst %.1f ms\n", reports,
                ok.load(), took, percentile(latencies, 0.5) * 1000, percentile(latencies, 1.0) * 1000);
    const long overflowsAfter = listenOverflows();
    if (overflowsBefore >= 0 && overflowsAfter >= 0)
        std::printf("listen queue overflows during the run (kernel count, all sockets): %ld\n",
                    overflowsAfter - overflowsBefore);
    return ok == reports ? 0 : 1;
}
