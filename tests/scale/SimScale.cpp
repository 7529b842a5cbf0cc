/*
 * Runs the simulator as a child process and reaches it through its standard output and two files
 * in a temporary folder. The constructor waits for the device path; a failure on the way leaves it
 * empty, which is what started() reports. The frame log can be read at any time, but the dump only
 * after the process was told to end.
 */
#include "SimScale.h"

#include <QFile>

#include "TestSupport.h"

SimScale::SimScale(const QStringList& args) {
    const QString program = TestSupport::programPath(QStringLiteral("tarvex-scale-sim"));
    if (program.isEmpty()) return;
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(program, QStringList{QStringLiteral("--log"), dir_.filePath(QStringLiteral("frames.log")),
                                     QStringLiteral("--dump"), dir_.filePath(QStringLiteral("memory.bin"))} +
                             args);
    if (!proc_.waitForStarted(5000)) return;
    // The first line is the device path; blocking here is fine, nothing else runs yet.
    while (!proc_.canReadLine())
        if (!proc_.waitForReadyRead(5000)) return;
    device_ = QString::fromLocal8Bit(proc_.readLine()).trimmed();
}

SimScale::~SimScale() {
    if (proc_.state() != QProcess::NotRunning) {
        proc_.terminate();
        if (!proc_.waitForFinished(3000)) proc_.kill();
        proc_.waitForFinished(1000);
    }
}

QStringList SimScale::log() const {
    QFile f(dir_.filePath(QStringLiteral("frames.log")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray SimScale::stopAndDump() {
    // Once the process has ended, a further call just reads the same file again; a missing dump
    // gives an empty array.
    if (proc_.state() != QProcess::NotRunning) {
        proc_.terminate();
        proc_.waitForFinished(3000);
    }
    QFile f(dir_.filePath(QStringLiteral("memory.bin")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
