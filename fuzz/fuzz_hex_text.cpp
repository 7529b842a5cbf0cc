// Any text as hexadecimal cipher text, and any text enciphered and shown in hexadecimal
// must come back unchanged.
#include <cstdint>
#include <cstdlib>

#include "gateway/clsRC4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    clsRC4 rc4;
    (void)rc4.DecryptString(text, QStringLiteral("Key"), true);
    const QString hex = rc4.EncryptString(text, QStringLiteral("Key"), true);
    if (rc4.DecryptString(hex, QString(), true) != text) std::abort();
    return 0;
}
