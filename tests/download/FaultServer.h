#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP server on 127.0.0.1 that misbehaves on purpose. It runs on its own threads, so it
// answers while the test's window thread waits in a download. Each request takes the next reply of
// the script; the last one repeats.
class FaultServer {
public:
    struct Reply {
        enum class Kind { File, Raw, Hang, Trickle, Endless } kind = Kind::File;
        bool ignoreRange = false;    // File: 200 with the whole body even to a range request
        bool ignoreIfRange = false;  // File: the range asked for even when If-Range names another version
        bool chunked = false;        // File: chunked transfer coding, no length
        bool noHeaders = false;      // File: a status line and no header lines; the body ends at close
        long dropAt = -1;            // File: close the connection after this many body bytes
        long stallAt = -1;           // File: fall silent after this many body bytes
        long partFrom = -1;          // File: answer 206 from this byte whatever range was asked
        std::string chunkTail;       // File, chunked with dropAt: sent after the good chunks, then close
        std::string etag;            // File: its ETag; an If-Range that matches neither validator gets 200
        std::string lastModified;    // File: its Last-Modified
        std::string date;            // File: the reply's Date; "": none
        std::string body;            // File: serve this instead of the server's body (a changed file)
        std::string raw;             // Raw, Trickle, Endless: these bytes first
        size_t burst = 0;            // Trickle: bytes of `raw` sent at once; the rest one by one
        int everyMs = 0;             // Trickle: pause before each further byte
        bool keepOpen = false;       // Raw: the connection stays open for the next request
    };
    static Reply file() { return {}; }
    static Reply dropAt(long n) {
        Reply r;
        r.dropAt = n;
        return r;
    }
    static Reply stallAt(long n) {
        Reply r;
        r.stallAt = n;
        return r;
    }
    // `r` with an entity tag, so that a drop can be resumed where it broke off.
    static Reply tagged(Reply r) {
        r.etag = "\"t1\"";
        return r;
    }
    static Reply raw(std::string bytes) {
        Reply r;
        r.kind = Reply::Kind::Raw;
        r.raw = std::move(bytes);
        return r;
    }
    // `bytes` on a connection that stays open, as a keep-alive server answers.
    static Reply rawKeepOpen(std::string bytes) {
        Reply r = raw(std::move(bytes));
        r.keepOpen = true;
        return r;
    }
    // Chunked: `good` bytes in proper chunks, then `tail` (a broken chunk-size line, say), then close.
    static Reply brokenChunks(long good, std::string tail) {
        Reply r;
        r.chunked = true;
        r.dropAt = good;
        r.chunkTail = std::move(tail);
        return r;
    }
    // Chunked bodies that break off after `good` bytes, each way a client must not take for whole.
    struct Named {
        const char* name;
        Reply reply;
    };
    static std::vector<Named> brokenChunkedBodies(long good) {
        return {{"chunk size zz", brokenChunks(good, "zz\r\nmore\r\n")},
                {"chunk size past 64 bits", brokenChunks(good, "ffffffffffffffff\r\nxx\r\n")},
                {"negative chunk size", brokenChunks(good, "-400\r\nxx\r\n")},
                {"closed before the last chunk", brokenChunks(good, "")}};
    }
    static Reply partFrom(long from) {
        Reply r;
        r.partFrom = from;
        return r;
    }
    // `raw` with all but its first `burst` bytes sent one at a time, `everyMs` apart.
    static Reply trickle(std::string bytes, size_t burst, int everyMs) {
        Reply r;
        r.kind = Reply::Kind::Trickle;
        r.raw = std::move(bytes);
        r.burst = burst;
        r.everyMs = everyMs;
        return r;
    }
    // `head`, then a body that never ends.
    static Reply endless(std::string head) {
        Reply r;
        r.kind = Reply::Kind::Endless;
        r.raw = std::move(head);
        return r;
    }
    static Reply hang() {
        Reply r;
        r.kind = Reply::Kind::Hang;
        return r;
    }

    explicit FaultServer(std::string body);
    ~FaultServer();

    void script(std::vector<Reply> replies);
    // What the server publishes beside its files: a request for a path ending in ".sha256" or
    // ".sig" gets this content, or 404 when none was published. Such requests take no reply of
    // the script and are kept apart from requests().
    void publish(const std::string& path, std::string content);
    // A request for `path` gets no answer at all.
    void publishSilence(const std::string& path);
    std::vector<std::string> companionRequests() const;
    int port() const { return port_; }
    std::string url(const std::string& path = "/files/update.hex") const;
    const std::string& body() const { return body_; }
    // Request heads received so far, and the value of one header in each ("" when absent).
    std::vector<std::string> requests() const;
    std::vector<std::string> header(const std::string& name) const;

private:
    void acceptLoop();
    void serve(int fd);
    void sendFile(int fd, const Reply& r, const std::string& head);
    void waitForClose(int fd);
    bool pause(int ms);  // false when the server is stopping

    std::string body_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Reply> script_{file()};
    std::vector<std::string> requests_;
    std::vector<std::pair<std::string, std::string>> published_;
    std::vector<std::string> silent_;
    std::vector<std::string> companionRequests_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Deterministic bytes that are not all alike, so that a misplaced piece shows.
std::string testBytes(size_t n);
