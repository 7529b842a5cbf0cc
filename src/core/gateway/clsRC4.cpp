/*
 * Applies RC4 to Latin-1 text. setKey() builds a 256-entry permutation once per key, and
 * transform() XORs the data with a keystream drawn from a copy of it, so a key must be set before
 * the first text.
 */
#include "core/gateway/clsRC4.h"

#include <utility>

void clsRC4::setKey(const QString& key) {
    if (keySet_ && key == key_) return;
    if (key.isEmpty()) {
        if (!keySet_) return;  // no key before, none now
        throw KeyError("The cipher key must not be empty.");
    }
    key_ = key;
    keySet_ = true;
    const QByteArray k = key.toLatin1();
    const qsizetype len = key.size();
    for (int i = 0; i < 256; ++i) state_[i] = static_cast<int16_t>(i);
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        // The key's bytes repeat as often as needed: with a key of 5, entry 7 uses byte 2.
        j = (j + state_[i] + static_cast<unsigned char>(k[i % len])) % 256;
        std::swap(state_[i], state_[j]);
    }
}

void clsRC4::transform(QByteArray& data, const QString& key) {
    if (!key.isEmpty()) setKey(key);
    if (!keySet_) throw KeyError("No cipher key has been set.");
    std::array<int16_t, 256> s = state_;  // the stored state never changes here
    int i = 0, j = 0;
    for (char& c : data) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        std::swap(s[i], s[j]);
        // Two entries add up to at most 510, so the remainder keeps the index within the table.
        c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) % 256]);
    }
}

QString clsRC4::EncryptString(const QString& text, const QString& key) {
    QByteArray bytes = text.toLatin1();
    transform(bytes, key);
    return QString::fromLatin1(bytes);
}

// RC4 is its own inverse.
QString clsRC4::DecryptString(const QString& text, const QString& key) { return EncryptString(text, key); }
