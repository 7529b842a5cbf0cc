#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// A running tarvex-scale-sim: its pseudo-terminal device, frame log and memory dump.
class SimScale {
public:
    explicit SimScale(const QStringList& args = {});
    ~SimScale();
    SimScale(const SimScale&) = delete;
    SimScale& operator=(const SimScale&) = delete;

    bool started() const { return !device_.isEmpty(); }
    QString device() const { return device_; }
    // One line per received frame, e.g. "ReadBlock 0700".
    QStringList log() const;
    // Ends the simulator (it writes its memory dump) and returns the 65536-byte memory.
    QByteArray stopAndDump();

private:
    QTemporaryDir dir_;
    QProcess proc_;
    QString device_;
};
