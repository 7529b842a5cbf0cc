// Any body as the gateway's answer: unescaped, deciphered and parsed as the client does; the
// same bytes are also parsed as a plain answer so table sizes are reached directly.
#include <cstdint>
#include <cstdlib>

#include "core/gateway/clsRC4.h"
#include "core/gateway/modQuery.h"

namespace {
void checkTable(const modQuery::QueryTable& t) {
    if (t.isEmpty()) return;
    const qsizetype columns = t.first().size();
    if (static_cast<qint64>(t.size()) * columns > modQuery::kMaxTableCells) std::abort();
    for (const QStringList& row : t)
        if (row.size() != columns) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString body = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    clsRC4 cipher;
    const QString plain = cipher.DecryptString(modQuery::UrlUnescape(body), QStringLiteral("QUARTZBRIDGEFLOWN"));
    checkTable(modQuery::ParseTable(plain));
    checkTable(modQuery::ParseTable(body));
    return 0;
}
