#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "core/scale/ProgramRun.h"
#include "core/scale/ScaleLink.h"
#include "core/scale/ScaleUpdate.h"

// One scale's part in a fleet run, as the front end sees it.
struct FleetScale {
    enum class State { Waiting, ReadingSerial, Writing, Verifying, Reading, Finished };
    QString port;
    QString serial;  // as read from the scale; empty until it answered
    State state = State::Waiting;
    int done = 0;  // blocks of the current phase
    int total = ProgramRun::kBlocks;
    int failures = 0;  // every failure counted over the run
    // Once Finished:
    ScaleUpdate::Outcome outcome = ScaleUpdate::Outcome::Stopped;
    QString failure;  // what ended an unsuccessful update, in words; the port's own words when it did not open
    ScaleLink::OpenFailure openFailure = ScaleLink::OpenFailure::None;  // the port could not be opened
    ProgramRun::Difference difference;                                  // of a verify-only run
    std::shared_ptr<const ImageBytes> image;                            // what a read found, when it succeeded
    qint64 elapsedMs = 0;
};

// Several scales updated at once: each its own ScaleUpdate on its own thread, with its own
// serial port and its own copy of the image, so one scale's failure or unplugging never holds
// up the others. The serial links wait on events on their threads; this object and its
// signals live on the calling thread.
class ScaleFleet : public QObject {
    Q_OBJECT
public:
    enum class Job { Program, Verify, Read };

    // `updateText`: the update file's bytes, already checked and loadable (none for Read).
    ScaleFleet(const QStringList& ports, const QByteArray& updateText, Job job, int replyTimeoutMs,
               QObject* parent = nullptr);
    ~ScaleFleet() override;

    // Runs every scale at once and returns when all have ended, waiting in a nested event loop.
    void run();
    // Asks every run still going to stop between exchanges; each closes its port and ends as
    // Stopped. Safe from a handler that runs during run().
    void stop();

    const QList<FleetScale>& scales() const { return scales_; }

signals:
    void changed(int index);
    // On the scale's own thread, once its port is open and before anything is sent to it. A
    // handler connected with Qt::BlockingQueuedConnection runs on the fleet's thread meanwhile.
    void portOpened(int index);
    // What each scale's update reports, in the order it reports it (ScaleUpdateObserver).
    void serialRead(int index, const SerialRead& read);
    void progress(int index, ProgramRun::Phase phase, int done, int total);
    void failureCounted(int index, const QString& what, int count);

private:
    struct Worker;
    void apply(int index, const FleetScale& state);

    QList<FleetScale> scales_;
    std::vector<std::unique_ptr<Worker>> workers_;
    QByteArray text_;
    Job job_;
    int replyTimeoutMs_;
    bool stopRequested_ = false;
};
