/*
 * Runs one job on several scales at once, a thread for each port, and brings their reports back to
 * the fleet's thread. Each thread changes its own FleetScale and queues copies of it to apply(),
 * so the threads never touch scales_ themselves. run() prepares all workers, starts them and waits
 * in a nested event loop for the last to finish. A stop travels two ways: an atomic flag for the
 * time before an update exists, and a queued call for the update in progress.
 */
#include "core/scale/ScaleFleet.h"

#include <QEventLoop>
#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include "core/base/NestedWait.h"

// Shared by the fleet and one worker's thread. The thread's function holds a plain pointer to it,
// so it may be freed only after that thread has ended.
struct ScaleFleet::Worker {
    QThread* thread = nullptr;
    QObject* context = nullptr;     // lives on the worker's thread: stop requests are queued to it
    ScaleUpdate* update = nullptr;  // the update in progress; touched only on the worker's thread
    std::atomic<bool> stop{false};  // seen before the update starts
};

namespace {
// Carries one scale's reports from its thread to the fleet's, as copies of its state.
class Reporter : public ScaleUpdateObserver {
public:
    // `state` is the very object `post` copies from, so each method changes it first and posts
    // afterwards.
    Reporter(ScaleFleet* fleet, int index, FleetScale& state, std::function<void()> post)
        : fleet_(fleet), index_(index), state_(state), post_(std::move(post)) {}

    void serialRead(const SerialRead& read) override {
        // An unanswered read keeps the serial number known so far.
        if (read.answered()) state_.serial = read.text;
        post_();
        tell([read](ScaleFleet* f, int i) { emit f->serialRead(i, read); });
    }
    void progress(ProgramRun::Phase phase, int done, int total) override {
        state_.state = phase == ProgramRun::Phase::Writing     ? FleetScale::State::Writing
                       : phase == ProgramRun::Phase::Verifying ? FleetScale::State::Verifying
                                                               : FleetScale::State::Reading;
        state_.done = done;
        state_.total = total;
        post_();
        tell([phase, done, total](ScaleFleet* f, int i) { emit f->progress(i, phase, done, total); });
    }
    void failureCounted(const QString& what, int failCount) override {
        ++state_.failures;
        post_();
        tell([what, failCount](ScaleFleet* f, int i) { emit f->failureCounted(i, what, failCount); });
    }

private:
    // Queued behind the state just posted, so the fleet's thread hears both in the scale's order.
    template <class Emit>
    void tell(Emit emitIt) {
        // Captures the fleet and the index by value, not `this`: the reporter is a local of the
        // worker's thread and may be gone when the call is delivered.
        QMetaObject::invokeMethod(
            fleet_, [f = fleet_, i = index_, emitIt] { emitIt(f, i); }, Qt::QueuedConnection);
    }

    ScaleFleet* fleet_;
    int index_;
    FleetScale& state_;
    std::function<void()> post_;
};
}  // namespace

// The order of `ports` fixes the index that every signal carries. No port is opened until run().
ScaleFleet::ScaleFleet(const QStringList& ports, const QByteArray& updateText, Job job, int replyTimeoutMs,
                       QObject* parent)
    : QObject(parent), text_(updateText), job_(job), replyTimeoutMs_(replyTimeoutMs) {
    for (const QString& port : ports) {
        FleetScale s;
        s.port = port;
        scales_ << s;
    }
}

// The threads are told to stop and waited for first; only then can the context, which belongs to
// the worker's thread, be deleted from here.
ScaleFleet::~ScaleFleet() {
    stop();
    for (auto& w : workers_) {
        w->thread->wait();
        delete w->thread;
        delete w->context;
    }
}

void ScaleFleet::apply(int index, const FleetScale& state) {
    // A report still queued from a run that has finished must not undo its outcome.
    if (scales_[index].state == FleetScale::State::Finished) return;
    scales_[index] = state;
    emit changed(index);
}

// The member flag reaches workers that run() has yet to create; the flag and the queued call reach
// those that exist.
void ScaleFleet::stop() {
    stopRequested_ = true;
    for (auto& w : workers_) {
        w->stop = true;
        Worker* worker = w.get();
        QMetaObject::invokeMethod(
            w->context,
            [worker] {
                // Runs on the worker's thread, so the pointer needs no lock; it is null before the
                // update begins.
                if (worker->update) worker->update->stop();
            },
            Qt::QueuedConnection);
    }
}

void ScaleFleet::run() {
    QEventLoop loop;
    int running = 0;
    for (int i = 0; i < scales_.size(); ++i) {
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        w->stop = stopRequested_;
        // These copies are made before the thread starts, so its function need not read the
        // fleet's members while they may change.
        const FleetScale start = scales_[i];
        const QByteArray text = text_;
        const Job job = job_;
        const int timeoutMs = replyTimeoutMs_;
        w->thread = QThread::create([this, w, i, start, text, job, timeoutMs] {
            FleetScale s = start;
            QElapsedTimer clock;
            clock.start();
            // The state is copied at the moment of the call, so later changes by the thread do not
            // alter a report still in the queue.
            const auto post = [&] {
                s.elapsedMs = clock.elapsed();
                QMetaObject::invokeMethod(
                    this, [this, i, copy = s] { apply(i, copy); }, Qt::QueuedConnection);
            };
            // Has to be the last report of a scale, since apply() drops whatever follows Finished.
            const auto finish = [&](ScaleUpdate::Outcome outcome, const QString& failure) {
                s.state = FleetScale::State::Finished;
                s.outcome = outcome;
                s.failure = failure;
                post();
            };
            if (w->stop) return finish(ScaleUpdate::Outcome::Stopped, QStringLiteral("stopped before it began"));

            ScaleLink link(timeoutMs);
            link.setPortName(s.port);
            if (!link.open()) {
                s.openFailure = link.openFailure();
                return finish(ScaleUpdate::Outcome::CommunicationFailure, link.openError());
            }
            // A stop that came while the port opened found no update to stop yet.
            if (w->stop) {
                link.close();
                return finish(ScaleUpdate::Outcome::Stopped,
                              job == Job::Program  ? QStringLiteral("stopped before the scale was written to")
                              : job == Job::Verify ? QStringLiteral("stopped before the check began")
                                                   : QStringLiteral("stopped before the read began"));
            }
            emit portOpened(i);
            ScaleUpdate update(link);
            // A read compares with nothing, so it needs no update text.
            if (job != Job::Read && !update.loadText(text))
                return finish(ScaleUpdate::Outcome::UnusableFile, update.failure());
            Reporter reporter(this, i, s, post);
            update.setObserver(&reporter);
            s.state = FleetScale::State::ReadingSerial;
            post();
            ScaleUpdate::Outcome outcome;
            {
                // A stop queued before this point is delivered by the update's first wait.
                ActiveJob<ScaleUpdate> active(w->update, update);
                outcome = job == Job::Program  ? update.program()
                          : job == Job::Verify ? update.verify()
                                               : update.read();
            }
            link.close();
            s.serial = update.serial.isEmpty() ? s.serial : update.serial;
            s.difference = update.difference();
            // The image is handed over only when it was read whole, and shared, so each copied
            // state carries a pointer instead of 65536 bytes.
            if (job == Job::Read && outcome == ScaleUpdate::Outcome::Success)
                s.image = std::make_shared<const ImageBytes>(update.image);
            finish(outcome, update.failure());
        });
        // Made before the thread starts so that stop() has a target; calls queued to it wait until
        // the worker's thread handles events.
        w->context = new QObject;
        w->context->moveToThread(w->thread);
        // With the loop as receiver the handler runs on the fleet's thread, so `running` needs no
        // lock.
        connect(w->thread, &QThread::finished, &loop, [&running, &loop] {
            if (--running == 0) loop.quit();
        });
        ++running;
        workers_.push_back(std::move(worker));
    }
    // Without a port no thread would finish, and the loop would never be told to quit.
    if (running == 0) return;
    // All are counted and connected before the first starts: with three ports `running` is 3, and
    // the third to finish ends the wait.
    for (auto& w : workers_) w->thread->start();
    loop.exec();  // a nested wait: the rule is in core/base/NestedWait.h
    // The last reports were queued before each thread ended; take them in before returning.
    QCoreApplication::sendPostedEvents(this);
}
