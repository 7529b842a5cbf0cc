/*
 * Enciphers and deciphers byte arrays, texts and files with RC4; since the cipher XORs a keystream
 * into the data, both directions are the same operation. The public calls end in transform, which
 * adopts a non-empty key through setKey and changes the bytes in place. Texts pass through Latin-1
 * bytes and, if asked, hex digits assembled in a buffer that both hex conversions share, so one
 * object must not run two such calls at once. A key has to arrive with or before the first call:
 * without one the byte and string calls throw KeyError, while the file calls return false.
 */
#include "gateway/clsRC4.h"

#include "gateway/Hex.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
constexpr qsizetype kTextBufferStep = 1024;

// Round half to even of num / den (both non-negative).
qint64 roundHalfEven(qint64 num, qint64 den) {
    qint64 q = num / den;
    const qint64 twice = 2 * (num % den);
    // A remainder of exactly half goes to the even neighbour: 250/100 stays 2, 350/100 becomes 4.
    if (twice > den || (twice == den && (q % 2) != 0)) ++q;
    return q;
}
}  // namespace

void clsRC4::setKey(const QString& key) {
    if (keySet_ && key == key_) return;
    if (key.isEmpty()) {
        if (!keySet_) return;  // no key before, none now
        // Thrown before any member changes, so the current key stays usable.
        throw KeyError("The cipher key must not be empty.");
    }
    key_ = key;
    keySet_ = true;
    const QByteArray k = key.toLatin1();
    const qsizetype len = key.size();
    for (int i = 0; i < 256; ++i) state_[i] = static_cast<int16_t>(i);
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        // A key shorter than 256 characters repeats through i % len; len cannot be 0 because empty
        // keys have left above.
        j = (j + state_[i] + static_cast<unsigned char>(k[i % len])) % 256;
        std::swap(state_[i], state_[j]);
    }
}

void clsRC4::transform(QByteArray& data, const QString& key) {
    if (!key.isEmpty()) setKey(key);
    // Checked before the first byte is touched, so a throw leaves the data as it was.
    if (!keySet_) throw KeyError("No cipher key has been set.");
    std::array<int16_t, 256> s = state_;  // the stored state never changes here
    const qint64 n = data.size();
    qint64 threshold = 0;
    int lastPercent = -1;
    int i = 0, j = 0;
    char* d = data.data();
    for (qint64 p = 0; p < n; ++p) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        std::swap(s[i], s[j]);
        d[p] = static_cast<char>(static_cast<unsigned char>(d[p]) ^ s[(s[i] + s[j]) % 256]);
        if (p >= threshold) {
            lastPercent = static_cast<int>(p * 100 / n);
            // Next position worth a report, so the callback runs at most about a hundred times.
            // With n = 1000, position 0 reports 0 and gives (1000 + 100) / 100 = 11; position 11
            // reports 1 and gives 21.
            threshold = roundHalfEven((lastPercent + 1) * n + 100, 100);
            if (Progress) Progress(lastPercent);
        }
    }
    // The loop stops at n - 1 and so stays below 100 percent; this sends the closing report, for
    // empty data too.
    if (lastPercent != 100 && Progress) Progress(100);
}

void clsRC4::EncryptByte(QByteArray& byteArray, const QString& key) { transform(byteArray, key); }

void clsRC4::DecryptByte(QByteArray& byteArray, const QString& key) { transform(byteArray, key); }

QString clsRC4::EncryptString(const QString& text, const QString& key, bool outputInHex) {
    QByteArray bytes = text.toLatin1();
    transform(bytes, key);
    const QString out = QString::fromLatin1(bytes);
    return outputInHex ? TextToHex(out) : out;
}

QString clsRC4::DecryptString(const QString& text, const QString& key, bool isTextInHex) {
    QByteArray bytes = (isTextInHex ? HexToText(text) : text).toLatin1();
    transform(bytes, key);
    return QString::fromLatin1(bytes);
}

void clsRC4::ResetTextBuffer() {
    textBuffer_ = QByteArray(kTextBufferStep, '\0');
    textLength_ = 0;
}

void clsRC4::AppendToTextBuffer(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    const qsizetype need = textLength_ + bytes.size();
    if (need > textBuffer_.size()) {
        // Rounds the shortfall up to whole steps: needing 1026 bytes with 1024 present gives (2 +
        // 1023) / 1024 = 1 step, so 2048.
        const qsizetype steps = (need - textBuffer_.size() + kTextBufferStep - 1) / kTextBufferStep;
        textBuffer_.resize(textBuffer_.size() + steps * kTextBufferStep);
    }
    std::copy(bytes.begin(), bytes.end(), textBuffer_.begin() + textLength_);
    textLength_ = need;
}

QString clsRC4::TextBufferContents() const { return QString::fromLatin1(textBuffer_.constData(), textLength_); }

QString clsRC4::TextToHex(const QString& text) {
    static const char digits[] = "0123456789ABCDEF";
    ResetTextBuffer();
    const QByteArray bytes = text.toLatin1();
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const char pair[2] = {digits[b >> 4], digits[b & 0x0F]};
        AppendToTextBuffer(QString::fromLatin1(pair, 2));
    }
    const QString out = TextBufferContents();
    ResetTextBuffer();
    return out;
}

QString clsRC4::HexToText(const QString& text) {
    ResetTextBuffer();
    for (qsizetype p = 0; p < text.size(); p += 2) {
        // Read as far as the pair is hexadecimal: "0G" and "G1" both give 0.
        int value = 0;
        // The bound on text.size() lets an odd last digit stand alone as its own value.
        for (qsizetype k = p; k < std::min(p + 2, text.size()); ++k) {
            const int d = hexDigit(text[k]);
            if (d < 0) break;
            value = value * 16 + d;
        }
        AppendToTextBuffer(QString(QChar(value)));
    }
    const QString out = TextBufferContents();
    ResetTextBuffer();
    return out;
}

// A directory at the path counts as not present.
bool clsRC4::FileIsPresent(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() && fi.isFile();
}

bool clsRC4::EncryptFile(const QString& inFile, const QString& outFile, bool overwrite, const QString& key) {
    if (!FileIsPresent(inFile)) return false;
    if (FileIsPresent(outFile) && !overwrite) return false;
    QByteArray data;
    {
        QFile in(inFile);
        if (!in.open(QIODevice::ReadOnly)) return false;
        data = in.readAll();
        // A short read is refused too, so a truncated input never yields an output that looks
        // complete.
        if (in.error() != QFileDevice::NoError || data.size() != in.size()) return false;
    }
    if (data.isEmpty()) return false;  // nothing to encipher: an empty file is refused
    try {
        // The input is closed by now and held in memory, so with overwrite set both paths may name
        // the same file.
        transform(data, key);
    } catch (const KeyError&) {
        return false;
    }
    // Written beside the target and renamed over it, so a failed write leaves any old file intact.
    QSaveFile out(outFile);
    if (!out.open(QIODevice::WriteOnly)) return false;
    if (out.write(data) != data.size()) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

bool clsRC4::DecryptFile(const QString& inFile, const QString& outFile, bool overwrite, const QString& key) {
    return EncryptFile(inFile, outFile, overwrite, key);
}
