// Any text as an update file: parseHex must refuse or accept it without faults, and a refused
// file must leave the image blank.
#include <cstdint>
#include <cstdlib>

#include "core/scale/FirmwareImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ImageBytes image;
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const HexLoadResult r = parseHex(text, image);
    if (!r.ok) {
        for (std::uint8_t b : image)
            if (b != 0xFF) std::abort();
    }
    (void)r.describe();
    return 0;
}
