// USB adapter benchmark: `tarvex-flash program` writes and verifies a full image on the simulated
// scale at true 19200-baud timing, behind a simulated adapter that holds short packets for its
// latency timer (tarvex-scale-sim --adapter-latency MS), and with no adapter for comparison.
// What the timer costs a run is what an adapter left at 16 ms costs a shop, and what asking the
// driver for low latency (1 ms) saves.
// Usage: bench-adapter [--latency MS]... [--no-baseline]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SampleUpdate.h"
#include "SimProcess.h"

extern char** environ;

namespace {
const char* kFlash = TARVEX_FLASH_PATH;
const char* kSim = TARVEX_SIM_PATH;

using bench::Run;

Run flash(const std::string& device, const std::string& hex) {
    return bench::runProgram(kFlash, {"program", "--port", device, "--file", hex});
}

// One full run with the simulator's `options`; ends the benchmark if the run fails.
Run programRun(const std::string& hex, std::vector<std::string> options) {
    options.insert(options.begin(), "--wire-timing");
    bench::SimProcess sim(kSim, options);
    const Run r = flash(sim.device, hex);
    if (r.exitCode != 0) {
        std::fprintf(stderr, "bench: tarvex-flash program exited %d\n", r.exitCode);
        std::exit(1);
    }
    return r;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<int> latencies;
    bool baseline = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--latency") && i + 1 < argc) latencies.push_back(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-baseline")) baseline = false;
        else {
            std::fprintf(stderr, "usage: bench-adapter [--latency MS]... [--no-baseline]\n");
            return 1;
        }
    }
    if (latencies.empty()) latencies = {16, 1};
    char tmpl[] = "/tmp/tarvex-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string hex = dir + "/TarvexUK_APROM.hex";
    {
        const std::string text = SampleUpdate::intelHex(SampleUpdate::image());
        FILE* f = std::fopen(hex.c_str(), "w");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) return 1;
        std::fclose(f);
    }

    // Frames and replies of one full run: serial read, serial, 512 writes, 512 reads, end.
    constexpr int kExchanges = 1 + 1 + 512 + 512;
    constexpr long kBytes = (3 + 131) + (5 + 1) + 512L * (131 + 1) + 512L * (3 + 131) + 1;
    const double wireTime = kBytes * 10.0 / 19200.0;
    std::printf("full programming run at 19200 baud (wire time %.2f s, %d exchanges)\n", wireTime, kExchanges);
    double plain = -1;
    if (baseline) {
        const Run r = programRun(hex, {});
        plain = r.wall;
        std::printf("  no adapter:              run %6.2f s (run / wire time %.3f), CPU %.3f s\n", r.wall,
                    r.wall / wireTime, r.cpu);
        std::fflush(stdout);
    }
    for (const int ms : latencies) {
        const Run r = programRun(hex, {"--adapter-latency", std::to_string(ms)});
        std::printf("  adapter latency %3d ms:  run %6.2f s (run / wire time %.3f), CPU %.3f s", ms, r.wall,
                    r.wall / wireTime, r.cpu);
        if (plain > 0)
            std::printf("; the timer adds %.2f s, %.2f ms an exchange", r.wall - plain,
                        (r.wall - plain) / kExchanges * 1e3);
        std::printf("\n");
        std::fflush(stdout);
    }
    std::remove(hex.c_str());
    rmdir(dir.c_str());
    return 0;
}
