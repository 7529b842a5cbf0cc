// tarvex-sign: the maker's side of trusting an update file. Makes the Ed25519 key pair whose public
// half goes into the program's build, and writes a file's checksum (NAME.sha256) and signature
// (NAME.sig) beside it, to be uploaded with it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/Files.h"
#include "core/download/FileTrust.h"

namespace {

const char* kUsage = "usage: tarvex-sign keygen SECRET_FILE     make a key pair: the secret key goes into SECRET_FILE\n"
                     "                                          (a new file, readable by its owner only), the public\n"
                     "                                          key is printed as 64 hex digits\n"
                     "       tarvex-sign pubkey SECRET_FILE     print the public key of a secret key\n"
                     "       tarvex-sign sign SECRET_FILE FILE  write FILE.sha256 (as sha256sum writes it) and\n"
                     "                                          FILE.sig (64-byte Ed25519 signature) beside FILE\n"
                     "The public keys go into the program's build: -DTARVEX_SIGNING_KEYS=HEX[;HEX...].\n"
                     "exit codes: 0 done, 1 usage, 2 a file could not be read or written (an existing SECRET_FILE\n"
                     "            is never overwritten; a SECRET_FILE others may read is refused); nothing is left\n"
                     "            half-written, and a link where a file goes is replaced, never written through.";

constexpr qint64 kMaxFileBytes = 64ll << 20;
constexpr int kExitUsage = 1;
constexpr int kExitFile = 2;

int usageError(const std::string& why) {
    std::fprintf(stderr, "tarvex-sign: %s\n%s\n", why.c_str(), kUsage);
    return kExitUsage;
}

int fileError(const QString& path, const QString& why) {
    std::fprintf(stderr, "tarvex-sign: %s: %s\n", qPrintable(path), qPrintable(why));
    return kExitFile;
}

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// A secret key in memory, wiped when it goes.
struct SecretKey {
    unsigned char bytes[crypto_sign_SECRETKEYBYTES];
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
    // libsodium keeps the public key as the secret key's second half.
    QByteArray publicKey() const {
        return QByteArray(reinterpret_cast<const char*>(bytes) + crypto_sign_SECRETKEYBYTES -
                              crypto_sign_PUBLICKEYBYTES,
                          crypto_sign_PUBLICKEYBYTES);
    }
};

// Reads a secret key written by keygen; false (and why) for a file that is not one. A key whose
// halves do not belong together would sign with the wrong public key, so it is refused here.
bool readSecretKey(const QString& path, SecretKey& key, QString& why) {
    // Never a FIFO (it would block) or a device (it would never end): a regular file only.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = QStringLiteral("not a regular file");
        return false;
    }
    // As ssh does with private keys: a key others may read may already be theirs. (This tool is
    // built for POSIX systems only; on Windows the mode bits say nothing and the ACL would be
    // the thing to check.)
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        why = QStringLiteral("others may read this secret key (mode %1); make it private with: chmod 600 %2")
                  .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'))
                  .arg(path);
        return false;
    }
    unsigned char buffer[crypto_sign_SECRETKEYBYTES + 1];
    size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t r = ::read(fd, buffer + got, sizeof buffer - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            sodium_memzero(buffer, sizeof buffer);
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    bool ok = got == crypto_sign_SECRETKEYBYTES;
    if (ok) {
        std::memcpy(key.bytes, buffer, sizeof key.bytes);
        unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES];
        SecretKey remade;
        crypto_sign_ed25519_sk_to_seed(seed, key.bytes);
        ok = crypto_sign_seed_keypair(pk, remade.bytes, seed) == 0 &&
             sodium_memcmp(remade.bytes, key.bytes, sizeof key.bytes) == 0;
        sodium_memzero(seed, sizeof seed);
    }
    sodium_memzero(buffer, sizeof buffer);
    if (!ok) why = QStringLiteral("not a secret key made by tarvex-sign keygen");
    return ok;
}

void printHex(const QByteArray& bytes) { std::printf("%s\n", bytes.toHex().constData()); }

int keygen(const QString& path) {
    SecretKey key;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(pk, key.bytes);
    // 0600 from creation on; never in place of an existing key (perhaps the only copy of the maker's).
    QString why;
    if (!Files::writeWhole(path, QByteArray::fromRawData(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes),
                           &why, 0600, Files::Existing::Keep))
        return fileError(path, why);
    printHex(key.publicKey());
    return 0;
}

int pubkey(const QString& path) {
    SecretKey key;
    QString why;
    if (!readSecretKey(path, key, why)) return fileError(path, why);
    printHex(key.publicKey());
    return 0;
}

int sign(const QString& secretPath, const QString& path) {
    SecretKey key;
    QString why;
    if (!readSecretKey(secretPath, key, why)) return fileError(secretPath, why);

    const QString name = QFileInfo(path).fileName();
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r')))
        return fileError(path, QStringLiteral("a file name with a line break cannot go into a checksum line"));
    // The file as the program will take it: regular, not empty, no larger than a download takes.
    const QFileInfo info(path);
    if (!info.isFile()) return fileError(path, QStringLiteral("not a regular file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fileError(path, file.errorString());
    if (file.isSequential()) return fileError(path, QStringLiteral("not a regular file"));
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) return fileError(path, file.errorString());
    if (bytes.isEmpty()) return fileError(path, QStringLiteral("empty; there is nothing to sign"));
    if (bytes.size() > kMaxFileBytes)
        return fileError(path,
                         QStringLiteral("larger than %1 bytes, more than the program downloads").arg(kMaxFileBytes));

    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.constData()),
                         static_cast<unsigned long long>(bytes.size()), key.bytes);
    // Check it as the program will, so a file is never published with a signature it refuses.
    if (FileTrust::verifySignature(bytes, signature, {key.publicKey()}) != FileTrust::SigCheck::Valid)
        return fileError(path, QStringLiteral("the new signature does not verify"));
    const QByteArray line = FileTrust::sha256(bytes).toHex() + "  " + name.toUtf8() + "\n";

    // Each file is written in full beside its final name and only then put in place; the
    // checksum goes last, so a failure there takes the new signature away again.
    const QString sigPath = path + QStringLiteral(".sig"), sumPath = path + QStringLiteral(".sha256");
    if (!Files::writeWhole(sigPath, signature, &why, 0666)) return fileError(sigPath, why);
    if (!Files::writeWhole(sumPath, line, &why, 0666)) {
        Files::removeRegularFile(sigPath);
        return fileError(sumPath, why);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        // A name that does not survive decoding would name another file: refused, not guessed at.
        const QByteArray raw(argv[i]);
        const QString word = QFile::decodeName(raw);
        if (QFile::encodeName(word) != raw)
            return usageError("an argument that is not valid text in this system's encoding");
        args << word;
    }
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::printf("%s\n", kUsage);
        return 0;
    }
    if (args.isEmpty()) return usageError("no command given");
    for (const QString& a : args) {
        if (a.isEmpty()) return usageError("an empty argument");
        if (a.startsWith(QLatin1Char('-'))) return usageError("unknown option: " + a.toStdString());
    }
    const QString command = args.takeFirst();
    const auto expect = [&](qsizetype n) { return args.size() == n; };
    if (sodium_init() < 0) {
        std::fprintf(stderr, "tarvex-sign: libsodium could not be set up\n");
        return kExitFile;
    }
    if (command == QLatin1String("keygen") && expect(1)) return keygen(args[0]);
    if (command == QLatin1String("pubkey") && expect(1)) return pubkey(args[0]);
    if (command == QLatin1String("sign") && expect(2)) return sign(args[0], args[1]);
    if (command != QLatin1String("keygen") && command != QLatin1String("pubkey") && command != QLatin1String("sign"))
        return usageError("unknown command: " + command.toStdString());
    return usageError("wrong number of arguments for " + command.toStdString());
}
