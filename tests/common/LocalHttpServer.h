#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// A real HTTP server on 127.0.0.1 running on its own thread, so it answers even while
// the test's window thread is blocked in a request.
class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    httplib::Server& server() { return *server_; }
    // Starts listening on a free port; returns the port.
    int start();
    std::string baseUrl() const;
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<std::thread> thread_;
    int port_ = 0;
};
