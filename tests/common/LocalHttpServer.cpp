/*
 * Runs an httplib server on a loopback port the system picks, on a thread of its own, until
 * destruction.
 */
#include "LocalHttpServer.h"

#include <httplib.h>

#include <chrono>
#include <thread>

LocalHttpServer::LocalHttpServer() : server_(std::make_unique<httplib::Server>()) {}

LocalHttpServer::~LocalHttpServer() {
    // Makes listen_after_bind() return on the server thread; without it the join below would not
    // end.
    server_->stop();
    if (thread_ && thread_->joinable()) thread_->join();
}

int LocalHttpServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

std::string LocalHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
