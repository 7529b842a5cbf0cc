#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <stdexcept>

// RC4 (ARCFOUR) over texts, one character per byte (Latin-1; a character above 255 becomes
// '?'). Every call restarts the keystream from the key-scheduled state, so any single text
// deciphers on its own.
class clsRC4 {
public:
    // Raised for an empty key that would replace a current one, and for a transform
    // before any key was set (it would leave the data in clear).
    struct KeyError : std::logic_error {
        using std::logic_error::logic_error;
    };

    // Write-only property: the key schedule runs only when the text differs from the current key.
    void setKey(const QString& key);

    // An empty key argument keeps the current key.
    QString EncryptString(const QString& text, const QString& key = QString());
    QString DecryptString(const QString& text, const QString& key = QString());

private:
    void transform(QByteArray& data, const QString& key);

    QString key_;
    bool keySet_ = false;
    std::array<int16_t, 256> state_{};  // permutation after the key schedule
};
