#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// One byte per scale program-memory address 0x0000 to 0xFFFF.
using ImageBytes = std::array<std::uint8_t, 0x10000>;

// Outcome of reading an update file. A file that is not ok must never reach the scale.
struct HexLoadResult {
    bool ok = false;
    int line = 0;    // 1-based line of the fault; 0 when it concerns the whole file
    QString reason;  // what is wrong, e.g. "the checksum is wrong"

    // "line 12: the checksum is wrong", or the reason alone.
    QString describe() const;
};

// Reads Intel HEX text into `image` (filled with 0xFF first). Data records (00) and the end
// record (01) are used; 02 and 04 set an upper address, which must stay zero for a 64 KiB
// memory; 03 and 05 are ignored. Every record is checked: ':' start, hexadecimal digits only,
// length as its byte count says, checksum. Later records overwrite earlier ones. When the
// text is unusable, `image` is left all 0xFF.
HexLoadResult parseHex(const QByteArray& text, ImageBytes& image);
// An update file's bytes, by the name's bytes (a name need not be valid in the locale's
// encoding), for parseHex() once the caller has checked them (the bytes checked are then the
// bytes loaded). A missing or unreadable file is unusable, and so is anything that is not a
// regular file (a device, a FIFO) or is larger than an update file can be.
HexLoadResult readUpdateFile(const QByteArray& nativePath, QByteArray& text);

// The image as Intel HEX text that parseHex() loads back to the same bytes: a data record for each
// 16-byte line that is not all 0xFF (an erased line needs none: a load starts from 0xFF), an
// extended linear address record wherever the upper address changes (none within 64 KiB), and
// the end record. Lines end in CR LF, as the maker's files do.
QByteArray toIntelHex(const ImageBytes& image);

// Writes a serial number into 0x0700..0x0703 as packed BCD, two digits a byte, the earlier
// digit in the high nibble. A non-digit or a missing position counts as 0, so an empty text
// gives four zero bytes.
void packSerial(const QString& serial, ImageBytes& image);
