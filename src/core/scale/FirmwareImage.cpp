/*
 * Converts between Intel HEX text and a 64 KiB memory image, and fetches the text from disk.
 * Loading takes two calls: readUpdateFile() reads the raw bytes under a size limit, and parseHex()
 * decodes them record by record into an image that starts as 0xFF. packSerial() patches four bytes
 * of such an image in place, and toIntelHex() turns an image into records that parseHex() takes
 * back. The functions share no state; a failed load is told through HexLoadResult, with the line
 * number where one applies.
 */
#include "core/scale/FirmwareImage.h"

#include "core/base/Hex.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <unistd.h>
#include <vector>

#include "core/base/RegularFile.h"
#include "core/scale/ScaleTransport.h"

QString HexLoadResult::describe() const {
    if (line > 0) return QStringLiteral("line %1: %2").arg(line).arg(reason);
    return reason;
}

namespace {
HexLoadResult fail(int line, const QString& reason) { return {false, line, reason}; }
}  // namespace

HexLoadResult parseHex(const QByteArray& text, ImageBytes& image) {
    image.fill(0xFF);
    // Built aside so a file that fails half-way leaves nothing behind.
    auto work = std::make_unique<ImageBytes>();
    // Addresses that no record covers keep this 0xFF, which is what lets toIntelHex() leave out
    // blank lines.
    work->fill(0xFF);
    std::uint32_t upper = 0;  // from type 02/04; anything but 0 lies outside this memory
    // Kept for the error message: the fault is reported at the data record, but its cause is the
    // earlier address record.
    int upperType = 0, upperLine = 0;
    int lineNo = 0;
    qsizetype pos = 0;
    std::vector<std::uint8_t> bytes;
    while (pos < text.size()) {
        qsizetype end = text.indexOf('\n', pos);
        // The last line may lack a line feed. pos then becomes text.size() + 1, which ends the
        // loop; a text that does end in one gives no extra empty line.
        if (end < 0) end = text.size();
        QByteArray line = text.mid(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (line.endsWith('\r')) line.chop(1);
        // A file from an old Mac editor: one "line" holding every record.
        if (line.contains('\r'))
            return fail(lineNo,
                        QStringLiteral("the line ends are not recognised: a carriage return without a line feed"));
        if (line.isEmpty()) return fail(lineNo, QStringLiteral("the line is empty"));
        if (line[0] != ':') return fail(lineNo, QStringLiteral("the record does not start with ':'"));
        const qsizetype digits = line.size() - 1;
        // The shortest record has ten digits: count, two address bytes, type and checksum, as in
        // ":00000001FF". This also guarantees that bytes[0] to bytes[3] exist below.
        if (digits < 10) return fail(lineNo, QStringLiteral("the record is too short"));
        // An even count is what keeps line[i + 1] inside the line in the loop below.
        if (digits % 2 != 0) return fail(lineNo, QStringLiteral("the record has an odd number of digits"));
        bytes.clear();
        for (qsizetype i = 1; i < line.size(); i += 2) {
            const int hi = hexDigit(line[i]), lo = hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0)
                return fail(lineNo, QStringLiteral("the record holds a character that is not a hexadecimal digit"));
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        // The five other bytes are count, address (two), type and checksum, so a record with 16
        // data bytes must decode to 21.
        const int count = bytes[0];
        if (static_cast<qsizetype>(bytes.size()) != count + 5)
            return fail(lineNo, QStringLiteral("the record's length does not match its byte count"));
        // The checksum byte is part of the sum, which must come to 0 modulo 256: for the end
        // record 01 + FF = 0x100, cut to 0.
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0) return fail(lineNo, QStringLiteral("the checksum is wrong"));
        const std::uint32_t address = bytes[1] * 256u + bytes[2];
        const int type = bytes[3];
        const std::uint8_t* data = bytes.data() + 4;
        switch (type) {
            case 0x00:
                // Leaving here matters at address 0, where the unsigned address + count - 1 would
                // wrap round and fail the range check.
                if (count == 0) break;
                // A non-zero upper address is refused only once data follow it, so one that is set
                // back to zero before the next data does no harm.
                if (upper != 0) {
                    const QString value = QString::number(upper, 16).rightJustified(4, QLatin1Char('0')).toUpper();
                    // A segment may point inside 64 KiB, but an upper address is still not taken.
                    if (upperType == 0x02)
                        return fail(lineNo, QStringLiteral("the segment address %1 set on line %2 is not zero; "
                                                           "only data without an upper address are accepted")
                                                .arg(value)
                                                .arg(upperLine));
                    return fail(lineNo, QStringLiteral("the data lie outside the 64 KiB memory (upper address %1 "
                                                       "set on line %2)")
                                            .arg(value)
                                            .arg(upperLine));
                }
                // Eight bytes at FFF8 end exactly at FFFF and pass; a ninth would reach 0x10000
                // and is refused.
                if (address + count - 1 > 0xFFFF) return fail(lineNo, QStringLiteral("the data run past address FFFF"));
                for (int i = 0; i < count; ++i) (*work)[address + i] = data[i];
                break;
            case 0x01:
                if (count != 0) return fail(lineNo, QStringLiteral("the end record carries data"));
                // The caller's image is filled only here, once each record up to the end record
                // has passed. Text after the end record is not looked at.
                image = *work;
                return {true, 0, QString()};
            case 0x02:
            case 0x04:
                if (count != 2) return fail(lineNo, QStringLiteral("the address record does not hold two bytes"));
                upper = data[0] * 256u + data[1];
                upperType = type;
                upperLine = lineNo;
                break;
            case 0x03:
            case 0x05: break;  // start addresses mean nothing to the scale
            default:
                return fail(lineNo, QStringLiteral("the record type %1 is unknown")
                                        .arg(QString::number(type, 16).rightJustified(2, QLatin1Char('0')).toUpper()));
        }
    }
    return fail(0, QStringLiteral("the end record is missing"));
}

HexLoadResult readUpdateFile(const QByteArray& nativePath, QByteArray& text) {
    text.clear();
    const QString shown = QFile::decodeName(nativePath);
    // A device or a FIFO is never opened: /dev/zero never ends, a FIFO without a writer blocks.
    const RegularFile::Result opened = RegularFile::openForReading(nativePath);
    switch (opened.status) {
        case RegularFile::Status::Opened: break;
        case RegularFile::Status::Missing: return fail(0, QStringLiteral("the file %1 is missing").arg(shown));
        case RegularFile::Status::NotRegular: return fail(0, QStringLiteral("%1 is not a regular file").arg(shown));
        case RegularFile::Status::Failed:
            return fail(0, QStringLiteral("the file %1 cannot be read: %2").arg(shown, opened.error));
    }
    QFile f;
    // With AutoCloseHandle a successful open hands the descriptor to f, which closes it on leaving
    // the function; the explicit close serves the failure path alone.
    if (!f.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return fail(0, QStringLiteral("the file %1 cannot be read: %2").arg(shown, f.errorString()));
    }
    // A 64 KiB image is under 200 KB as HEX; anything far larger is not an update file. One
    // byte past the limit is enough to tell, whatever the file claims its size is.
    constexpr qint64 kMaxSize = 4 * 1024 * 1024;
    text = f.read(kMaxSize + 1);
    // A read can fail after delivering some bytes, so the error state decides, and the partial
    // text is dropped.
    if (f.error() != QFileDevice::NoError) {
        text.clear();
        return fail(0, QStringLiteral("the file %1 cannot be read: %2").arg(shown, f.errorString()));
    }
    // Exactly 4194304 bytes still pass; the extra byte asked for above is what shows that there is
    // more.
    if (text.size() > kMaxSize) {
        text.clear();
        return fail(0, QStringLiteral("the file %1 is too large for an update file").arg(shown));
    }
    HexLoadResult ok;
    ok.ok = true;
    return ok;
}

void packSerial(const QString& serial, ImageBytes& image) {
    auto digit = [&](int i) -> int {
        if (i >= serial.size()) return 0;
        const QChar c = serial[i];
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ? c.unicode() - '0' : 0;
    };
    // "12345678" becomes 12 34 56 78 in hex, and "123" becomes 12 30 00 00. Characters after the
    // eighth are ignored.
    for (int k = 0; k < 4; ++k)
        image[ScaleCmd::SerialAddress + k] = static_cast<std::uint8_t>(16 * digit(2 * k) + digit(2 * k + 1));
}

namespace {
// Only the low 16 bits of the address go into the record. data may be null when count is 0, as for
// the end record.
void appendRecord(QByteArray& out, int type, std::uint32_t address, const std::uint8_t* data, int count) {
    std::uint8_t sum = static_cast<std::uint8_t>(count + ((address >> 8) & 0xFF) + (address & 0xFF) + type);
    QByteArray record;
    record.reserve(4 + count);
    record += char(count);
    record += char((address >> 8) & 0xFF);
    record += char(address & 0xFF);
    record += char(type);
    for (int i = 0; i < count; ++i) {
        record += char(data[i]);
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    // The two's complement makes the whole record sum to 0 modulo 256, as parseHex() demands: a
    // sum of 01 gives FF, and a sum of 00 gives 0x100, which the cast cuts to 00.
    record += char(static_cast<std::uint8_t>(0x100 - sum));
    out += ':';
    out += record.toHex().toUpper();
    out += "\r\n";
}
}  // namespace

QByteArray toIntelHex(const ImageBytes& image) {
    constexpr int kLine = 16;
    QByteArray out;
    // A full line takes 45 characters: the colon, 21 bytes as 42 digits, CR and LF. The 16 on top
    // leave room for the 13 of the end record.
    out.reserve(int(image.size()) / kLine * 45 + 16);
    std::uint32_t upper = 0;  // what a reader assumes before any address record
    for (std::size_t at = 0; at < image.size(); at += kLine) {
        const std::uint8_t* line = image.data() + at;
        if (std::all_of(line, line + kLine, [](std::uint8_t b) { return b == 0xFF; })) continue;
        const auto address = static_cast<std::uint32_t>(at);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const std::uint8_t field[2] = {std::uint8_t(upper >> 8), std::uint8_t(upper & 0xFF)};
            appendRecord(out, 0x04, 0, field, 2);
        }
        // A line with even one byte other than 0xFF is written whole, its 0xFF bytes included.
        appendRecord(out, 0x00, address & 0xFFFF, line, kLine);
    }
    appendRecord(out, 0x01, 0, nullptr, 0);
    return out;
}
