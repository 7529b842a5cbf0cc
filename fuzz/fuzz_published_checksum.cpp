// A published NAME.sha256 as the download reads it. Whatever comes in, a digest that is taken is
// 32 bytes whose hex stands in the text, and the same text always reads the same.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "core/download/FileTrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto digest = FileTrust::parseSha256File(text);
    if (!digest) return 0;
    if (digest->size() != FileTrust::kDigestBytes) std::abort();
    if (!text.toLower().contains(digest->toHex())) std::abort();
    if (FileTrust::parseSha256File(text) != digest) std::abort();
    return 0;
}
