// Any Range header against files of several sizes: a part always lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ServerRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t fileSize : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(100000), UINT64_MAX}) {
        const server::RangeAnswer a = server::planRange(header, fileSize);
        if (a.kind == server::RangeAnswer::Kind::Part &&
            (a.length == 0 || a.offset >= fileSize || a.length > fileSize - a.offset))
            std::abort();
    }
    return 0;
}
