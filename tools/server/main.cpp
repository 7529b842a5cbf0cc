// tarvex-server: the maker's web server in small, for tests and the demo. Serves the query
// gateway over a SQLite file and static files (with byte ranges) on 127.0.0.1.
#include <httplib.h>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "Connections.h"
#include "Gateway.h"
#include "ServedFile.h"
#include "ServerRules.h"

namespace fs = std::filesystem;

namespace {
// Connections the kernel may hold before they are accepted (the library's own is 5).
constexpr int kListenBacklog = SOMAXCONN;
const char* kGatewayPath = "/tarvexpc/samplecodes/sql-link.php";

const char* kUsage =
    "usage: tarvex-server [--port N] [--db FILE] [--files DIR] [--key KEY]\n"
    "                     [--version N.N] [--update Y|N] [--fault empty|html]\n"
    "                     [--head-deadline MS] [--workers N]\n"
    "  --port N        port on 127.0.0.1 (default 8080; 0 = any free port)\n"
    "  --db FILE       SQLite database, created on first start (default tarvex-server.sqlite)\n"
    "  --files DIR     serve the files below DIR (byte ranges supported)\n"
    "  --key KEY       gateway key (default: the build's key)\n"
    "  --version N.N   set the program's CurrentVersion (\"Version 5.0\" or 5.0)\n"
    "  --update Y|N    set SoftwareUpdate\n"
    "  --fault MODE    gateway misbehaves: 'empty' answers nothing, 'html' answers an HTML error page\n"
    "  --head-deadline MS  a request (request line, header fields and body) must come in full\n"
    "                  within MS milliseconds of its first byte, or the connection is closed\n"
    "                  (default 10000); a body over 1 MiB, chunked or not, is answered 413\n"
    "  --workers N     requests answered at once, each by a thread of its own (default 1024)\n"
    "The first line on stdout is \"listening on http://127.0.0.1:PORT\".";

std::string mimeFor(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".htm" || ext == ".html") return "text/html";
    if (ext == ".txt" || ext == ".hex") return "text/plain";
    return "application/octet-stream";
}

// The file below `root` that a request path names; empty when it leaves the folder or is no file.
fs::path resolve(const fs::path& root, const std::string& urlPath) {
    if (urlPath.find('\0') != std::string::npos) return {};
    const fs::path rel = fs::path(urlPath).relative_path();
    for (const auto& part : rel)
        if (part == "..") return {};
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(root / rel, ec);
    if (ec) return {};
    const auto mismatch = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (mismatch.first != root.end()) return {};
    if (!fs::is_regular_file(full, ec)) return {};
    return full;
}

// The last socket call's error, as the system keeps it.
int socketError() {
#ifdef _WIN32
    return ::WSAGetLastError();
#else
    return errno;
#endif
}

bool addressInUse(int e) {
#ifdef _WIN32
    return e == WSAEADDRINUSE;
#else
    return e == EADDRINUSE;
#endif
}

void serveFile(const httplib::Request& req, const fs::path& file, httplib::Response& res) {
    // Size, validators and bytes all come from the one file opened here, even if the path is
    // replaced meanwhile.
    // Shared by the response's reads and closed after the last one.
    auto in = std::make_shared<ServedFile>();
    if (!in->open(file)) {
        res.status = 404;
        return;
    }
    const auto size = static_cast<size_t>(in->size());
    const std::string etag = server::entityTag(size, in->modifiedNs());
    const std::string lastModified = server::httpDate(in->modifiedSeconds());
    // Two If-Range fields are no validator of ours: an empty one stands for them, and fails.
    std::optional<std::string> ifRange;
    if (req.has_header("If-Range"))
        ifRange = req.get_header_value_count("If-Range") == 1 ? req.get_header_value("If-Range") : std::string();
    const bool rangeHolds =
        server::ifRangeHolds(ifRange ? std::optional<std::string_view>(*ifRange) : std::nullopt, etag, lastModified);
    // The library would cut the body by its own reading of the ranges (several ranges, ends past the
    // file); we decide here and leave it nothing to redo. The request object is the library's own
    // mutable one, only handed to us as const.
    const server::RangeAnswer range = server::planRange(rangeHolds ? req.get_header_value("Range") : "", size);
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", lastModified);
    if (range.kind == server::RangeAnswer::Kind::Unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (size == 0) {
        res.status = 200;
        res.set_content("", mimeFor(file));
        return;
    }
    size_t offset = 0, length = size;
    res.status = 200;
    if (range.kind == server::RangeAnswer::Kind::Part) {
        offset = static_cast<size_t>(range.offset);
        length = static_cast<size_t>(range.length);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                            "/" + std::to_string(size));
    }
    // Read piece by piece as the client takes it: large files never sit whole in memory.
    res.set_content_provider(length, mimeFor(file), [in, offset](size_t at, size_t n, httplib::DataSink& sink) {
        char buf[64 * 1024];
        const std::int64_t got = in->readAt(offset + at, buf, std::min(n, sizeof buf));
        if (got <= 0) return false;
        return sink.write(buf, static_cast<size_t>(got));
    });
}

bool takeValue(int& i, int argc, char** argv, std::string& out) {
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
}

// A whole decimal number from `lowest` to `highest`.
bool takeNumber(int& i, int argc, char** argv, long lowest, long highest, long& out) {
    std::string v;
    if (!takeValue(i, argc, argv, v) || v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(v.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && out >= lowest && out <= highest;
}

// Every waiting client is a descriptor: as many as the system lets this process have.
void raiseDescriptorLimit() {
#ifndef _WIN32
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
#endif
}

struct Options {
    int port = 8080;
    std::string db = "tarvex-server.sqlite", files, key = TARVEX_SERVER_DEFAULT_KEY, version, update, fault;
    bool haveVersion = false, haveUpdate = false;
    server::ConnectionLimits limits;
};

// Reads the command line into `o`. An exit code when the run ends here (help, or a bad argument).
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool ok = true;
        long number = 0;
        if (a == "--port") {
            ok = takeNumber(i, argc, argv, 0, 65535, number);
            o.port = static_cast<int>(number);
        } else if (a == "--head-deadline") {
            ok = takeNumber(i, argc, argv, 1, 3600 * 1000, number);
            o.limits.headDeadline = std::chrono::milliseconds(number);
        } else if (a == "--workers") {
            ok = takeNumber(i, argc, argv, 1, 65536, number);
            o.limits.workers = static_cast<size_t>(number);
        } else if (a == "--db") {
            ok = takeValue(i, argc, argv, o.db);
        } else if (a == "--files") {
            ok = takeValue(i, argc, argv, o.files);
        } else if (a == "--key") {
            ok = takeValue(i, argc, argv, o.key) && !o.key.empty();
        } else if (a == "--version") {
            ok = o.haveVersion = takeValue(i, argc, argv, o.version);
            if (o.version.rfind("Version ", 0) == 0) o.version.erase(0, 8);
        } else if (a == "--update") {
            ok = o.haveUpdate = takeValue(i, argc, argv, o.update);
        } else if (a == "--fault") {
            ok = takeValue(i, argc, argv, o.fault) && (o.fault == "empty" || o.fault == "html");
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage << std::endl;
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "tarvex-server: bad argument: " << a << "\n" << kUsage << std::endl;
            return 1;
        }
    }
    return std::nullopt;
}

// The folder the files are served from: empty when none is asked for. False (and said) when
// what is asked for is no folder.
bool filesRoot(const std::string& files, fs::path& root) {
    if (files.empty()) return true;
    std::error_code ec;
    root = fs::canonical(files, ec);
    if (!ec && fs::is_directory(root)) return true;
    std::cerr << "tarvex-server: not a folder: " << files << std::endl;
    return false;
}

// Address reuse, so a restart listens at once while the last run's connections sit in
// TIME_WAIT; but no port sharing, so a port another server holds is refused, not split.
// (Windows lets a restart listen at once anyway, and its SO_REUSEADDR would share the port:
// there exclusive use is asked instead.) `listener` gets the listening socket.
void setListenOptions(server::Server& svr, std::atomic<socket_t>& listener) {
    svr.set_socket_options([&listener](socket_t sock) {
        const int yes = 1;
#ifdef _WIN32
        ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
        socket_t expected = INVALID_SOCKET;
        listener.compare_exchange_strong(expected, sock);
    });
}

// The query gateway, or the fault it is told to show.
void serveGateway(server::Server& svr, Gateway& gateway, const std::string& key, const std::string& fault) {
    svr.Post(kGatewayPath, [&gateway, key, fault](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
        res.set_header("Connection", "close");
        if (fault == "empty") {
            res.status = 200;
            return;
        }
        if (fault == "html") {
            res.status = 500;
            res.set_content("<html><head><title>500 Internal Server Error</title></head><body>"
                            "<h1>Internal Server Error</h1><p>The server could not run the script.</p></body></html>",
                            "text/html");
            return;
        }
        std::string field, value, current;
        if (req.is_multipart_form_data()) {
            // The program's body ends with the bare boundary (no closing "--"): the parser takes
            // the part all the same and only reports the form as unterminated, which we accept.
            reader(
                [&](const httplib::MultipartFormData& part) {
                    current = part.name;
                    if (field.empty() && (current == "query" || current == "rquery")) field = current;
                    return true;
                },
                [&](const char* data, size_t n) {
                    if (current == field) value.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char*, size_t) { return true; });
        }
        res.status = 200;
        if (field.empty()) {
            res.set_content(Gateway::escape(Gateway::rc4(key, "#ERR#No query was sent.")), "text/plain");
            return;
        }
        res.set_content(gateway.handle(field, value), "text/plain");
    });
}

// Every other path: a file below `root`, or 404.
void serveFiles(server::Server& svr, const fs::path& root) {
    svr.Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) {
        const fs::path file = root.empty() ? fs::path() : resolve(root, req.path);
        if (file.empty()) {
            res.status = 404;
            res.set_content("Not found", "text/plain");
            return;
        }
        serveFile(req, file, res);
    });
}

// Binds 127.0.0.1:`port` (0: any free port) with a backlog a burst of clients does not
// overflow. The port bound, or 0 (and said) when it cannot be.
int bindLocal(server::Server& svr, int port, const std::atomic<socket_t>& listener) {
    const int bound = port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        const int e = socketError();
        std::cerr << "tarvex-server: cannot listen on 127.0.0.1:" << port << ": "
                  << (addressInUse(e) ? "the port is in use by another program" : std::system_category().message(e))
                  << std::endl;
        return 0;
    }
    // The library listens with a backlog of 5, which a burst of clients overflows (SYN retries,
    // seconds of delay); listening again on the same socket raises it.
    if (listener == INVALID_SOCKET || ::listen(listener, kListenBacklog) != 0) {
        std::cerr << "tarvex-server: cannot raise the listen backlog: " << std::system_category().message(socketError())
                  << std::endl;
        return 0;
    }
    return bound;
}
}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A client that goes away mid-answer, or a closed stdout, is no reason to stop serving.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Options o;
    if (const std::optional<int> code = parseOptions(argc, argv, o)) return *code;

    Gateway gateway(o.key);
    std::string error;
    if (!gateway.open(o.db, error) || (o.haveVersion && !gateway.setProgramValue("CurrentVersion", o.version, error)) ||
        (o.haveUpdate && !gateway.setProgramValue("SoftwareUpdate", o.update, error))) {
        std::cerr << "tarvex-server: " << o.db << ": " << error << std::endl;
        return 1;
    }
    fs::path root;
    if (!filesRoot(o.files, root)) return 1;

    raiseDescriptorLimit();
    // Connections wait for their heads and bodies without a worker, each request within its
    // deadline and bodies within 1 MiB (see Connections.h): slow clients, however many, neither
    // hold the workers nor stay for ever.
    server::Server svr(o.limits);
    svr.set_payload_max_length(1 << 20);
    // A short answer goes out at once rather than waiting on the client's delayed acknowledgement.
    svr.set_tcp_nodelay(true);
    std::atomic<socket_t> listener{INVALID_SOCKET};
    setListenOptions(svr, listener);
    serveGateway(svr, gateway, o.key, o.fault);
    serveFiles(svr, root);

    const int bound = bindLocal(svr, o.port, listener);
    if (bound == 0) return 1;
    if (!svr.start(error)) {
        std::cerr << "tarvex-server: " << error << std::endl;
        return 1;
    }
    std::cout << "listening on http://127.0.0.1:" << bound << std::endl;
    std::cerr << "gateway: http://127.0.0.1:" << bound << kGatewayPath << "\n"
              << "database: " << o.db << "\n"
              << "files: " << (root.empty() ? std::string("(none)") : root.string()) << std::endl;
    return svr.listen_after_bind() ? 0 : 1;
}
