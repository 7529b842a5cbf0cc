/*
 * Turns the write, compare and read jobs into series of frames, and every ending into one Outcome
 * with a sentence in failure_. The public jobs wrap private ones in traced(); those call the step
 * methods, which all send through exchange(), while only the closing EndSession goes to the link
 * directly. A Step tells how one exchange went and the loops decide what that costs: Failed is
 * counted in FailCount and tried again, PortFailed and Stopped end the job at once. stop() merely
 * sets a flag, so a job ends where that flag is looked at.
 */
#include "core/scale/ProgramRun.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/base/Trace.h"

namespace {
// The prefix is added after toUpper(), so only the digits become capitals: 1920 gives 0x0780.
QString hex4(int address) {
    return QStringLiteral("0x") + QString::number(address, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

// The address goes out high byte first: 0x0780 becomes 07 80. The last block starts at 511 * 128 =
// 0xFF80, so two bytes reach every block.
QByteArray addressed(unsigned char cmd, int address) {
    QByteArray f(3, '\0');
    f[0] = static_cast<char>(cmd);
    f[1] = static_cast<char>((address >> 8) & 0xFF);
    f[2] = static_cast<char>(address & 0xFF);
    return f;
}
}  // namespace

const char* toString(ProgramRun::Outcome o) {
    switch (o) {
        case ProgramRun::Outcome::Success: return "success";
        case ProgramRun::Outcome::CommunicationFailure: return "communication failure";
        case ProgramRun::Outcome::SerialRefused: return "serial number refused";
        case ProgramRun::Outcome::Stopped: return "stopped";
        case ProgramRun::Outcome::Differs: return "differs";
    }
    // Reached only by a value outside the enum.
    return "?";
}

// The image is copied, so the caller's may change or go away afterwards; the link is kept by
// reference and has to outlive this object.
ProgramRun::ProgramRun(ScaleTransport& link, const ImageBytes& image)
    : link_(link), image_(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())) {}

void ProgramRun::report(Phase phase, int done) {
    if (progress_) progress_(phase, done, kBlocks);
}

// failure_ must already describe the failure, since the trace and the notice both pass it on.
void ProgramRun::countFailure() {
    ++FailCount;
    if (Trace::on())
        Trace::line("program", QStringLiteral("%1: failure %2 (%3 allowed): %4")
                                   .arg(link_.name())
                                   .arg(FailCount)
                                   .arg(kMaxFailures)
                                   .arg(failure_));
    if (failureNotice_) failureNotice_(failure_, FailCount);
}

// Sends one frame and sorts the result into a Step. On a time-out failure_ is left to the caller,
// which knows what was asked; on a port failure it is set here and callers must keep it. Ok has to
// mean that at least `threshold` bytes came in, because callers index the reply without checking
// its length.
ProgramRun::Step ProgramRun::exchange(const QByteArray& frame, int threshold, QByteArray& reply) {
    // Catches a stop asked for between two exchanges, for instance from a progress handler, before
    // another frame goes out.
    if (stopRequested_) return Step::Stopped;
    ExchangeResult r = link_.exchange(frame, threshold);
    // A stop asked for while we waited wins over whatever the wait brought: the port may be
    // closing under us.
    if (stopRequested_) return Step::Stopped;
    switch (r.status) {
        case ExchangeResult::Status::Ok: reply = r.reply; return Step::Ok;
        case ExchangeResult::Status::TimedOut: reply = r.reply; return Step::Failed;
        case ExchangeResult::Status::PortError:
            failure_ = r.error.isEmpty() ? QStringLiteral("the serial port failed") : r.error;
            return Step::PortFailed;
        case ExchangeResult::Status::Busy:
            failure_ = QStringLiteral("another exchange was still using the serial port");
            return Step::PortFailed;
    }
    return Step::PortFailed;
}

// Sends the command and the four serial bytes taken from the image. Silence and a wrong answer are
// both Failed; `refused` tells them apart so that programAll() can choose the outcome.
ProgramRun::Step ProgramRun::presentSerial(bool& refused) {
    refused = false;
    QByteArray frame(1, static_cast<char>(ScaleCmd::PresentSerial));
    frame += image_.mid(ScaleCmd::SerialAddress, 4);
    QByteArray reply;
    const Step s = exchange(frame, 1, reply);
    if (s == Step::Failed) failure_ = QStringLiteral("the scale did not answer when its serial number was presented");
    if (s != Step::Ok) return s;
    if (static_cast<unsigned char>(reply.at(0)) != ScaleCmd::Ack) {
        refused = true;
        failure_ = QStringLiteral("the scale refused its serial number");
        return Step::Failed;
    }
    return Step::Ok;
}

// The frame is 3 + 128 = 131 bytes; block 15 goes to 0x0780. A refusal and a time-out cost the
// same here: one counted failure and a restart from the serial number.
ProgramRun::Step ProgramRun::programBlock(int address, bool& refused) {
    refused = false;
    QByteArray frame = addressed(ScaleCmd::ProgramBlock, address);
    frame += image_.mid(address, ScaleCmd::BlockSize);
    QByteArray reply;
    const Step s = exchange(frame, 1, reply);
    if (s == Step::Failed) failure_ = QStringLiteral("the scale did not acknowledge block %1").arg(hex4(address));
    if (s != Step::Ok) return s;
    if (static_cast<unsigned char>(reply.at(0)) != ScaleCmd::Ack) {
        refused = true;
        failure_ = QStringLiteral("the scale refused block %1").arg(hex4(address));
        return Step::Failed;
    }
    return Step::Ok;
}

// The reply is one leading byte, the address echoed high byte first, then 128 data bytes. `data`
// needs room for a whole block and is written only on Ok, so a failed read leaves it as it was.
ProgramRun::Step ProgramRun::readBlock(int address, unsigned char* data) {
    QByteArray reply;
    const Step s = exchange(addressed(ScaleCmd::ReadBlock, address), ScaleCmd::ReadReplyLen, reply);
    if (s == Step::Failed) failure_ = QStringLiteral("the scale did not send block %1 back").arg(hex4(address));
    if (s != Step::Ok) return s;
    // Only the first 131 bytes of a read carry meaning; anything beyond them is dropped here.
    std::array<unsigned char, ScaleCmd::ReadReplyLen> rx{};
    std::memcpy(rx.data(), reply.constData(), std::min<qsizetype>(reply.size(), rx.size()));
    // Without this check the data of another block would be compared or stored under this address:
    // a read of 0x0780 answered with 07 00 is a failure.
    if (rx[1] != ((address >> 8) & 0xFF) || rx[2] != (address & 0xFF)) {
        failure_ = QStringLiteral("the scale answered the read of block %1 for another address").arg(hex4(address));
        return Step::Failed;
    }
    std::memcpy(data, rx.data() + 3, ScaleCmd::BlockSize);
    return Step::Ok;
}

// `differsAt` is set only when a whole block came back and differs. After a time-out or a wrong
// address it keeps the caller's value, which is how verifyAll() tells the two kinds of Failed
// apart.
ProgramRun::Step ProgramRun::verifyBlock(int address, int* differsAt) {
    std::array<unsigned char, ScaleCmd::BlockSize> data{};
    const Step s = readBlock(address, data.data());
    if (s != Step::Ok) return s;
    const auto* expected = reinterpret_cast<const unsigned char*>(image_.constData() + address);
    if (std::memcmp(data.data(), expected, ScaleCmd::BlockSize) != 0) {
        // The memcmp above guarantees that a mismatch is found before the end. In block 0x0780 a
        // first difference at offset 5 gives 0x0785.
        if (differsAt) *differsAt = address + int(std::mismatch(data.begin(), data.end(), expected).second - expected);
        failure_ = QStringLiteral("block %1 read back differs from the update file").arg(hex4(address));
        return Step::Failed;
    }
    return Step::Ok;
}

void ProgramRun::traceRestart() const {
    if (Trace::on()) Trace::line("program", QStringLiteral("%1: restart from the serial number").arg(link_.name()));
}

ProgramRun::Outcome ProgramRun::traced(const char* job, Outcome o) const {
    if (Trace::on())
        Trace::outcome("program", QStringLiteral("%1: %2: %3%4")
                                      .arg(link_.name(), QLatin1String(job), QLatin1String(toString(o)),
                                           failure_.isEmpty() ? QString() : QLatin1String(": ") + failure_));
    return o;
}

// Says where a stop left the scale: a stop while checking after a whole write leaves it written.
ProgramRun::Outcome ProgramRun::stopped(Phase phase, int block, bool written) {
    // `block` counts the blocks already done, so a stop during the first one reads "block 0 of
    // 512".
    if (phase == Phase::Reading)
        failure_ = QStringLiteral("stopped at block %1 of %2: the scale was not read whole").arg(block).arg(kBlocks);
    else if (phase == Phase::Writing)
        failure_ = QStringLiteral("stopped at block %1 of %2: the scale does not hold the whole update")
                       .arg(block)
                       .arg(kBlocks);
    else if (written)
        failure_ = QStringLiteral("stopped while checking block %1 of %2: the write finished, but the check of what "
                                  "the scale holds was not completed")
                       .arg(block)
                       .arg(kBlocks);
    else failure_ = QStringLiteral("stopped at block %1 of %2: the check was not completed").arg(block).arg(kBlocks);
    return Outcome::Stopped;
}

ProgramRun::Outcome ProgramRun::run() { return traced("program", programAll()); }

ProgramRun::Outcome ProgramRun::verify() { return traced("verify", verifyAll()); }

ProgramRun::Outcome ProgramRun::read(ImageBytes& out) { return traced("read", readAll(out)); }

// Writes, then checks, then ends the session. One count of failures covers the whole writing part:
// after the first accepted serial number, a failure at block 10 and one at block 300 add up across
// the restarts, and the fourth ends the run.
ProgramRun::Outcome ProgramRun::programAll() {
    failure_.clear();
    FailCount = 0;
    bool serialAccepted = false;
    // Serial number and programming: a failure anywhere here starts over from the serial number
    // at address 0. Failures before the first acceptance are forgiven once it comes.
    for (bool restart = true; restart;) {
        restart = false;
        report(Phase::Writing, 0);
        bool refused = false;
        Step s = presentSerial(refused);
        if (s == Step::Stopped) return stopped(Phase::Writing, 0);
        if (s == Step::PortFailed) return Outcome::CommunicationFailure;
        if (s == Step::Failed) {
            countFailure();
            if (FailCount <= kMaxFailures) {
                traceRestart();
                restart = true;
                continue;
            }
            // The last attempt decides: three refusals followed by silence end as a communication
            // failure, four refusals as SerialRefused.
            return refused ? Outcome::SerialRefused : Outcome::CommunicationFailure;
        }
        // Only the first acceptance clears the count. Clearing it at each restart would let a
        // block that fails every time keep the run going forever.
        if (!serialAccepted) {
            serialAccepted = true;
            FailCount = 0;
        }
        for (int block = 0; block < kBlocks; ++block) {
            report(Phase::Writing, block);
            s = programBlock(block * ScaleCmd::BlockSize, refused);
            if (s == Step::Stopped) return stopped(Phase::Writing, block);
            if (s == Step::PortFailed) return Outcome::CommunicationFailure;
            if (s == Step::Failed) {
                countFailure();
                if (FailCount > kMaxFailures) return Outcome::CommunicationFailure;
                traceRestart();
                restart = true;
                // Leaves the block loop only; `restart` then sends the outer loop back to the
                // serial number.
                break;
            }
        }
    }
    // The loop reports at most 511 blocks done, so the full count is reported here.
    report(Phase::Writing, kBlocks);

    // Verification: a failed block is read again, never written again.
    if (const auto ended = readingPass(Phase::Verifying, true, [this](int address) { return verifyBlock(address); }))
        return *ended;
    // Without the end of the session the scale is not told the update is complete; a port that
    // fails here sends the customer through Retry rather than to a false success.
    if (!link_.send(QByteArray(1, static_cast<char>(ScaleCmd::EndSession)))) {
        failure_ = QStringLiteral("the serial port failed while ending the session");
        return Outcome::CommunicationFailure;
    }
    // A failure that was retried with success leaves its text behind; a successful run must not
    // show it.
    failure_.clear();
    return Outcome::Success;
}

// Calls `step` for each block in address order and moves on only after Ok. The count starts
// afresh, so failures while writing do not weigh on the check. Single failures at blocks 3, 90 and
// 200 are put up with; one more anywhere ends the pass.
std::optional<ProgramRun::Outcome> ProgramRun::readingPass(Phase phase, bool written,
                                                           const std::function<Step(int address)>& step) {
    FailCount = 0;
    for (int block = 0; block < kBlocks;) {
        report(phase, block);
        const Step s = step(block * ScaleCmd::BlockSize);
        if (s == Step::Stopped) return stopped(phase, block, written);
        if (s == Step::PortFailed) return Outcome::CommunicationFailure;
        if (s == Step::Failed) {
            countFailure();
            if (FailCount > kMaxFailures) return Outcome::CommunicationFailure;
            // `block` has not moved, so the same address is asked again.
            continue;
        }
        ++block;
    }
    report(phase, kBlocks);
    // A stop made after the last exchange, such as from the report just above, meets no further
    // exchange to notice it. Without this check programAll() would go on to send EndSession.
    if (stopRequested_) return stopped(phase, kBlocks, written);
    return std::nullopt;
}

// Turns a differing block into Ok for the pass, so it is recorded once and neither read again nor
// counted as a failure. Time-outs and wrong addresses remain Failed and are retried.
ProgramRun::Outcome ProgramRun::verifyAll() {
    failure_.clear();
    difference_ = {};
    const auto ended = readingPass(Phase::Verifying, false, [this](int address) {
        int differsAt = -1;
        const Step s = verifyBlock(address, &differsAt);
        // A whole answer that differs is what the scale holds, not a fault of the line.
        if (s != Step::Failed || differsAt < 0) return s;
        // Blocks come in ascending order, so the first one recorded holds the lowest differing
        // address.
        if (difference_.blocks++ == 0) difference_.firstAddress = differsAt;
        return Step::Ok;
    });
    if (ended) return *ended;
    if (difference_.blocks == 0) {
        failure_.clear();
        return Outcome::Success;
    }
    failure_ = QStringLiteral("%1 of %2 blocks differ from the update file, the first at %3")
                   .arg(difference_.blocks)
                   .arg(kBlocks)
                   .arg(hex4(difference_.firstAddress));
    return Outcome::Differs;
}

// Each block lands in `out` at its own address as it arrives, so a pass that ends early leaves the
// blocks read so far in front of the old contents.
ProgramRun::Outcome ProgramRun::readAll(ImageBytes& out) {
    failure_.clear();
    if (const auto ended = readingPass(Phase::Reading, false,
                                       [&](int address) { return readBlock(address, out.data() + address); }))
        return *ended;
    failure_.clear();
    return Outcome::Success;
}
