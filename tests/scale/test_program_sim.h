#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "TestSupport.h"

// tarvex-scale-sim on a pseudo-terminal, with its memory dump and frame log in a temporary folder.
class SimulatedScale {
public:
    explicit SimulatedScale(QStringList options = {}) {
        options << QStringLiteral("--dump") << dumpPath() << QStringLiteral("--log") << logPath();
        proc_.setProgram(TestSupport::programPath(QStringLiteral("tarvex-scale-sim")));
        proc_.setArguments(options);
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start();  // stdin stays a pipe: the simulator ends with this process
        if (proc_.waitForStarted(5000))
            while (!proc_.canReadLine() && proc_.waitForReadyRead(5000)) {
            }
        device_ = QString::fromLocal8Bit(proc_.readLine()).trimmed();
    }
    ~SimulatedScale() { stop(); }

    void stop() {
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) proc_.kill();
    }

    QString device() const { return device_; }
    QString dumpPath() const { return dir_.filePath(QStringLiteral("memory.bin")); }
    QString logPath() const { return dir_.filePath(QStringLiteral("frames.log")); }

    // The memory as the simulator last wrote it (at EndSession and on exit).
    QByteArray memory() const {
        QFile f(dumpPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // One entry per frame received, e.g. "ReadBlock 0700", "PresentSerial 12345678".
    QStringList frames() const {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int count(const QString& kind) const {
        int n = 0;
        for (const QString& f : frames())
            if (f.startsWith(kind)) ++n;
        return n;
    }

private:
    QTemporaryDir dir_;
    QProcess proc_;
    QString device_;
};
