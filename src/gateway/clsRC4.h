#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>

// RC4 (ARCFOUR) over byte arrays, texts and files. Every call restarts the keystream from
// the key-scheduled state, so any single text deciphers on its own. Texts map to bytes one
// character per byte (Latin-1; a character above 255 becomes '?').
class clsRC4 {
public:
    // Raised for an empty key that would replace a current one, and for a transform
    // before any key was set (it would leave the data in clear).
    struct KeyError : std::logic_error {
        using std::logic_error::logic_error;
    };

    // Write-only property: the key schedule runs only when the text differs from the current key.
    void setKey(const QString& key);

    // Whole percent 0..100 while a transform works; the last report is always 100.
    std::function<void(int percent)> Progress;

    // An empty key argument keeps the current key.
    void EncryptByte(QByteArray& byteArray, const QString& key = QString());
    void DecryptByte(QByteArray& byteArray, const QString& key = QString());
    QString EncryptString(const QString& text, const QString& key = QString(), bool outputInHex = false);
    QString DecryptString(const QString& text, const QString& key = QString(), bool isTextInHex = false);
    bool EncryptFile(const QString& inFile, const QString& outFile, bool overwrite, const QString& key = QString());
    bool DecryptFile(const QString& inFile, const QString& outFile, bool overwrite, const QString& key = QString());

private:
    void transform(QByteArray& data, const QString& key);
    void ResetTextBuffer();
    void AppendToTextBuffer(const QString& text);
    QString TextBufferContents() const;
    QString TextToHex(const QString& text);
    QString HexToText(const QString& text);
    static bool FileIsPresent(const QString& path);

    QString key_;
    bool keySet_ = false;
    std::array<int16_t, 256> state_{};  // permutation after the key schedule

    QByteArray textBuffer_;  // capacity = size(); grows in 1024-byte steps
    qsizetype textLength_ = 0;
};
