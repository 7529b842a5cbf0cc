// Detection benchmark: how long finding the scale takes behind k silent ports, for the scan that
// tries one port after another (each silent port costs its whole reply deadline) and for the
// scan that asks every port at once (PortScan), side by side, on simulated scales at true
// 19200-baud timing. Then `tarvex-flash detect` end to end.
// Usage: bench-detect [--reply-timeout SECONDS] [--skip-sequential]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/base/CheckSerial.h"
#include "core/scale/PortScan.h"
#include "core/scale/ScaleLink.h"

namespace {

// A running simulated scale on its own pseudo-terminal.
class Sim {
public:
    explicit Sim(const QStringList& options) {
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(QStringLiteral(TARVEX_SIM_PATH), options);
        if (!proc_.waitForStarted(5000)) return;
        while (!proc_.canReadLine())
            if (!proc_.waitForReadyRead(5000)) return;
        device_ = QString::fromLocal8Bit(proc_.readLine()).trimmed();
    }
    ~Sim() {
        proc_.terminate();
        if (!proc_.waitForFinished(3000)) proc_.kill();
        proc_.waitForFinished(1000);
    }
    QString device() const { return device_; }

private:
    QProcess proc_;
    QString device_;
};

// The scan as the program did it before: open a port, read the serial number, close, next.
QString sequentialScan(ScaleLink& link, const QStringList& ports) {
    if (link.isOpen()) link.close();
    for (const QString& port : ports) {
        link.setPortName(port);
        if (!link.open()) continue;
        const SerialRead s = readSerial(link);
        link.close();
        if (CheckSerial(s.text)) return port;
    }
    return {};
}

// k silent scales, then (if `withScale`) a good one, in that scan order.
struct Bench {
    std::vector<std::unique_ptr<Sim>> sims;
    QStringList ports;
    bool ok = true;
    Bench(int k, bool withScale) {
        for (int i = 0; i < k + (withScale ? 1 : 0); ++i) {
            QStringList options{QStringLiteral("--wire-timing")};
            if (i < k) options << QStringLiteral("--silent");
            else options << QStringLiteral("--serial") << QStringLiteral("24681357");
            sims.push_back(std::make_unique<Sim>(options));
            ok = ok && !sims.back()->device().isEmpty();
            ports << sims.back()->device();
        }
    }
};

double seconds(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e9; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int replyMs = 10000;
    bool sequential = true;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--skip-sequential")) {
            sequential = false;
        } else if (args[i] == QLatin1String("--reply-timeout") && i + 1 < args.size()) {
            replyMs = static_cast<int>(args[++i].toDouble() * 1000);
        } else {
            std::fprintf(stderr, "usage: bench-detect [--reply-timeout SECONDS] [--skip-sequential]\n");
            return 1;
        }
    }
    if (replyMs < 1) replyMs = 10000;

    std::printf("reply deadline %.1f s; every simulated scale at 19200-baud wire timing\n", replyMs / 1000.0);
    std::printf("%-26s %14s %14s\n", "ports ahead of / instead of", "one at a time", "all at once");
    struct Case {
        int k;
        bool withScale;
    };
    const Case cases[] = {{0, true}, {1, true}, {3, true}, {8, true}, {1, false}, {3, false}, {8, false}};
    bool allRight = true;
    for (const Case& c : cases) {
        Bench b(c.k, c.withScale);
        if (!b.ok) {
            std::fprintf(stderr, "bench: the simulator did not start\n");
            return 1;
        }
        const QString expected = c.withScale ? b.ports.last() : QString();
        ScaleLink link(replyMs);

        QString seqCell = QStringLiteral("-");
        if (sequential) {
            QElapsedTimer t;
            t.start();
            const QString found = sequentialScan(link, b.ports);
            seqCell = QString::asprintf("%.3f s", seconds(t));
            if (found != expected) {
                seqCell += QStringLiteral(" WRONG");
                allRight = false;
            }
        }
        PortScan scan(replyMs);
        QElapsedTimer t;
        t.start();
        const PortScanResult r = scan.run(link, b.ports);
        QString parCell = QString::asprintf("%.3f s", seconds(t));
        if ((r.found ? r.port : QString()) != expected) {
            parCell += QStringLiteral(" WRONG");
            allRight = false;
        }
        const QString label = c.withScale ? QStringLiteral("%1 silent, then the scale").arg(c.k)
                                          : QStringLiteral("%1 silent, no scale").arg(c.k);
        std::printf("%-26s %14s %14s\n", qPrintable(label), qPrintable(seqCell), qPrintable(parCell));
        std::fflush(stdout);
    }

    // The command line end to end, process start included.
    std::printf("\ntarvex-flash detect (reply deadline %.1f s):\n", replyMs / 1000.0);
    for (const bool withScale : {true, false}) {
        Bench b(3, withScale);
        QStringList fargs{QStringLiteral("detect"), QStringLiteral("--reply-timeout"),
                          QString::number(replyMs / 1000.0)};
        for (const QString& p : b.ports) fargs << QStringLiteral("--port") << p;
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(QStringLiteral(TARVEX_FLASH_PATH), fargs);
        p.waitForFinished(10 * replyMs + 30000);
        std::printf("  3 silent%-16s exit %d after %.3f s\n",
                    withScale ? ", then the scale:" : ", no scale:", p.exitCode(), seconds(t));
        allRight = allRight && p.exitCode() == (withScale ? 0 : 3);
    }
    return allRight ? 0 : 1;
}
