// tarvex-scale-sim: a simulated Tarvex scale on a pseudo-terminal.
// Plain POSIX on purpose: its replies must not come from the program's own link code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "SampleUpdate.h"

namespace {

// Answers a four-command serial protocol from a 64 KiB memory, with faults and delays chosen on
// the command line. main turns the arguments into Options, opens the terminal pair and waits in
// one ppoll loop on the master, a stdin pipe and opens of the device. Received bytes go to
// Scale::feed, which cuts them into frames, logs them, waits out any simulated time and passes
// each to handle, which reads or changes the memory and answers through reply. Noise and the stray
// byte are kept as deadlines that the loop polls. Timed sleeps share g_line, which lineStart must
// set first.
const char* kHelp = "usage: tarvex-scale-sim [options]\n"
                    "\n"
                    "A simulated Tarvex scale on a pseudo-terminal. The first line on stdout is the device\n"
                    "path to open (19200 8N1). It answers from a 64 KiB memory (all FF, serial number at 0700):\n"
                    "  B4 hi lo            ReadBlock: B4, hi, lo, then the 128 bytes from hi:lo\n"
                    "  1E s1 s2 s3 s4      PresentSerial: F0 when s1..s4 equal the bytes at 0700, else 0F\n"
                    "  C3 hi lo d0..d127   ProgramBlock: stores the bytes, answers F0\n"
                    "  4B                  EndSession: no answer; writes the --dump file\n"
                    "A byte that starts no command is logged as Unknown and dropped.\n"
                    "\n"
                    "The simulator keeps its own handle on the terminal, so the program may close the device\n"
                    "and open it again: the simulated scale keeps serving until it is stopped (SIGTERM,\n"
                    "SIGINT, SIGHUP, or end of stdin when stdin is a pipe) or until --hangup-after.\n"
                    "\n"
                    "Memory:\n"
                    "  --serial DIGITS          serial number, 8 decimal digits (default 12345678)\n"
                    "  --serial-bytes HEX       the four bytes at 0700 as 8 hex digits, e.g. 01020AFF\n"
                    "  --memory FILE            start from this 65536-byte image instead of all FF (the serial\n"
                    "                           number still goes at 0700)\n"
                    "Faults (ADDR is hexadecimal; N is a count, default 1, or 'always'; options repeat):\n"
                    "  --silent                 receive and log frames, never answer\n"
                    "  --timeout-serial N       ignore PresentSerial N times\n"
                    "  --refuse-serial N        refuse PresentSerial (0F) N times\n"
                    "  --accept-any-serial      PresentSerial needs no match with the memory\n"
                    "  --timeout-program ADDR[:N]  ignore ProgramBlock at ADDR (nothing stored)\n"
                    "  --refuse-program ADDR[:N]   refuse ProgramBlock at ADDR (0F, nothing stored)\n"
                    "  --timeout-read ADDR[:N]     ignore ReadBlock at ADDR\n"
                    "  --corrupt-read ADDR[:N]     ReadBlock at ADDR returns its first data byte inverted\n"
                    "  --wrong-echo ADDR[:N]       ReadBlock at ADDR echoes the address plus 0080\n"
                    "  --short-reply            ReadBlock replies carry 130 bytes (one too few)\n"
                    "  --long-reply             ReadBlock replies carry 200 bytes (69 extra bytes of 55)\n"
                    "  --noise N                N junk bytes (99) at start and 20 ms after every reply\n"
                    "  --hangup-after N         answer N frames; at the next one close the terminal and exit\n"
                    "  --wire-timing            true 19200-baud timing: 10 bits a byte for frames and replies\n"
                    "  --reply-delay MS         a slow scale: MS milliseconds (0 to 10000) before each answer\n"
                    "  --adapter-latency MS     a USB serial adapter's latency timer (FTDI's default is 16): the\n"
                    "                           adapter passes bytes on in packets of at most 62; a packet goes\n"
                    "                           when it is full, or else MS ms after its first byte, so a short\n"
                    "                           reply (an acknowledgement, the tail of a block) waits MS ms. With\n"
                    "                           --wire-timing the bytes come in at 19200 baud, so a long reply goes\n"
                    "                           in packets of what came in within MS ms; without it a reply goes in\n"
                    "                           full packets at once and its short tail MS ms later\n"
                    "  --stray-after-open MS    MS ms after another program opens the device, one byte F0, as a\n"
                    "                           scale's late answer to a run that was killed; it comes before any\n"
                    "                           reply (a frame in the meantime is answered after it). Opens within\n"
                    "                           100 ms of the one before (the program's claim, then its port) count\n"
                    "                           as one\n"
                    "Records:\n"
                    "  --dump FILE              65536-byte memory image, written at EndSession and on exit\n"
                    "  --log FILE               one line per frame: ReadBlock 0700, PresentSerial 12345678,\n"
                    "                           ProgramBlock 1200, EndSession, Unknown B5\n"
                    "Sample update file:\n"
                    "  --write-update FILE      write the sample update file (Intel HEX of the 64 KiB pattern\n"
                    "                           whose byte at address A is (7*A + A/256) mod 256) and exit\n"
                    "  -h, --help               this text\n";

// One fault rule with its own budget. With address 0x1200 and remaining 2, the first two takes at
// 0x1200 succeed, the third fails, and takes at other addresses leave the budget untouched.
struct Fault {
    int address = -1;    // -1: any
    long remaining = 1;  // < 0: always
    bool take(int addr) {
        if (remaining == 0 || (address >= 0 && address != addr)) return false;
        // A negative count is never decremented, so 'always' does not run out; a positive one
        // stops at 0, which the first test then rejects.
        if (remaining > 0) --remaining;
        return true;
    }
};

// Filled once by parseArgs and then copied into Scale, where the fault lists are used up as frames
// come in. Negative values in the long fields mean the feature is off, so 0 stays a usable
// setting, such as a hang-up at the very first frame.
struct Options {
    uint8_t serial[4] = {0x12, 0x34, 0x56, 0x78};
    bool silent = false, acceptAnySerial = false, shortReply = false, longReply = false, wireTiming = false;
    std::vector<Fault> timeoutSerial, refuseSerial, timeoutProgram, refuseProgram, timeoutRead, corruptRead, wrongEcho;
    int noise = 0;
    long hangupAfter = -1;
    long replyDelayMs = 0;
    long adapterLatencyMs = -1;  // -1: no adapter between the scale and the line
    long strayAfterOpenMs = -1;  // -1: none
    std::string dumpPath, logPath, updatePath, memoryPath;
};

// A handler may portably write only a type like this one; volatile makes the loops read it afresh
// each time they test it.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The parsers rely on this not returning: they go on to use a value right after the check that
// calls it.
[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "tarvex-scale-sim: %s\n%s", msg, kHelp);
    std::exit(1);
}

// Returns -1 for 'always' alone, since a typed negative number is refused. Callers with a time
// range therefore reject 'always' through their own check for values below 0.
long parseCount(const std::string& s) {
    if (s == "always") return -1;
    char* end = nullptr;
    const long n = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || n < 0) usage("a count is a number or 'always'");
    return n;
}

// Reads ADDR or ADDR:N. "0x1200:3" gives address 0x1200 and three hits; "1200" keeps the default
// of one hit.
Fault parseAddrFault(const std::string& s) {
    Fault f;
    const auto colon = s.find(':');
    // Without a colon, find gives npos and substr then takes the whole string.
    std::string a = s.substr(0, colon);
    if (a.rfind("0x", 0) == 0 || a.rfind("0X", 0) == 0) a = a.substr(2);
    char* end = nullptr;
    const long v = std::strtol(a.c_str(), &end, 16);
    // The empty test comes after the prefix is cut off, so a bare "0x" is refused too instead of
    // being read as address 0.
    if (a.empty() || *end || v < 0 || v > 0xFFFF) usage("an address is 0000 to FFFF");
    f.address = static_cast<int>(v);
    if (colon != std::string::npos) f.remaining = parseCount(s.substr(colon + 1));
    return f;
}

// Spends one hit from the first rule that matches and leaves the others alone, so repeated options
// add up: 1200:2 and 1200:1 together hit three times at 1200. Calling it has a side effect, so it
// belongs only where the fault is really applied.
bool anyTake(std::vector<Fault>& faults, int addr) {
    for (Fault& f : faults)
        if (f.take(addr)) return true;
    return false;
}

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value and moves i past it, so the loop does
        // not read the value as an option. It must be called once per value.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(("option " + a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (a == "--serial") {
            const std::string s = next();
            if (s.size() != 8 || s.find_first_not_of("0123456789") != std::string::npos)
                usage("--serial takes 8 decimal digits");
            // Packs two decimal digits into each byte, one per half: "12345678" becomes 12 34 56
            // 78 in hex, the first byte being 1 * 16 + 2 = 0x12.
            for (int k = 0; k < 4; ++k)
                o.serial[k] = static_cast<uint8_t>((s[2 * k] - '0') * 16 + (s[2 * k + 1] - '0'));
        } else if (a == "--serial-bytes") {
            const std::string s = next();
            if (s.size() != 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                usage("--serial-bytes takes 8 hexadecimal digits");
            for (int k = 0; k < 4; ++k) o.serial[k] = static_cast<uint8_t>(std::stoi(s.substr(2 * k, 2), nullptr, 16));
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--accept-any-serial") {
            o.acceptAnySerial = true;
        } else if (a == "--timeout-serial") {
            // Address -1 matches any frame, as PresentSerial carries no address; handle passes -1
            // for these lists as well.
            o.timeoutSerial.push_back({-1, parseCount(next())});
        } else if (a == "--refuse-serial") {
            o.refuseSerial.push_back({-1, parseCount(next())});
        } else if (a == "--timeout-program") {
            o.timeoutProgram.push_back(parseAddrFault(next()));
        } else if (a == "--refuse-program") {
            o.refuseProgram.push_back(parseAddrFault(next()));
        } else if (a == "--timeout-read") {
            o.timeoutRead.push_back(parseAddrFault(next()));
        } else if (a == "--corrupt-read") {
            o.corruptRead.push_back(parseAddrFault(next()));
        } else if (a == "--wrong-echo") {
            o.wrongEcho.push_back(parseAddrFault(next()));
        } else if (a == "--short-reply") {
            o.shortReply = true;
        } else if (a == "--long-reply") {
            o.longReply = true;
        } else if (a == "--noise") {
            o.noise = static_cast<int>(parseCount(next()));
        } else if (a == "--hangup-after") {
            // 'always' comes back as -1 here, which feed takes as no hang-up at all.
            o.hangupAfter = parseCount(next());
        } else if (a == "--wire-timing") {
            o.wireTiming = true;
        } else if (a == "--reply-delay") {
            o.replyDelayMs = parseCount(next());
            if (o.replyDelayMs < 0 || o.replyDelayMs > 10000) usage("--reply-delay takes 0 to 10000 milliseconds");
        } else if (a == "--adapter-latency") {
            o.adapterLatencyMs = parseCount(next());
            if (o.adapterLatencyMs < 0 || o.adapterLatencyMs > 255) usage("--adapter-latency takes 0 to 255 ms");
        } else if (a == "--stray-after-open") {
            o.strayAfterOpenMs = parseCount(next());
            if (o.strayAfterOpenMs < 0 || o.strayAfterOpenMs > 60000) usage("--stray-after-open takes 0 to 60000 ms");
        } else if (a == "--memory") {
            o.memoryPath = next();
        } else if (a == "--dump") {
            o.dumpPath = next();
        } else if (a == "--log") {
            o.logPath = next();
        } else if (a == "--write-update") {
            o.updatePath = next();
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    // Checked after the loop so that the order of the two options does not matter.
    if (o.shortReply && o.longReply) usage("--short-reply and --long-reply exclude each other");
    return o;
}

// Where the line is in time. Sleeping to absolute deadlines keeps each sleep's overshoot from
// adding up over a long reply.
timespec g_line{0, 0};
void lineStart() { clock_gettime(CLOCK_MONOTONIC, &g_line); }

long long toNs(const timespec& ts) { return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec; }
// Expects ns of 0 or more: a negative value would give a negative tv_nsec, which the sleep and
// poll calls refuse.
timespec fromNs(long long ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
}
long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return toNs(ts);
}
// The deadline is absolute, so a sleep cut short by a signal can be repeated with the same value,
// and a deadline already past returns at once.
void sleepUntilNs(long long ns) {
    const timespec at = fromNs(ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR && !g_stop) {
    }
}
// One byte on the line at 19200 baud, 8N1: ten bits.
constexpr long long kByteNs = 10LL * 1'000'000'000LL / 19200LL;
// What an FTDI adapter passes on in one USB packet: 64 bytes less its two status bytes.
constexpr size_t kAdapterPacket = 62;

// Moves g_line on by ns and sleeps until that moment, so the time spent between two calls is
// absorbed rather than added. g_line has to be set to the present beforehand; from an old value
// the deadlines lie in the past and nothing is paced.
void sleepNs(long long ns) {
    g_line.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    g_line.tv_nsec += static_cast<long>(ns % 1000000000LL);
    // clock_nanosleep refuses a tv_nsec of a full second or more, so the excess is carried into
    // the seconds.
    while (g_line.tv_nsec >= 1000000000L) {
        g_line.tv_nsec -= 1000000000L;
        ++g_line.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &g_line, nullptr) == EINTR && !g_stop) {
    }
}

// 19200 baud, 8N1: ten bits on the line per byte.
void sleepBytes(size_t n) { sleepNs(static_cast<long long>(n) * 10LL * 1000000000LL / 19200LL); }

// Holds the simulated scale's memory, its unfinished input and its pending deadlines. It writes to
// the master descriptor but does not own it: main closes it after the last use.
class Scale {
public:
    Scale(Options o, int master) : o_(std::move(o)), master_(master), memory_(0x10000, 0xFF) {
        if (!o_.memoryPath.empty()) {
            FILE* f = std::fopen(o_.memoryPath.c_str(), "rb");
            // One byte larger than the memory, so that a file that is too long reads as 65537
            // bytes and is refused instead of being cut off unnoticed. A file that cannot be
            // opened counts as 0 bytes and ends in the same message.
            std::vector<uint8_t> image(memory_.size() + 1);
            const size_t n = f ? std::fread(image.data(), 1, image.size(), f) : 0;
            if (f) std::fclose(f);
            if (n != memory_.size()) usage("--memory takes a file of exactly 65536 bytes");
            std::copy_n(image.begin(), memory_.size(), memory_.begin());
        }
        // Comes after the image is loaded, so the serial number from the options replaces whatever
        // the file holds at 0700 to 0703.
        for (int k = 0; k < 4; ++k) memory_[0x0700 + k] = o_.serial[k];
        if (!o_.logPath.empty()) {
            log_ = std::fopen(o_.logPath.c_str(), "w");
            // Without a log file the simulation still runs; log_ stays null and logLine then does
            // nothing.
            if (!log_) std::fprintf(stderr, "tarvex-scale-sim: cannot write %s\n", o_.logPath.c_str());
        }
    }
    ~Scale() {
        if (log_) std::fclose(log_);
    }

    void start() {
        // Noise may be paced by sleepNs, which counts on from g_line, so the line time has to
        // start at the present first.
        lineStart();
        sendNoise();
    }

    // Feeds received bytes; false when the scale hangs up.
    bool feed(const uint8_t* p, size_t n) {
        // Reads from the terminal need not match frames: one may bring half a ProgramBlock or
        // several commands. The bytes collect in in_, and the loop handles each complete frame
        // while a partial one waits for the next call.
        in_.insert(in_.end(), p, p + n);
        for (;;) {
            if (in_.empty()) return true;
            const size_t need = frameLength(in_[0]);
            if (need == 0) {
                logLine("Unknown %02X", in_[0]);
                // Drops only this one byte, so the next one is tried as a command. Stray input is
                // skipped byte by byte until a known command byte turns up.
                in_.erase(in_.begin());
                continue;
            }
            // An incomplete frame waits with no time limit; whatever arrives next is counted as
            // part of it.
            if (in_.size() < need) return true;
            std::vector<uint8_t> frame(in_.begin(), in_.begin() + static_cast<long>(need));
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(need));
            // Frames are counted whether or not they get an answer, so a silent or timed-out one
            // counts too. With a limit of 2, the third frame is logged but not handled, and false
            // makes main leave its loop.
            if (o_.hangupAfter >= 0 && frames_ >= o_.hangupAfter) {
                logFrame(frame);
                return false;
            }
            ++frames_;
            logFrame(frame);
            // The terminal delivers a frame at once, so its time on the line is made up here:
            // about 68 ms for the 131 bytes of a ProgramBlock, 1.6 ms for the 3 bytes of a
            // ReadBlock.
            if (o_.wireTiming) {
                lineStart();  // the frame has just arrived: its bytes took this long on the line
                sleepBytes(frame.size());
            }
            if (o_.replyDelayMs > 0) {
                // With wire timing g_line already stands at the end of the frame and the delay
                // counts from there; without it g_line is out of date and must be set anew.
                if (!o_.wireTiming) lineStart();
                sleepNs(o_.replyDelayMs * 1000000LL);
            }
            handle(frame);
        }
    }

    // Writes to a side file and renames it over the target, so a reader of the dump path sees
    // either the earlier image or the complete new one. If the write fails, the earlier dump
    // stays.
    void dump() const {
        if (o_.dumpPath.empty()) return;
        const std::string tmp = o_.dumpPath + ".part";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return;
        const bool ok = std::fwrite(memory_.data(), 1, memory_.size(), f) == memory_.size();
        if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), o_.dumpPath.c_str());
    }

private:
    // Whole frame length including the command byte, or 0 for a byte that starts no command.
    // ProgramBlock is 1 + 2 address bytes + 128 data bytes = 131. A new command needs its length
    // here as well as its cases in logFrame and handle.
    static size_t frameLength(uint8_t cmd) {
        switch (cmd) {
            case 0xB4: return 3;
            case 0x1E: return 5;
            case 0xC3: return 131;
            case 0x4B: return 1;
            default: return 0;
        }
    }

    void logLine(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
        if (!log_) return;
        std::fprintf(log_, fmt, a, b, c, d);
        std::fputc('\n', log_);
        // Flushed line by line so that another process can follow the log while the simulator
        // runs.
        std::fflush(log_);
    }

    void logFrame(const std::vector<uint8_t>& f) {
        switch (f[0]) {
            case 0xB4: logLine("ReadBlock %02X%02X", f[1], f[2]); break;
            case 0x1E: logLine("PresentSerial %02X%02X%02X%02X", f[1], f[2], f[3], f[4]); break;
            case 0xC3: logLine("ProgramBlock %02X%02X", f[1], f[2]); break;
            case 0x4B: logLine("EndSession", 0); break;
        }
    }

    // Expects a complete frame from feed, as it indexes the bytes without checking the length. The
    // silent test stands before each anyTake, so a silent scale uses up no fault counts.
    void handle(const std::vector<uint8_t>& f) {
        const int addr = f.size() >= 3 ? f[1] * 256 + f[2] : -1;
        switch (f[0]) {
            case 0xB4: {
                if (o_.silent || anyTake(o_.timeoutRead, addr)) return;
                std::vector<uint8_t> r(131);
                r[0] = 0xB4;
                // Only the echoed address is wrong; the data below still comes from the address
                // asked for. The sum wraps at 64 KiB, so a read at FF80 echoes 0000.
                const int echo = anyTake(o_.wrongEcho, addr) ? (addr + 0x80) & 0xFFFF : addr;
                r[1] = static_cast<uint8_t>(echo >> 8);
                r[2] = static_cast<uint8_t>(echo & 0xFF);
                // The mask wraps the address: a read at FFC0 returns 64 bytes up to FFFF and then
                // 64 from 0000.
                for (int i = 0; i < 128; ++i) r[3 + i] = memory_[(addr + i) & 0xFFFF];
                // Changes the reply only. The memory keeps its value, so once the count is used up
                // a repeated read returns the right byte.
                if (anyTake(o_.corruptRead, addr)) r[3] = static_cast<uint8_t>(~r[3]);
                if (o_.shortReply) r.resize(130);
                if (o_.longReply) r.resize(200, 0x55);
                reply(r);
                return;
            }
            case 0x1E: {
                if (o_.silent || anyTake(o_.timeoutSerial, -1)) return;
                // Compares with the memory as it is now, not with the option, so a ProgramBlock
                // that covers 0700 changes the serial number that is accepted from then on.
                bool match = o_.acceptAnySerial || std::memcmp(&f[1], &memory_[0x0700], 4) == 0;
                // Comes last and so overrides --accept-any-serial as well. It also spends a count
                // when the number would not have matched anyway.
                if (anyTake(o_.refuseSerial, -1)) match = false;
                reply({static_cast<uint8_t>(match ? 0xF0 : 0x0F)});
                return;
            }
            case 0xC3: {
                if (o_.silent || anyTake(o_.timeoutProgram, addr)) return;
                if (anyTake(o_.refuseProgram, addr)) {
                    reply({0x0F});
                    return;
                }
                // Stored before the acknowledgement goes out, so a ReadBlock sent on receiving F0
                // finds the new bytes. Addresses wrap at FFFF as they do for reads.
                for (int i = 0; i < 128; ++i) memory_[(addr + i) & 0xFFFF] = f[3 + i];
                reply({0xF0});
                return;
            }
            case 0x4B: dump(); return;
        }
    }

    // False when nobody reads (output nobody reads is dropped).
    bool writeOut(const uint8_t* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(master_, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            // The master is non-blocking, so a full terminal buffer fails here instead of stalling
            // the loop; the rest of the output is then given up.
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    void write(const std::vector<uint8_t>& bytes) {
        if (o_.adapterLatencyMs >= 0) {
            writeThroughAdapter(bytes);
            return;
        }
        // A chunk at a time at wire speed; otherwise all at once.
        const size_t chunk = o_.wireTiming ? 16 : bytes.size();
        for (size_t off = 0; off < bytes.size() && !g_stop; off += chunk) {
            const size_t n = std::min(chunk, bytes.size() - off);
            // Sleeps before writing, since bytes can be read only after they have crossed the
            // line: a chunk of 16 appears 8.3 ms after it starts.
            if (o_.wireTiming) sleepBytes(n);
            if (!writeOut(bytes.data() + off, n)) return;
        }
    }

    // The adapter's packets: full ones go at once, a packet that is not full when its latency
    // timer (started by its first byte) runs out goes then.
    void writeThroughAdapter(const std::vector<uint8_t>& bytes) {
        const long long latency = o_.adapterLatencyMs * 1'000'000LL;
        // Where the line is: the reply's first byte starts now (after the frame's own time).
        long long t = o_.wireTiming ? toNs(g_line) : nowNs();
        for (size_t off = 0; off < bytes.size() && !g_stop;) {
            size_t k = std::min(kAdapterPacket, bytes.size() - off);
            // Caps the packet at what arrives before the timer ends, counting the first byte that
            // starts it. At 16 ms that is 1 + 30 = 31 bytes, so a 131-byte reply goes as four
            // packets of 31 and one of 7; without wire timing it goes as 62, 62 and 7.
            if (o_.wireTiming) k = std::min<size_t>(k, 1 + static_cast<size_t>(latency / kByteNs));
            const long long first = o_.wireTiming ? t + kByteNs : t;
            const long long last = o_.wireTiming ? t + static_cast<long long>(k) * kByteNs : t;
            // A full packet leaves as its last byte arrives; a smaller one is held until the
            // latency has passed since its first byte.
            sleepUntilNs(k == kAdapterPacket ? last : std::max(last, first + latency));
            if (!writeOut(bytes.data() + off, k)) return;
            off += k;
            if (o_.wireTiming) t = last;  // the line goes on while the adapter holds a packet
        }
        // Hands the line position back as the end of the last byte, without the time the adapter
        // held the packet, so later paced output continues from there.
        if (o_.wireTiming) g_line = fromNs(t);
    }

    void reply(const std::vector<uint8_t>& r) {
        // A stray byte that is due goes first, as it would on the line.
        if (strayAt_ >= 0) {
            // Waits even when the byte is not due yet, which holds the reply back; this keeps the
            // stray byte ahead of every reply sent after the open.
            sleepUntilNs(strayAt_);
            sendStray();
        }
        write(r);
        // Comes a little later, like a late answer, so it is waiting before the next command.
        if (o_.noise > 0) noiseAt_ = nowNs() + kNoiseDelayNs;
    }

    void sendNoise() {
        noiseAt_ = -1;
        if (o_.noise > 0) write(std::vector<uint8_t>(static_cast<size_t>(o_.noise), 0x99));
    }

    void sendStray() {
        // Cleared first so that neither sendDue nor reply sends the byte again. It goes out
        // through writeOut directly, without wire or adapter timing.
        strayAt_ = -1;
        const uint8_t ack = 0xF0;
        writeOut(&ack, 1);
    }

    Options o_;
    int master_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> in_;
    long frames_ = 0;
    FILE* log_ = nullptr;
    long long noiseAt_ = -1;
    long long strayAt_ = -1;
    long long lastOpen_ = -1;

public:
    static constexpr long long kNoiseDelayNs = 20'000'000;
    static constexpr long long kOpenGroupNs = 100'000'000;
    // Time until pending noise or a stray byte is due, or -1 when none is pending.
    long long dueInNs() const {
        long long due = -1;
        for (const long long at : {noiseAt_, strayAt_})
            if (at >= 0 && (due < 0 || at < due)) due = at;
        return due < 0 ? -1 : std::max(0LL, due - nowNs());
    }
    void sendDue() {
        if (noiseAt_ >= 0 && noiseAt_ <= nowNs()) sendNoise();
        if (strayAt_ >= 0 && strayAt_ <= nowNs()) sendStray();
    }
    // Another program opened the device.
    void opened() {
        const long long now = nowNs();
        const bool sameOpen = lastOpen_ >= 0 && now - lastOpen_ < kOpenGroupNs;
        lastOpen_ = now;
        if (o_.strayAfterOpenMs < 0 || sameOpen || strayAt_ >= 0) return;
        strayAt_ = now + o_.strayAfterOpenMs * 1'000'000LL;
    }
};

}  // namespace

int writeUpdateFile(const std::string& path) {
    const std::string text = SampleUpdate::intelHex(SampleUpdate::image());
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the file only at the close, so a failing fclose counts as a failed
    // write.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::perror(("tarvex-scale-sim: " + path).c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    Options opts = parseArgs(argc, argv);
    // Ends before any terminal is made, though the other options have been checked by then.
    if (!opts.updatePath.empty()) return writeUpdateFile(opts.updatePath);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The device side cannot be opened until unlockpt has run, so these steps come before the open
    // below.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("tarvex-scale-sim: pseudo-terminal");
        return 1;
    }
    const char* slaveName = ptsname(master);
    if (!slaveName) {
        std::perror("tarvex-scale-sim: ptsname");
        return 1;
    }
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied.
    const std::string slavePath = slaveName;
    // Our own handle on the device keeps the terminal alive while the program closes and
    // reopens it, and keeps the master from reporting a hang-up in a loop.
    const int keep = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (keep < 0) {
        std::perror("tarvex-scale-sim: open device");
        return 1;
    }
    termios t{};
    if (tcgetattr(keep, &t) == 0) {
        // Raw mode turns off echo, line buffering and character translation; otherwise the
        // terminal would change or hold back binary bytes. The settings belong to the device, so
        // they apply to whichever program opens it next, until that program sets its own. The
        // speed does not pace a pseudo-terminal, which is why the timing options sleep.
        cfmakeraw(&t);
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        tcsetattr(keep, TCSANOW, &t);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    sigset_t block, empty;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    // The stop signals stay blocked except inside ppoll, which swaps in the empty mask for the
    // wait. A signal arriving between the g_stop test and the wait thus stays pending and
    // interrupts ppoll instead of being missed.
    sigprocmask(SIG_BLOCK, &block, nullptr);
    sigemptyset(&empty);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    struct stat st {};
    // Only a pipe is watched, because its end tells that the parent has gone. Something like
    // /dev/null reports end of file at once and would stop the simulator at start.
    const bool watchStdin = fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);

    // Opens of the device by others, for --stray-after-open: our own handle was opened above.
    int opens = -1;
    if (opts.strayAfterOpenMs >= 0) {
        opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (opens < 0 || inotify_add_watch(opens, slavePath.c_str(), IN_OPEN) < 0) {
            std::perror("tarvex-scale-sim: watching the device for opens");
            return 1;
        }
    }

    Scale scale(opts, master);
    // Start-up noise is waiting before anyone can know the device.
    scale.start();
    std::printf("%s\n", slavePath.c_str());
    // Stdout is fully buffered when it is a pipe; without the flush a parent waiting for the path
    // would not receive it.
    std::fflush(stdout);
    bool hungUp = false;
    while (!g_stop && !hungUp) {
        // The stdin slot is left out (fd -1) when stdin is no pipe, the open watch when there is none.
        pollfd fds[3] = {{master, POLLIN, 0}, {watchStdin ? 0 : -1, POLLIN, 0}, {opens, POLLIN, 0}};
        const long long due = scale.dueInNs();
        const timespec wait = fromNs(std::max(0LL, due));
        // A null timeout waits without limit when nothing is due. On a timeout the events are all
        // clear, so the pass only sends what is due.
        const int r = ppoll(fds, 3, due < 0 ? nullptr : &wait, &empty);
        scale.sendDue();
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("tarvex-scale-sim: poll");
            break;
        }
        if (opens >= 0 && (fds[2].revents & POLLIN)) {
            alignas(inotify_event) char events[4096];
            const ssize_t n = read(opens, events, sizeof events);
            // Events vary in length, so each step adds the header and the name length. The casts
            // keep the comparison signed: a failed read gives n = -1 and the loop does not run.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->mask & IN_OPEN) scale.opened();
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (watchStdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[256];
            // What the parent sends is read and thrown away, as unread bytes would make every
            // later poll return at once.
            if (read(0, buf, sizeof buf) <= 0) break;  // the parent is gone
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0 && !scale.feed(buf, static_cast<size_t>(n))) hungUp = true;
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            break;  // cannot happen while we hold the device open
        }
    }
    // Reached from every way out of the loop, so a hang-up or a stop signal still leaves the final
    // memory on disk.
    scale.dump();
    if (opens >= 0) close(opens);
    close(keep);
    close(master);
    return 0;
}
