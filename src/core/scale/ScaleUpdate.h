#pragma once

#include <QByteArray>
#include <QString>

#include "core/scale/FirmwareImage.h"
#include "core/scale/ProgramRun.h"
#include "core/scale/ScaleLink.h"

// What a front end hears of a scale update while it runs. Every call has a default that does
// nothing, so each front end overrides only what it shows.
class ScaleUpdateObserver {
public:
    virtual ~ScaleUpdateObserver() = default;
    // After every serial number read, whatever came of it.
    virtual void serialRead(const SerialRead& read) { (void)read; }
    // The serial number is packed and the programming run begins.
    virtual void programmingStarts() {}
    virtual void progress(ProgramRun::Phase phase, int done, int total) { (void)phase, (void)done, (void)total; }
    // A counted failure of the run (time-out, refusal, mismatch) with the count so far.
    virtual void failureCounted(const QString& what, int failCount) { (void)what, (void)failCount; }
};

// One update of the scale: read the update file into the image, read the scale's serial number
// and pack it at 0x0700, then program and verify it. The window and the command line both run
// it and only show what it reports.
class ScaleUpdate {
public:
    enum class Outcome {
        Success,               // the scale holds the image, verified; the session was ended
        UnusableFile,          // the update file is damaged, missing or unreadable; nothing was sent
        CommunicationFailure,  // the port failed, or the run gave up
        SerialRefused,         // the scale refused its serial number
        Stopped,               // stop() was called during the run
        Differs,               // verify(): the scale's memory is not the image (see difference())
    };

    explicit ScaleUpdate(ScaleTransport& link) : link_(&link) {}
    void setTransport(ScaleTransport& link) { link_ = &link; }
    ScaleTransport& transport() const { return *link_; }
    void setObserver(ScaleUpdateObserver* observer) { observer_ = observer; }

    ImageBytes image{};    // what is written: the update file with the serial number packed in
    QString serial;        // packed into the image; the scale's as last read
    HexLoadResult loaded;  // of the last load(); an image that failed to load never reaches the scale

    // Reads the update file (by its name's bytes) into the image, then packs the serial number.
    // Nothing is sent to the scale.
    bool load(const QByteArray& nativePath);
    // The same from the file's bytes, read and checked by the caller.
    bool loadText(const QByteArray& text);
    // Writes the serial number into the image at 0x0700..0x0703.
    void packSerial() { ::packSerial(serial, image); }
    // With the image loaded: opens the link if it is closed, reads the serial number, packs it
    // and runs the programming. A serial number that could not be read packs as zeros; the
    // scale then refuses it. An image that did not load ends as UnusableFile before the link
    // is touched.
    Outcome program();
    // The same reads as program(), then every block read back and compared with the image;
    // nothing is written to the scale.
    Outcome verify();
    const ProgramRun::Difference& difference() const { return difference_; }
    // Reads the scale whole into the image, writing nothing: the serial number as program()
    // reads it, then every block with its echoed address checked. No update file is needed.
    Outcome read();

    // Stops the update in progress (called while it waits: a handler, a queued call on its
    // thread): it sends nothing more and ends as Stopped, also while the serial number is read.
    void stop() {
        stopRequested_ = true;
        if (run_) run_->stop();
    }

    // What ended an unsuccessful update, in words; empty after a success.
    QString failure() const { return failure_; }

private:
    ScaleTransport* link_;
    ScaleUpdateObserver* observer_ = nullptr;
    ProgramRun* run_ = nullptr;  // the run in progress, to stop it
    bool stopRequested_ = false;
    QString failure_;
    ProgramRun::Difference difference_;

    enum class Job { Program, Verify, Read };
    Outcome perform(Job job);
    Outcome traced(Job job, Outcome o) const;
};

const char* toString(ScaleUpdate::Outcome o);
