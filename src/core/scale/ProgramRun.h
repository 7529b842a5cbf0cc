#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include "core/scale/FirmwareImage.h"
#include "core/scale/ScaleTransport.h"

// One programming run of the scale: present the serial number, write the whole image in
// 128-byte blocks, read every block back and compare, then end the session. It knows only
// the exchange seam, so the window and the command line share it and tests script the link.
class ProgramRun {
public:
    enum class Phase { Writing, Verifying, Reading };
    enum class Outcome {
        Success,               // every block written and read back equal; EndSession sent
        CommunicationFailure,  // too many time-outs/refusals/mismatches, or the port failed
        SerialRefused,         // the scale refused its serial number a fourth time
        Stopped,               // stop() was called; no frame was sent after it
        Differs,               // verify(): every block was read, and some differ from the image
    };
    // Where a verify-only run found the scale's memory different from the image.
    struct Difference {
        int firstAddress = -1;  // the first differing byte; -1 when none differs
        int blocks = 0;         // how many blocks differ
    };

    static constexpr int kImageSize = int(std::tuple_size_v<ImageBytes>);
    static constexpr int kBlocks = kImageSize / ScaleCmd::BlockSize;  // 512
    static constexpr int kMaxFailures = 3;                            // the fourth failure ends the run

    // Called before each block with the blocks of that phase already done, and with
    // (Writing, 0, kBlocks) each time the serial number is presented (a restart starts over).
    using ProgressFn = std::function<void(Phase phase, int done, int total)>;

    // `image` has the serial number already packed at 0x0700.
    ProgramRun(ScaleTransport& link, const ImageBytes& image);

    void setProgress(ProgressFn fn) { progress_ = std::move(fn); }
    // Told of every counted failure (time-out, refusal, mismatch) with the count so far.
    using FailureFn = std::function<void(const QString& what, int failCount)>;
    void setFailureNotice(FailureFn fn) { failureNotice_ = std::move(fn); }

    // Asks a running run to stop: it sends nothing more and returns Stopped. Safe to call from
    // a handler that runs while an exchange waits (a close request on the window).
    void stop() { stopRequested_ = true; }

    Outcome run();
    // Reads every block back and compares it with the image, writing nothing: Success when the
    // scale holds the image, Differs (see difference()) when it does not. Time-outs and wrong
    // answers count as failures as in run().
    Outcome verify();
    const Difference& difference() const { return difference_; }
    // Reads every block into `out`, writing nothing: the block reads of verify(), each echoed
    // address checked, with the same count of failures. `out` is whole only on Success.
    Outcome read(ImageBytes& out);

    // What ended an unsuccessful run, in words (last failure, or the port's error).
    QString failure() const { return failure_; }

private:
    enum class Step { Ok, Failed, PortFailed, Stopped };

    Outcome programAll();
    // The one pass over every block that reads the scale (verification, a copy): three failures
    // over all blocks together, a failed block asked again, progress and a stop between blocks.
    // Nothing when every block was done; otherwise how the pass ended.
    std::optional<Outcome> readingPass(Phase phase, bool written, const std::function<Step(int address)>& step);
    Outcome verifyAll();
    Outcome readAll(ImageBytes& out);
    Outcome traced(const char* job, Outcome o) const;
    void traceRestart() const;
    void report(Phase phase, int done);
    Outcome stopped(Phase phase, int block, bool written = false);
    void countFailure();
    Step presentSerial(bool& refused);
    Step programBlock(int address, bool& refused);
    // `differsAt`: when the block came back whole but not equal, the first differing address.
    Step verifyBlock(int address, int* differsAt = nullptr);
    // One ReadBlock whose reply echoes `address`: its 128 data bytes in `data`.
    Step readBlock(int address, unsigned char* data);
    Step exchange(const QByteArray& frame, int threshold, QByteArray& reply);

    ScaleTransport& link_;
    QByteArray image_;
    ProgressFn progress_;
    FailureFn failureNotice_;
    bool stopRequested_ = false;
    uint8_t FailCount = 0;
    QString failure_;
    Difference difference_;
};

const char* toString(ProgramRun::Outcome o);
