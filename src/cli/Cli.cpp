#include "cli/Cli.h"

#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "app/Settings.h"

namespace Cli {

QStringList Args::all(const QString& name) const {
    QStringList r;
    for (const auto& p : ordered)
        if (p.first == name) r << p.second;
    return r;
}

QString Args::value(const QString& name, const QString& fallback) const {
    const QStringList v = all(name);
    return v.isEmpty() ? fallback : v.last();
}

bool parse(const QStringList& argv, Args& out, QString& error) {
    for (int i = 0; i < argv.size(); ++i) {
        const QString& w = argv[i];
        if (w.startsWith(QLatin1String("--")) && w.size() > 2) {
            QString name = w.mid(2), val;
            const int eq = name.indexOf(QLatin1Char('='));
            if (eq >= 0) {
                val = name.mid(eq + 1);
                name = name.left(eq);
            } else {
                if (i + 1 >= argv.size()) {
                    error = QStringLiteral("option --%1 needs a value").arg(name);
                    return false;
                }
                val = argv[++i];
            }
            out.options.insert(name, val);
            out.ordered.append({name, val});
        } else if (out.command.isEmpty()) {
            out.command = w;
        } else {
            out.positional << w;
        }
    }
    return true;
}

void out(const QString& line) {
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(const QString& line) {
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool stderrIsTerminal() { return ::isatty(2) == 1; }

bool replyTimeoutMs(const Args& a, int& ms, QString& error) {
    ms = 10000;
    if (!a.has(QStringLiteral("reply-timeout"))) return true;
    bool ok = false;
    const double s = a.value(QStringLiteral("reply-timeout")).toDouble(&ok);
    if (!ok || s <= 0 || s > 3600) {
        error = QStringLiteral("--reply-timeout takes a number of seconds above 0");
        return false;
    }
    ms = static_cast<int>(s * 1000 + 0.5);
    return true;
}

QString server(const Args& a) {
    QString s = a.value(QStringLiteral("server"), App::settings().webServer);
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

void Progress::update(qint64 done, qint64 total) {
    if (stderrIsTerminal()) {
        if (done == lastDone_) return;
        lastDone_ = done;
        QString line;
        if (total > 0) {
            const int width = 30;
            const qint64 clamped = std::min(done, total);
            const int filled = static_cast<int>(clamped * width / total);
            line = QStringLiteral("\r%1 [%2%3] %4%")
                       .arg(label_, QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char(' ')))
                       .arg(clamped * 100 / total, 3);
        } else {
            line = QStringLiteral("\r%1 %2 bytes").arg(label_).arg(done);
        }
        std::fputs(line.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        drawn_ = true;
        return;
    }
    if (total <= 0) return;
    const int pct = static_cast<int>(std::min(done, total) * 100 / total);
    if (pct / 10 == lastPercent_ / 10 && lastPercent_ >= 0) return;
    lastPercent_ = pct;
    err(QStringLiteral("%1 %2%").arg(label_).arg(pct));
}

void Progress::finish() {
    if (drawn_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace Cli
