// Programming benchmark: `tarvex-flash program` writes and verifies a full image on the
// simulated scale.
//  (a) true 19200-baud wire timing: the run's wall time against the wire's own time for the
//      same frames, and the CPU the program used while it waited for the line;
//  (b) an instant scale: the program's own cost per exchange (start-up and file loading taken
//      out by a run that stops after five exchanges).
// With --log, what the support trace (tarvex-flash --log) costs: (b) also runs each case with a
// trace, and (a) runs three more times, with, with and without a trace (ABBA, so a drift of the
// machine falls on both sides), and checks the full run's trace against its size bound.
// Usage: bench-programming [--skip-wire] [--repeat N] [--sim PATH] [--log]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SampleUpdate.h"
#include "SimProcess.h"

extern char** environ;

namespace {
using bench::argvOf;
using bench::now;
using bench::seconds;

const char* kFlash = TARVEX_FLASH_PATH;
const char* kSim = TARVEX_SIM_PATH;  // --sim PATH: another simulator build, to compare timing models

// The simulator of --sim, or the build's.
struct Sim : bench::SimProcess {
    explicit Sim(std::vector<std::string> options) : SimProcess(kSim, std::move(options)) {}
};

using bench::Run;

// `trace`: a file for tarvex-flash --log, or empty for none.
Run flash(const std::string& device, const std::string& hex, const std::string& trace = {}) {
    std::vector<std::string> args{"program", "--port", device, "--file", hex};
    if (!trace.empty()) args.insert(args.end(), {"--log", trace});
    return bench::runProgram(kFlash, args);
}

// The same frames as a full run, sent by the barest client (blocking reads, no event loop):
// what the simulated line itself takes, overheads of its timing model included.
double selfCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

Run bareClient(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) std::exit(1);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    auto exchange = [fd](std::vector<unsigned char> frame, size_t need) {
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::exit(1);
        unsigned char buf[512];
        size_t got = 0;
        while (got < need) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) std::exit(1);
            got += static_cast<size_t>(n);
        }
    };
    const double t0 = now(), c0 = selfCpu();
    exchange({0xB4, 0x07, 0x00}, 131);
    exchange({0x1E, 0x12, 0x34, 0x56, 0x78}, 1);
    for (int a = 0; a < 0x10000; a += 128) {
        std::vector<unsigned char> f(131, 0xFF);
        f[0] = 0xC3, f[1] = static_cast<unsigned char>(a >> 8), f[2] = static_cast<unsigned char>(a & 0xFF);
        exchange(f, 1);
    }
    for (int a = 0; a < 0x10000; a += 128)
        exchange({0xB4, static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a & 0xFF)}, 131);
    const unsigned char end = 0x4B;
    if (write(fd, &end, 1) != 1) std::exit(1);
    Run r;
    r.wall = now() - t0;
    r.cpu = selfCpu() - c0;
    r.exitCode = 0;
    close(fd);
    return r;
}

std::string writeHex(const std::string& dir) {
    const std::string path = dir + "/TarvexUK_APROM.hex";
    const std::string text = SampleUpdate::intelHex(SampleUpdate::image());
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::exit(1);
    std::fclose(f);
    return path;
}

// The size of a trace, and whether it says it was cut.
struct TraceFile {
    long bytes = -1;
    bool cut = false;
};
TraceFile readTrace(const std::string& path) {
    TraceFile t;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return t;
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    t.bytes = static_cast<long>(text.size());
    t.cut = text.find("trace cut here") != std::string::npos;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool wire = true, log = false;
    int repeat = 7;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--skip-wire")) wire = false;
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--sim") && i + 1 < argc) kSim = argv[++i];
        else if (!std::strcmp(argv[i], "--log")) log = true;
        else {
            std::fprintf(stderr, "usage: bench-programming [--skip-wire] [--repeat N] [--sim PATH] [--log]\n");
            return 1;
        }
    }
    char tmpl[] = "/tmp/tarvex-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string hex = writeHex(dir);
    const std::string trace = log ? dir + "/trace.log" : std::string();

    // Frames and replies of one full run: serial read, serial, 512 writes, 512 reads, end.
    constexpr int kExchanges = 1 + 1 + 512 + 512;
    constexpr long kBytes = (3 + 131) + (5 + 1) + 512L * (131 + 1) + 512L * (3 + 131) + 1;
    bool allMet = true;

    // (b) first: it is quick.
    std::vector<double> full, brief, fullCpu, briefCpu, tracedFullCpu, tracedBriefCpu;
    for (int i = 0; i < repeat; ++i) {
        for (const bool traced : {false, true}) {
            if (traced && !log) continue;
            {
                Sim sim({});
                const Run r = flash(sim.device, hex, traced ? trace : std::string());
                if (r.exitCode != 0) {
                    std::fprintf(stderr, "bench: tarvex-flash program exited %d\n", r.exitCode);
                    return 1;
                }
                if (traced) {
                    tracedFullCpu.push_back(r.cpu);
                } else {
                    full.push_back(r.wall);
                    fullCpu.push_back(r.cpu);
                }
            }
            {
                // Serial read and four refused presentations: start-up, file and five exchanges.
                Sim sim({"--refuse-serial", "always"});
                const Run r = flash(sim.device, hex, traced ? trace : std::string());
                if (traced) {
                    tracedBriefCpu.push_back(r.cpu);
                } else {
                    brief.push_back(r.wall);
                    briefCpu.push_back(r.cpu);
                }
            }
        }
    }
    // The program's own cost is its CPU time; the wall time adds the simulator's turn and the
    // pseudo-terminal, and on a busy machine the wait for a free core.
    const double cpuPerExchange = (median(fullCpu) - median(briefCpu)) / (kExchanges - 5);
    const double wallPerExchange = (median(full) - median(brief)) / (kExchanges - 5);
    const bool bMet = cpuPerExchange <= 0.2e-3;
    allMet &= bMet;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("instant scale (median of %d, load average %.1f): full run %.1f ms wall / %.1f ms CPU; "
                "start-up, file and 5 exchanges %.1f ms wall / %.1f ms CPU\n",
                repeat, load[0], median(full) * 1e3, median(fullCpu) * 1e3, median(brief) * 1e3,
                median(briefCpu) * 1e3);
    std::printf("  program's cost per exchange (CPU): %.3f ms (target <= 0.200 ms) %s\n", cpuPerExchange * 1e3,
                bMet ? "met" : "MISSED");
    std::printf("  round trip per exchange (wall, with the simulator): %.3f ms\n", wallPerExchange * 1e3);
    if (log) {
        const double traced = (median(tracedFullCpu) - median(tracedBriefCpu)) / (kExchanges - 5);
        std::printf(
            "  with --log: %.3f ms per exchange (CPU), the trace adds %.1f us an exchange, %.1f ms a full run\n",
            traced * 1e3, (traced - cpuPerExchange) * 1e6, (traced - cpuPerExchange) * kExchanges * 1e3);
    }

    if (wire) {
        const double wireTime = kBytes * 10.0 / 19200.0;
        Run bare;
        {
            Sim sim({"--wire-timing"});
            bare = bareClient(sim.device);
        }
        Run r;
        {
            Sim sim({"--wire-timing"});
            r = flash(sim.device, hex);
        }
        if (r.exitCode != 0) {
            std::fprintf(stderr, "bench: tarvex-flash program exited %d\n", r.exitCode);
            return 1;
        }
        const double ratio = r.wall / wireTime;
        const double cpuShare = r.cpu / r.wall;
        const bool ratioMet = ratio <= 1.02, cpuMet = cpuShare <= 0.05;
        allMet &= ratioMet && cpuMet;
        std::printf("19200-baud scale: wire time %.2f s (%ld bytes), run %.2f s, CPU %.3f s\n", wireTime, kBytes,
                    r.wall, r.cpu);
        std::printf("  run / wire time: %.4f (target <= 1.02) %s\n", ratio, ratioMet ? "met" : "MISSED");
        std::printf("  the same frames from a bare blocking client: %.2f s (%.4f x wire time), CPU %.3f s; the program "
                    "adds %.2f s, %.2f ms per exchange\n",
                    bare.wall, bare.wall / wireTime, bare.cpu, r.wall - bare.wall,
                    (r.wall - bare.wall) / kExchanges * 1e3);
        std::printf("  CPU / wall time: %.2f%% (target <= 5%%) %s\n", cpuShare * 100, cpuMet ? "met" : "MISSED");

        if (log) {
            // With, with, without: the run above and the last one frame the two with a trace.
            std::vector<double> plain{r.wall}, traced;
            for (const std::string& withTrace : {trace, trace, std::string()}) {
                Sim sim({"--wire-timing"});
                const Run t = flash(sim.device, hex, withTrace);
                if (t.exitCode != 0) {
                    std::fprintf(stderr, "bench: tarvex-flash program exited %d\n", t.exitCode);
                    return 1;
                }
                (withTrace.empty() ? plain : traced).push_back(t.wall);
                std::printf("  %s --log: run %.2f s, run / wire time %.4f, CPU %.3f s\n",
                            withTrace.empty() ? "without" : "with   ", t.wall, t.wall / wireTime, t.cpu);
            }
            const double without = (plain[0] + plain[1]) / 2, with = (traced[0] + traced[1]) / 2;
            const double cost = (with - without) / without;
            const TraceFile file = readTrace(trace);
            constexpr long kBound = 1L << 20;  // Trace::kMaxBytes
            const bool costMet = cost <= 0.005, sizeMet = file.bytes > 0 && file.bytes < kBound && !file.cut;
            allMet &= costMet && sizeMet;
            std::printf("  run / wire time without --log %.4f, with --log %.4f (means of two): the trace costs %+.2f%% "
                        "(target <= 0.5%%) %s\n",
                        without / wireTime, with / wireTime, cost * 100, costMet ? "met" : "MISSED");
            std::printf("  trace of a full run: %ld bytes%s (bound %ld) %s\n", file.bytes, file.cut ? ", CUT" : "",
                        kBound, sizeMet ? "met" : "MISSED");
        }
    }
    std::remove(hex.c_str());
    if (log) std::remove(trace.c_str());
    rmdir(dir.c_str());
    std::printf(allMet ? "all targets met\n" : "some targets MISSED\n");
    return 0;
}
