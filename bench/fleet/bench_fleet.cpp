// Fleet benchmark: one `tarvex-flash program` run programs N simulated scales at once, each at
// true 19200-baud timing with its own serial number. Per N: the run's wall time against one
// scale's, the program's CPU share of one core, its peak resident memory and what each extra
// scale adds to it. Every scale's memory must end as the image with its own serial number packed
// and the run must exit 0; only those two are read, never the program's stdout, whose wording
// differs between the one-port and the many-port program.
// Usage: bench-fleet [--counts 1,4,8] [--sim PATH] [--flash PATH]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SampleUpdate.h"
#include "SimProcess.h"

extern char** environ;

namespace {
using bench::argvOf;
using bench::now;
using bench::seconds;

const char* kFlash = TARVEX_FLASH_PATH;  // --flash PATH: another build of the program
const char* kSim = TARVEX_SIM_PATH;      // --sim PATH: another simulator build

constexpr double kRatioTarget = 1.05;       // N scales against one scale's wall time
constexpr double kCpuTarget = 0.05;         // of one core, over the wall time
constexpr double kMiBPerScaleTarget = 1.0;  // "flat": what one more scale may add to the peak
// A run taking longer than this per scale is hung, not slow: one scale at wire speed takes 71 s,
// and a program that took the scales one after another still fits.
constexpr unsigned kDeadlinePerScale = 150;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench-fleet: FAILED: %s\n", what.c_str());
    std::exit(1);
}

// Eight decimal digits, different for every index and with varied digits, so a dump that went to
// the wrong scale does not match.
std::string serialFor(unsigned index) {
    char s[16];
    std::snprintf(s, sizeof s, "%08u", 10000000u + static_cast<unsigned>((index + 1ull) * 12345679ull % 90000000ull));
    return s;
}

std::string expectedImage(const std::string& serial) {
    std::string img = SampleUpdate::image();
    for (int k = 0; k < 4; ++k)
        img[0x0700 + k] = static_cast<char>((serial[2 * k] - '0') * 16 + (serial[2 * k + 1] - '0'));
    return img;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeUpdate(const std::string& path) {
    std::vector<std::string> args{kSim, "--write-update", path};
    auto argv = argvOf(args);
    pid_t pid;
    if (posix_spawn(&pid, kSim, nullptr, nullptr, argv.data(), environ) != 0) fail(std::string("cannot start ") + kSim);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || readFile(path).empty())
        fail("tarvex-scale-sim --write-update did not write " + path);
}

void onAlarm(int) {}

struct Run {
    double wall = 0, cpu = 0, peakMiB = 0;
};

// One `tarvex-flash program` for all the scales; fails the benchmark unless it exits 0.
Run flash(const std::vector<std::string>& devices, const std::string& hex, const std::string& outPath,
          const std::string& errPath, const std::function<void()>& tellSims) {
    std::vector<std::string> args{kFlash, "program", "--file", hex};
    for (const auto& d : devices) args.insert(args.end(), {"--port", d});
    auto argv = argvOf(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const double t0 = now();
    if (posix_spawn(&pid, kFlash, &fa, nullptr, argv.data(), environ) != 0) fail(std::string("cannot start ") + kFlash);
    posix_spawn_file_actions_destroy(&fa);
    const unsigned deadline = kDeadlinePerScale * static_cast<unsigned>(devices.size());
    alarm(deadline);
    int status = 0;
    rusage ru{};
    pid_t got = wait4(pid, &status, 0, &ru);
    const double wall = now() - t0;
    alarm(0);
    if (got < 0 && errno == EINTR) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &ru);
        tellSims();
        fail("tarvex-flash program did not end within " + std::to_string(deadline) + " s; its stderr is in " + errPath);
    }
    if (got != pid) fail("wait4 on tarvex-flash failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                                  : "was ended by signal " + std::to_string(WTERMSIG(status));
        std::fprintf(stderr, "--- tarvex-flash stderr (%s):\n%s---\n", errPath.c_str(), readFile(errPath).c_str());
        tellSims();
        fail("tarvex-flash program with " + std::to_string(devices.size()) + " scale(s) " + how);
    }
    Run r;
    r.wall = wall;
    r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    r.peakMiB = ru.ru_maxrss / 1024.0;  // KiB on Linux
    return r;
}

// Programs `count` scales in one run and checks every scale's memory afterwards.
Run programFleet(unsigned count, const std::string& dir, const std::string& hex) {
    const std::string tag = dir + "/n" + std::to_string(count);
    std::vector<std::string> serials, dumps, devices;
    std::vector<std::unique_ptr<bench::SimProcess>> sims;
    for (unsigned i = 0; i < count; ++i) {
        serials.push_back(serialFor(i));
        dumps.push_back(tag + "-scale" + std::to_string(i + 1) + ".bin");
        std::remove(dumps.back().c_str());  // a stale dump must not pass
        sims.push_back(std::make_unique<bench::SimProcess>(
            kSim, std::vector<std::string>{"--wire-timing", "--serial", serials.back(), "--dump", dumps.back()}));
        devices.push_back(sims.back()->device);
    }
    const Run r = flash(devices, hex, tag + "-stdout.txt", tag + "-stderr.txt", [&] {
        for (unsigned i = 0; i < count; ++i)
            if (const std::string how = sims[i]->endedAlone(); !how.empty())
                std::fprintf(stderr, "bench-fleet: the simulator of scale %u (%s) %s before the run ended\n", i + 1,
                             devices[i].c_str(), how.c_str());
    });
    sims.clear();  // each simulator writes its dump as it exits
    for (unsigned i = 0; i < count; ++i) {
        const std::string got = readFile(dumps[i]);
        const std::string want = expectedImage(serials[i]);
        if (got == want) continue;
        if (got.size() != want.size())
            fail("scale " + std::to_string(i + 1) + " (" + devices[i] + ", serial " + serials[i] + "): dump " +
                 dumps[i] + " has " + std::to_string(got.size()) + " bytes, not " + std::to_string(want.size()));
        const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
        char where[64];
        std::snprintf(where, sizeof where, "first difference at %04lX (%02X, wanted %02X)", static_cast<long>(at),
                      static_cast<unsigned char>(got[at]), static_cast<unsigned char>(want[at]));
        fail("scale " + std::to_string(i + 1) + " (" + devices[i] + ", serial " + serials[i] +
             "): memory is not the image with its serial number packed; " + where + " in " + dumps[i]);
    }
    for (const auto& d : dumps) std::remove(d.c_str());
    std::remove((tag + "-stdout.txt").c_str());
    std::remove((tag + "-stderr.txt").c_str());
    return r;
}

std::vector<unsigned> parseCounts(const char* text) {
    std::vector<unsigned> counts;
    std::string s = text;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = std::min(s.find(',', start), s.size());
        const std::string item = s.substr(start, end - start);
        char* rest = nullptr;
        const long n = std::strtol(item.c_str(), &rest, 10);
        if (item.empty() || *rest || n < 1 || n > 999) return {};
        counts.push_back(static_cast<unsigned>(n));
        start = end + 1;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> counts{1, 4, 8};
    const char* usage = "usage: bench-fleet [--counts 1,4,8] [--sim PATH] [--flash PATH]\n";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--counts") && i + 1 < argc) {
            counts = parseCounts(argv[++i]);
            if (counts.empty()) {
                std::fprintf(stderr, "bench-fleet: --counts takes numbers from 1 to 999, comma-separated\n%s", usage);
                return 1;
            }
        } else if (!std::strcmp(argv[i], "--sim") && i + 1 < argc) {
            kSim = argv[++i];
        } else if (!std::strcmp(argv[i], "--flash") && i + 1 < argc) {
            kFlash = argv[++i];
        } else {
            std::fprintf(stderr, "%s", usage);
            return 1;
        }
    }
    // Every ratio is to one scale's run, so that one always runs, and first.
    counts.push_back(1);
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    struct sigaction sa {};
    sa.sa_handler = onAlarm;  // no SA_RESTART: the alarm must break the wait
    sigaction(SIGALRM, &sa, nullptr);

    char tmpl[] = "/tmp/tarvex-bench-fleet-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    const std::string dir = tmpl;
    const std::string hex = dir + "/TarvexUK_APROM.hex";
    writeUpdate(hex);

    // Frames and replies of one scale's run: serial read, serial, 512 writes, 512 reads, end.
    constexpr long kBytes = (3 + 131) + (5 + 1) + 512L * (131 + 1) + 512L * (3 + 131) + 1;
    std::printf("one scale's frames and replies on the line at 19200 baud: %.2f s\n", kBytes * 10.0 / 19200.0);
    std::fflush(stdout);

    std::vector<Run> runs;
    for (const unsigned n : counts) {
        std::printf("programming %u scale%s at once... ", n, n == 1 ? "" : "s");
        std::fflush(stdout);
        runs.push_back(programFleet(n, dir, hex));
        // Shown at once: a later count that fails still leaves these figures.
        std::printf("%.2f s, CPU %.3f s, peak %.1f MiB, every memory checked\n", runs.back().wall, runs.back().cpu,
                    runs.back().peakMiB);
        std::fflush(stdout);
    }
    std::remove(hex.c_str());
    rmdir(dir.c_str());

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\nevery scale's memory is the image with its own serial number (load average %.1f)\n", load[0]);
    std::printf("%6s %9s %7s %7s %9s %10s  %s\n", "scales", "wall s", "x one", "CPU %", "peak MiB", "MiB/scale",
                "targets");
    bool allMet = true;
    const Run& one = runs.front();
    for (size_t i = 0; i < runs.size(); ++i) {
        const unsigned n = counts[i];
        const Run& r = runs[i];
        const double ratio = r.wall / one.wall;
        const double cpuShare = r.cpu / r.wall;
        const bool cpuMet = cpuShare <= kCpuTarget;
        bool ratioMet = true, memMet = true;
        char perScale[16] = "-";
        if (n > 1) {
            const double mib = (r.peakMiB - one.peakMiB) / (n - 1);
            std::snprintf(perScale, sizeof perScale, "%.3f", mib);
            ratioMet = ratio <= kRatioTarget;
            memMet = mib <= kMiBPerScaleTarget;
        }
        allMet &= ratioMet && cpuMet && memMet;
        std::string verdict = cpuMet ? "CPU met" : "CPU MISSED";
        if (n > 1) {
            verdict += ratioMet ? ", time met" : ", time MISSED";
            verdict += memMet ? ", memory met" : ", memory MISSED";
        }
        std::printf("%6u %9.2f %7.3f %7.2f %9.1f %10s  %s\n", n, r.wall, ratio, cpuShare * 100, r.peakMiB, perScale,
                    verdict.c_str());
    }
    std::printf("targets: several scales (8 above all) at most %.2f x one scale's time; CPU at most %.0f%% of one "
                "core; memory flat in N (at most %.1f MiB more a scale)\n",
                kRatioTarget, kCpuTarget * 100, kMiBPerScaleTarget);
    if (counts.back() < 8) std::printf("  (no run of 8 scales: the time and memory targets were not tried in full)\n");
    std::printf(allMet ? "all targets met\n" : "some targets MISSED\n");
    return 0;
}
