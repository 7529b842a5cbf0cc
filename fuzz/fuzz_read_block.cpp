// A ReadBlock reply of any length, fed to both readers of it: the serial number read and the
// programming run's read-back. Writes are acknowledged so the run reaches its verification.
#include <cstdint>
#include <cstdlib>

#include "core/scale/ProgramRun.h"
#include "core/scale/ScaleLink.h"

namespace {
class ScriptedScale : public ScaleTransport {
public:
    explicit ScriptedScale(QByteArray readReply) : readReply_(std::move(readReply)) {}
    ExchangeResult exchange(const QByteArray& frame, int) override {
        ExchangeResult r;
        r.status = ExchangeResult::Status::Ok;
        r.reply = !frame.isEmpty() && static_cast<unsigned char>(frame[0]) == ScaleCmd::ReadBlock
                      ? readReply_
                      : QByteArray(1, char(ScaleCmd::Ack));
        return r;
    }
    bool send(const QByteArray&) override { return true; }
    bool open() override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }

private:
    QByteArray readReply_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray reply(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ScriptedScale scale(reply);
    const SerialRead serial = readSerial(scale);
    if (serial.answered() && serial.text.size() > 8) std::abort();
    ImageBytes image;
    image.fill(0xFF);
    ProgramRun run(scale, image);
    const ProgramRun::Outcome o = run.run();
    if (o != ProgramRun::Outcome::Success && o != ProgramRun::Outcome::CommunicationFailure) std::abort();
    return 0;
}
