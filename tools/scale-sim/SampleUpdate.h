#pragma once
// The sample update file used by the demo, the tests and the benchmark, made instead of stored.
//
// Pattern: a whole 64 KiB image whose byte at address A is (seed * A + A / 256) mod 256, seed 7
// unless a caller needs a second, different image. Neighbouring bytes differ and each 256-byte
// page is shifted by one against the one before, so a block written to or read back from the
// wrong place does not pass verification. The serial-number bytes at 0700 hold the pattern too;
// the programming run packs the scale's own number over them.
//
// Written as Intel HEX: 32-byte data records in address order, CR LF line ends, the end record.
// Standard C++ only: the simulator and the benchmark do not link Qt.

#include <cstdio>
#include <string>

namespace SampleUpdate {

inline constexpr unsigned kImageSize = 0x10000;
inline constexpr unsigned kDefaultSeed = 7;

inline unsigned char byteAt(unsigned address, unsigned seed = kDefaultSeed) {
    return static_cast<unsigned char>((address * seed + (address >> 8)) & 0xFF);
}

inline std::string image(unsigned seed = kDefaultSeed) {
    std::string img(kImageSize, '\0');
    for (unsigned a = 0; a < kImageSize; ++a) img[a] = static_cast<char>(byteAt(a, seed));
    return img;
}

// Intel HEX text of an image of at most 64 KiB.
inline std::string intelHex(const std::string& image) {
    std::string out;
    char field[8];
    for (std::size_t a = 0; a < image.size() && a < kImageSize; a += 32) {
        const std::size_t n = image.size() - a < 32 ? image.size() - a : 32;
        unsigned sum = static_cast<unsigned>(n + (a >> 8) + (a & 0xFF));
        std::snprintf(field, sizeof field, ":%02X%04X", static_cast<unsigned>(n), static_cast<unsigned>(a));
        out += field;
        out += "00";
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(image[a + i]);
            sum += b;
            std::snprintf(field, sizeof field, "%02X", b);
            out += field;
        }
        std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += field;
    }
    return out + ":00000001FF\r\n";
}

}  // namespace SampleUpdate
