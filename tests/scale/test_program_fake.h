#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>

#include <algorithm>
#include <functional>

#include "SampleUpdate.h"
#include "core/scale/FirmwareImage.h"
#include "core/scale/ScaleTransport.h"

// Intel HEX text of a whole image: 32-byte data records and the end record.
inline QByteArray toIntelHex(const QByteArray& image) {
    return QByteArray::fromStdString(SampleUpdate::intelHex(image.toStdString()));
}

// The sample update's image (not all 0xFF), with whatever the pattern puts at 0x0700.
inline QByteArray sampleImage(unsigned seed = SampleUpdate::kDefaultSeed) {
    return QByteArray::fromStdString(SampleUpdate::image(seed));
}

// The image type the programming run takes, from a 64 KiB byte array.
inline ImageBytes imageBytes(const QByteArray& image) {
    ImageBytes bytes{};
    std::copy_n(image.constData(), std::min<qsizetype>(image.size(), qsizetype(bytes.size())), bytes.begin());
    return bytes;
}

// A scripted scale behind the exchange seam: by default it stores what it is sent and reads it
// back; a fault function may replace the answer to any exchange.
class FakeScaleLink : public ScaleTransport {
public:
    enum class Answer { Normal, TimeOut, Refuse, WrongEcho, WrongData, Long, PortError };
    // cmd, address (or -1), how often this cmd/address was seen before (0 = first time).
    using Fault = std::function<Answer(unsigned char cmd, int address, int seen)>;

    FakeScaleLink() : memory(0x10000, char(0xFF)) { setSerial(0x12, 0x34, 0x56, 0x78); }

    void setSerial(int a, int b, int c, int d) {
        memory[0x700] = char(a), memory[0x701] = char(b), memory[0x702] = char(c), memory[0x703] = char(d);
    }

    ExchangeResult exchange(const QByteArray& frame, int threshold) override {
        ++exchanges;
        frames << frame;
        ExchangeResult r;
        if (inExchange) {
            r.status = ExchangeResult::Status::Busy;
            return r;
        }
        inExchange = true;
        struct Leave {
            bool& f;
            ~Leave() { f = false; }
        } leave{inExchange};
        if (!connected) {
            r.status = ExchangeResult::Status::PortError;
            r.error = QStringLiteral("port not open");
            return r;
        }
        const auto cmd = static_cast<unsigned char>(frame.at(0));
        const int address = frame.size() >= 3 && cmd != ScaleCmd::PresentSerial
                                ? (static_cast<unsigned char>(frame[1]) << 8) | static_cast<unsigned char>(frame[2])
                                : -1;
        const int seen = seen_[{cmd, address}]++;
        const Answer a = fault ? fault(cmd, address, seen) : Answer::Normal;
        if (duringExchange) duringExchange(cmd, address);
        if (a == Answer::PortError || !connected) {
            r.status = ExchangeResult::Status::PortError;
            r.error = QStringLiteral("device removed");
            return r;
        }
        if (a == Answer::TimeOut) return r;
        r.status = ExchangeResult::Status::Ok;
        if (cmd == ScaleCmd::ReadBlock) {
            r.reply = QByteArray(1, '\0') + frame.mid(1, 2) + memory.mid(address, ScaleCmd::BlockSize);
            if (a == Answer::WrongEcho) r.reply[2] = char(r.reply[2] ^ 0x80);
            if (a == Answer::WrongData) r.reply[3 + 77] = char(r.reply[3 + 77] ^ 0x01);
            if (a == Answer::Long) r.reply += QByteArray(69, char(0xAA));
        } else {
            if (cmd == ScaleCmd::ProgramBlock && a == Answer::Normal)
                memory.replace(address, ScaleCmd::BlockSize, frame.mid(3));
            r.reply = QByteArray(1, char(a == Answer::Refuse ? 0x0F : ScaleCmd::Ack));
        }
        (void)threshold;
        return r;
    }

    bool send(const QByteArray& frame) override {
        frames << frame;
        return connected;
    }
    bool open() override { return connected = true; }
    void close() override { connected = false; }
    bool isOpen() const override { return connected; }

    int count(unsigned char cmd) const {
        int n = 0;
        for (const QByteArray& f : frames)
            if (static_cast<unsigned char>(f.at(0)) == cmd) ++n;
        return n;
    }

    QByteArray memory;
    QList<QByteArray> frames;
    Fault fault;
    std::function<void(unsigned char cmd, int address)> duringExchange;  // runs while "waiting"
    bool connected = true;
    int exchanges = 0;

private:
    bool inExchange = false;
    QMap<QPair<int, int>, int> seen_;
};
