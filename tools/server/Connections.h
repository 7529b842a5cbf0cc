// How tarvex-server holds its connections: a request gets a worker only once its whole head and
// body have arrived, both within one deadline, the body within 1 MiB.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server {

using Clock = std::chrono::steady_clock;

// Workers made as requests come, up to a bound, never fewer than the requests in hand.
class GrowingPool : public httplib::TaskQueue {
public:
    explicit GrowingPool(size_t most) : most_(most) {}
    ~GrowingPool() override { shutdown(); }
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void work();

    const size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

struct ConnectionLimits {
    std::chrono::milliseconds headDeadline{10000};  // from a request's first byte to its body's end
    std::chrono::milliseconds keepAlive{5000};      // between requests on one connection
    std::chrono::seconds readTimeout{5}, writeTimeout{5};
    size_t keepAliveMax = 5;  // requests on one connection
    size_t workers = 1024;
};

class HeadWatcher;

// httplib's server, but its connections wait for their request heads in one watching thread
// instead of each in a worker of its own. httplib's per-read time-out starts again with every
// byte, so a client sending a byte now and then would hold a worker for as long as it likes, and
// enough of them hold every worker. Here a connection is watched (poll, gathering what comes)
// until its head and then its body (by Content-Length or its chunks) are complete, and closed
// when they are not complete by the deadline, or answered 413 when the body is larger than
// 1 MiB (2 MiB on the wire with a chunked body's framing); only then does a worker read and
// answer the request, from the bytes gathered, never waiting for more. Idle kept-alive
// connections go back to the watcher too. So a crowd of slow clients costs a descriptor each and
// at most a body's bytes, and no worker, and a real request finds a worker at once.
class Server : public httplib::Server {
public:
    explicit Server(const ConnectionLimits& limits);
    ~Server() override;
    // Starts the watcher; false (and why) when it cannot run.
    bool start(std::string& error);

private:
    bool process_and_close_socket(socket_t sock) override;
    void serve(socket_t sock, std::string bytes, size_t served);

    const ConnectionLimits limits_;
    GrowingPool workers_;
    std::unique_ptr<HeadWatcher> watcher_;
};

}  // namespace server
