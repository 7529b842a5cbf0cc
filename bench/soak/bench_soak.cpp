// Fault soak: consecutive programming runs in this one process, each against a fresh
// tarvex-scale-sim with seeded random faults (time-outs, refusals, noise, short and long
// replies, wrong echoes, corrupted read-backs, hang-ups). Each run goes the way of
// `tarvex-flash program`: load the HEX file, open the port, read the serial number, pack it,
// program and verify. Checked for every run:
//  - it ends in an outcome the run defines (never Stopped, never hangs: a watchdog ends the soak);
//  - a success leaves the simulator's memory equal to the image with the serial number packed;
//  - a run without faults succeeds; a failed run names its reason;
// and across runs the open files and the resident memory of this process stay flat.
// Usage: bench-soak [--runs N] [--seed S] [--reply-timeout MS]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>

#include "core/scale/FirmwareImage.h"
#include "core/scale/ProgramRun.h"
#include "core/scale/ScaleLink.h"

namespace {

// Repeats a whole programming run against a new simulator process and compares what the run
// reports with what the simulator's memory holds afterwards. For each run, main draws a serial
// number and faults, passes them to Sim as options, opens the device Sim names, and lets
// ProgramRun do the programming. The simulator must be stopped before its memory file is read,
// because it writes that file on stopping. Broken rules are counted and printed without ending the
// soak; together with the growth of open files and memory they decide the exit status.
constexpr int kWatchdogSeconds = 120;  // far beyond the slowest run: 4 time-outs a phase

// Runs as a signal handler, so it uses only write and _exit: printf or exit could deadlock on a
// lock held by the interrupted code. Status 3 sets a hang apart from wrong usage (1) and a failed
// soak (2).
void onWatchdog(int) {
    const char msg[] = "bench-soak: a run did not end within the watchdog; the run hangs\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(3);
}

int openFiles() {
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// From a line such as "VmRSS:   5120 kB" it drops the six characters of the label, trims the rest
// and takes the first word, 5120. Returns -1 if the file or the line is missing.
long residentKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Run 0 stands for the state before the first run.
struct Sample {
    int run;
    int fds;
    long rssKiB;
};

// One run's faults as simulator options.
QStringList randomFaults(std::mt19937& rng) {
    // Gives 0 to n - 1, so n must be at least 1.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // One draw in six makes the fault permanent; otherwise it is to happen one to four times.
    auto count = [&] { return pick(6) == 0 ? QStringLiteral("always") : QString::number(1 + pick(4)); };
    // A multiple of 128 as four hex digits, from 0000 to FF80: a draw of 3 gives 384, written
    // 0180.
    auto block = [&] { return QString::number(pick(512) * 128, 16).rightJustified(4, QLatin1Char('0')).toUpper(); };
    QStringList o;
    // About a quarter of the runs get no fault; the others draw one to three. The list is empty
    // only in the first case, which main relies on when it demands success from a run without
    // faults.
    const int faults = pick(4) == 0 ? 0 : 1 + pick(3);
    bool replyLength = false;
    for (int i = 0; i < faults; ++i) {
        switch (pick(11)) {
            case 0: o << QStringLiteral("--timeout-serial") << count(); break;
            case 1: o << QStringLiteral("--refuse-serial") << count(); break;
            case 2: o << QStringLiteral("--timeout-program") << block() + QLatin1Char(':') + count(); break;
            case 3: o << QStringLiteral("--refuse-program") << block() + QLatin1Char(':') + count(); break;
            case 4: o << QStringLiteral("--timeout-read") << block() + QLatin1Char(':') + count(); break;
            case 5: o << QStringLiteral("--corrupt-read") << block() + QLatin1Char(':') + count(); break;
            case 6: o << QStringLiteral("--wrong-echo") << block() + QLatin1Char(':') + count(); break;
            case 7:
            case 8:
                // A second draw of this kind adds nothing, so a run can end up with fewer faults
                // than were drawn.
                if (replyLength) break;  // short and long exclude each other
                replyLength = true;
                o << (pick(2) ? QStringLiteral("--short-reply") : QStringLiteral("--long-reply"));
                break;
            case 9: o << QStringLiteral("--noise") << QString::number(1 + pick(8)); break;
            case 10: o << QStringLiteral("--hangup-after") << QString::number(pick(1100)); break;
        }
    }
    return o;
}

// Kept as text so that leading zeros survive.
QString randomSerial(std::mt19937& rng) {
    QString s;
    for (int i = 0; i < 8; ++i) s += QChar(u'0' + int(rng() % 10));
    return s;
}

// Writes the image as 2,048 records of 32 bytes, so the image must hold at least 0x10000 bytes.
// Each record is the length, the address with its high byte first, type 0, the data and a
// checksum.
QByteArray toIntelHex(const ImageBytes& image) {
    QByteArray out;
    for (int a = 0; a < 0x10000; a += 32) {
        QByteArray rec;
        rec.append(char(32)).append(char(a >> 8)).append(char(a & 0xFF)).append(char(0));
        rec.append(reinterpret_cast<const char*>(image.data() + a), 32);
        unsigned sum = 0;
        for (char c : rec) sum += static_cast<unsigned char>(c);
        // Chosen so that all bytes of the record add up to 0 modulo 256: a sum of 0x1E4 keeps E4
        // and gives 1C. The outer mask turns 0x100 into 0 when the sum is already a multiple of
        // 256.
        rec.append(char((0x100 - (sum & 0xFF)) & 0xFF));
        out += ':' + rec.toHex().toUpper() + "\r\n";
    }
    return out + ":00000001FF\r\n";
}

// The simulator of one run; stopping it (end of its stdin) writes its memory out.
class Sim {
public:
    Sim(const QStringList& options, const QString& dump) {
        proc_.setProgram(QStringLiteral(TARVEX_SIM_PATH));
        proc_.setArguments(options + QStringList{QStringLiteral("--dump"), dump});
        // The simulator's messages go straight to this program's error output, leaving its
        // standard output for the device name.
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start();
        if (proc_.waitForStarted(5000))
            while (!proc_.canReadLine() && proc_.waitForReadyRead(5000)) {
            }
        // The loop above waits for a complete line, up to five seconds for each piece of output. A
        // simulator that prints nothing leaves the device name empty.
        device_ = QString::fromLocal8Bit(proc_.readLine()).trimmed();
    }
    ~Sim() { stop(); }
    // May be called twice: main stops the simulator to get its memory, and the destructor then
    // finds it no longer running.
    void stop() {
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.closeWriteChannel();
        // A simulator that ignores the end of its input is killed after five seconds, so stopping
        // can't block the soak.
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    QString device() const { return device_; }

private:
    QProcess proc_;
    QString device_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 300, replyMs = 250;
    unsigned seed = 20261216;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // Starts as "a value follows", then takes the result of the number conversion, so both a
        // missing value and "--runs x" end in the usage text.
        bool ok = i + 1 < args.size();
        const QString& a = args[i];
        if (ok && a == QLatin1String("--runs")) runs = args[++i].toInt(&ok);
        else if (ok && a == QLatin1String("--seed")) seed = args[++i].toUInt(&ok);
        else if (ok && a == QLatin1String("--reply-timeout")) replyMs = args[++i].toInt(&ok);
        else ok = false;
        if (!ok || runs < 1 || replyMs < 1) {
            std::fprintf(stderr, "usage: bench-soak [--runs N] [--seed S] [--reply-timeout MS]\n");
            return 1;
        }
    }
    std::signal(SIGALRM, onWatchdog);
    // The image, the serial numbers and the faults all come from this one generator in turn; an
    // added or removed draw changes everything after it for the same seed.
    std::mt19937 rng(seed);

    QTemporaryDir dir;
    ImageBytes source;
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());
    const QString hexPath = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    {
        // The block closes the file, so its contents are fully written before the first run reads
        // it.
        QFile f(hexPath);
        if (!f.open(QIODevice::WriteOnly) || f.write(toIntelHex(source)) < 0) return 1;
    }
    const QString dump = dir.filePath(QStringLiteral("memory.bin"));

    QMap<QString, int> outcomes, reasons;
    QList<Sample> samples{{0, openFiles(), residentKiB()}};
    int violations = 0;
    // Prints the simulator's options with the message, so that the faults of a single run can be
    // set up again by hand.
    const auto violation = [&](int run, const QStringList& options, const QString& what) {
        ++violations;
        std::fprintf(stderr, "run %d (tarvex-scale-sim %s): %s\n", run, qPrintable(options.join(QLatin1Char(' '))),
                     qPrintable(what));
    };
    // Addresses in the reasons are replaced by a fixed text, so failures at 0x0180 and 0xFF80 are
    // tallied as one reason.
    const QRegularExpression address(QStringLiteral("0x[0-9A-F]{4}"));
    QElapsedTimer clock;
    clock.start();
    qint64 slowestMs = 0;

    for (int run = 1; run <= runs; ++run) {
        const QString serial = randomSerial(rng);
        const QStringList faults = randomFaults(rng);
        const QStringList options = QStringList{QStringLiteral("--serial"), serial} + faults;
        // Removes the previous run's memory, which could otherwise be taken for this run's if the
        // simulator writes none.
        QFile::remove(dump);
        ::alarm(kWatchdogSeconds);
        QElapsedTimer runClock;
        runClock.start();

        ImageBytes image;
        QByteArray text;
        HexLoadResult loaded = readUpdateFile(QFile::encodeName(hexPath), text);
        // Parsed only if the file was read, so the message describes the first step that failed.
        if (loaded.ok) loaded = parseHex(text, image);
        if (!loaded.ok) {
            violation(run, options, QStringLiteral("the update file did not load: ") + loaded.describe());
            continue;
        }
        Sim sim(options, dump);
        ProgramRun::Outcome outcome = ProgramRun::Outcome::Stopped;
        QString failure;
        {
            // The link lives in its own block inside the simulator's lifetime, so it is gone
            // before the simulator is stopped.
            ScaleLink link(replyMs);
            link.setPortName(sim.device());
            if (!link.open()) {
                violation(run, options, QStringLiteral("cannot open the simulator: ") + link.openError());
                continue;
            }
            // As the command line does: a serial number that could not be read packs as zeros.
            const SerialRead read = readSerial(link);
            packSerial(read.text, image);
            ProgramRun programming(link, image);
            outcome = programming.run();
            failure = programming.failure();
            link.close();
        }
        // The memory file exists only after this, so the comparison below must not move above it.
        sim.stop();
        ::alarm(0);
        // Covers loading the file and starting and stopping the simulator as well as the
        // programming.
        slowestMs = std::max(slowestMs, runClock.elapsed());

        outcomes[QString::fromLatin1(toString(outcome))]++;
        if (outcome != ProgramRun::Outcome::Success)
            reasons[QString(failure).replace(address, QStringLiteral("0xXXXX"))]++;

        // The checks are independent, so one run can add several violations: ending as Stopped
        // with no reason and no faults counts three.
        if (outcome == ProgramRun::Outcome::Stopped) violation(run, options, QStringLiteral("ended as Stopped"));
        if (outcome != ProgramRun::Outcome::Success && failure.isEmpty())
            violation(run, options, QStringLiteral("failed without a reason"));
        if (faults.isEmpty() && outcome != ProgramRun::Outcome::Success)
            violation(run, options, QStringLiteral("a scale without faults was not programmed: ") + failure);
        if (outcome == ProgramRun::Outcome::Success) {
            // Packs the serial number the simulator was given, not the one read over the link, so
            // a success that programmed another number is reported.
            ImageBytes expected = source;
            packSerial(serial, expected);
            QFile f(dump);
            // A memory file that can't be opened reads as empty and so fails the comparison.
            const QByteArray memory = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            if (memory != QByteArray(reinterpret_cast<const char*>(expected.data()), int(expected.size())))
                violation(run, options, QStringLiteral("reported success, but the memory differs from the image"));
        }
        // With 300 runs this samples after runs 10, 50, 100, 150, 200, 250 and 300; the last run
        // is included whatever the count.
        if (run == 10 || run % 50 == 0 || run == runs) samples.append({run, openFiles(), residentKiB()});
    }

    const double seconds = clock.elapsed() / 1000.0;
    std::printf("fault soak: %d runs, seed %u, reply deadline %d ms, %.1f s (%.0f ms a run, slowest %lld ms)\n", runs,
                seed, replyMs, seconds, seconds * 1000 / runs, static_cast<long long>(slowestMs));
    std::printf("outcomes:\n");
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        std::printf("  %-22s %5d\n", qPrintable(it.key()), it.value());
    std::printf("reasons of the failed runs:\n");
    for (auto it = reasons.cbegin(); it != reasons.cend(); ++it)
        std::printf("  %5d  %s\n", it.value(), qPrintable(it.key()));
    std::printf("open files and resident memory of this process:\n");
    for (const Sample& s : samples)
        std::printf("  %-14s %3d fds  %7.1f MiB\n",
                    s.run == 0 ? "before runs" : qPrintable(QStringLiteral("after run %1").arg(s.run)), s.fds,
                    s.rssKiB / 1024.0);
    // Flat: counted from run 10, once Qt and the allocator have settled.
    const Sample& warm = samples.size() > 1 ? samples[1] : samples[0];
    // With ten runs or fewer, the first sample after the start is also the last, so the growth is
    // zero; only a longer soak can show a leak.
    const Sample& last = samples.last();
    // The number of open files must match exactly, while resident memory may grow by up to 4 MiB
    // and may shrink freely.
    const bool fdsFlat = last.fds == warm.fds;
    const long growthKiB = last.rssKiB - warm.rssKiB;
    const bool rssFlat = growthKiB <= 4096;
    std::printf("open files %s (%d -> %d); resident memory %s (%+ld KiB from run %d)\n", fdsFlat ? "flat" : "GROW",
                warm.fds, last.fds, rssFlat ? "flat" : "GROWS", growthKiB, warm.run);
    std::printf("violations: %d\n", violations);
    const bool ok = violations == 0 && fdsFlat && rssFlat;
    std::printf(ok ? "soak passed\n" : "soak FAILED\n");
    return ok ? 0 : 2;
}
