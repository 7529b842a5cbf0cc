// tarvex-sign, run as the maker runs it: what it publishes must be what the download accepts.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "core/download/FileTrust.h"

namespace {
// Starts the tarvex-sign program as a separate process and judges it by its exit code, its two
// output streams and the files it leaves. signTool wraps one run and hands back a ToolRun. The
// tests begin with keygen, since signing needs a secret key, and FileTrust checks signatures with
// the public key it prints. Exit code 0 means done, 1 a wrong command line and 2 a request that
// was refused. Each test has its own temporary folder, so none depends on another's files.
struct ToolRun {
    // Stays -1 when the program did not start, ran too long or crashed, so such a run matches none
    // of the codes 0, 1 and 2 the tests expect.
    int code = -1;
    QByteArray out, err;
};
ToolRun signTool(const QStringList& args, const QString& workDir = {}) {
    QProcess p;
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(TestSupport::programPath(QStringLiteral("tarvex-sign")), args);
    ToolRun r;
    // waitForFinished also returns false when the program could not be started, and after a crash
    // exitCode() means nothing. The limit of 10 seconds turns an endless run into a failed check;
    // p's destructor then kills the process.
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit) return r;
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
// A missing or unreadable file gives the same empty array as an empty one, so a caller that must
// tell them apart has to check for the file itself.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
bool write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
bool chmodTo(const QString& path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode) == 0; }
// The public key as printed: 64 lowercase hex digits and a line end.
bool isPrintedKey(const QByteArray& out) {
    // 64 digits and the line end make 65 bytes. The size is taken from the raw output because
    // trimmed() would hide extra white space: a key ending in "\r\n" has 66 bytes and fails here.
    return out.size() == 65 && out.endsWith('\n') && FileTrust::parsePublicKeys({QString::fromLatin1(out.trimmed())});
}
}  // namespace

TEST(SignTool, KeygenWritesAPrivateSecretKeyAndNeverOverwritesOne) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("maker.key"));
    const ToolRun made = signTool({QStringLiteral("keygen"), secret});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();
    EXPECT_TRUE(isPrintedKey(made.out)) << made.out.toStdString();
    const QByteArray key = contents(secret);
    EXPECT_EQ(key.size(), 64);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(secret).constData(), &st), 0);
    // The mask 07777 drops the file type from st_mode but keeps the setuid, setgid and sticky
    // bits, so nothing beyond read and write for the owner passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const ToolRun shown = signTool({QStringLiteral("pubkey"), secret});
    EXPECT_EQ(shown.code, 0);
    EXPECT_EQ(shown.out, made.out);

    const ToolRun again = signTool({QStringLiteral("keygen"), secret});
    EXPECT_EQ(again.code, 2);
    EXPECT_TRUE(again.out.isEmpty());
    EXPECT_EQ(contents(secret), key);
}

TEST(SignTool, SignPublishesAChecksumAndSignatureTheDownloadAccepts) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("maker.key"));
    const ToolRun made = signTool({QStringLiteral("keygen"), secret});
    ASSERT_EQ(made.code, 0);
    QByteArray update;
    // Each record is 12 bytes, so the update has 60,000. The counter is padded to four digits: 10
    // gives ":10000a00FF" and 4999 gives ":10138700FF".
    for (int i = 0; i < 5000; ++i) update += ":10" + QByteArray::number(i, 16).rightJustified(4, '0') + "00FF\n";
    const QString file = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    ASSERT_TRUE(write(file, update));

    const ToolRun signedRun = signTool({QStringLiteral("sign"), secret, file});
    ASSERT_EQ(signedRun.code, 0) << signedRun.err.toStdString();
    const QByteArray sum = contents(file + QStringLiteral(".sha256"));
    EXPECT_EQ(FileTrust::parseSha256File(sum), FileTrust::sha256(update));
    EXPECT_TRUE(sum.endsWith("  TarvexUK_APROM.hex\n")) << sum.toStdString();
    const auto keys = FileTrust::parsePublicKeys({QString::fromLatin1(made.out.trimmed())});
    ASSERT_TRUE(keys);
    EXPECT_EQ(FileTrust::verifySignature(update, contents(file + QStringLiteral(".sig")), *keys),
              FileTrust::SigCheck::Valid);

    // What sha256sum writes, sha256sum reads back.
    QProcess check;
    // The checksum file names the update without its folder, so sha256sum has to run where the
    // update lies.
    check.setWorkingDirectory(dir.path());
    check.start(QStringLiteral("sha256sum"), {QStringLiteral("--check"), QStringLiteral("TarvexUK_APROM.hex.sha256")});
    ASSERT_TRUE(check.waitForFinished(10000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
}

TEST(SignTool, RefusesWhatItCannotUseAndLeavesNothingBehind) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("maker.key"));
    ASSERT_EQ(signTool({QStringLiteral("keygen"), secret}).code, 0);
    const QString file = dir.filePath(QStringLiteral("update.hex"));
    ASSERT_TRUE(write(file, ":00000001FF\n"));
    // 64 bytes whose public half does not belong to its secret half.
    QByteArray mismatched = contents(secret);
    // Byte 40 lies in the second 32 bytes. One flipped bit leaves the length at 64, so the tool
    // cannot refuse this key for its size.
    mismatched[40] = static_cast<char>(mismatched[40] ^ 0x01);
    const QString badKey = dir.filePath(QStringLiteral("bad.key"));
    ASSERT_TRUE(write(badKey, mismatched));
    // Private, so that what is refused below is their contents, not who may read them.
    ASSERT_TRUE(chmodTo(badKey, 0600));
    // One case below passes this file as the key too. It must be refused there for its 12 bytes,
    // not for its mode.
    ASSERT_TRUE(chmodTo(file, 0600));
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const QString sign = QStringLiteral("sign");
    const QString empty = dir.filePath(QStringLiteral("empty.hex"));
    ASSERT_TRUE(write(empty, QByteArray()));

    // Rows with code 1 have a wrong number of arguments, an unknown command or option, or an empty
    // path. Rows with code 2 are well formed and fail on the files they name, so a missing key
    // gives 2 but an empty key path gives 1.
    const struct {
        QStringList args;
        int code;
    } cases[] = {
        {{}, 1},
        {{QStringLiteral("frob"), secret}, 1},
        {{QStringLiteral("keygen")}, 1},
        {{sign, secret}, 1},
        {{sign, secret, file, file}, 1},
        {{sign, QStringLiteral("--force"), secret, file}, 1},
        {{sign, QString(), file}, 1},
        {{sign, missing, file}, 2},
        {{sign, secret, missing}, 2},
        {{sign, secret, dir.path()}, 2},
        {{sign, file, file}, 2},                           // not 64 bytes
        {{sign, secret, QStringLiteral("/dev/zero")}, 2},  // endless: never read
        {{sign, QStringLiteral("/dev/zero"), file}, 2},
        {{sign, secret, empty}, 2},
        {{sign, badKey, file}, 2},
        {{QStringLiteral("pubkey"), badKey}, 2},
        {{QStringLiteral("keygen"), dir.filePath(QStringLiteral("no/such/folder/new.key"))}, 2},
    };
    for (const auto& c : cases) {
        const ToolRun r = signTool(c.args);
        const std::string shown = c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(r.code, c.code) << shown;
        EXPECT_TRUE(r.out.isEmpty()) << shown;
        EXPECT_FALSE(r.err.isEmpty()) << shown;
        if (c.code == 1) {
            EXPECT_TRUE(r.err.contains("usage: tarvex-sign")) << shown;
        }
    }
    // Hidden files are listed too, so a leftover temporary file whose name starts with a dot would
    // show. The four names are the key from keygen and the three files written above; a .sig or
    // .sha256 from a refused run would be one too many.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("bad.key"), QStringLiteral("empty.hex"), QStringLiteral("maker.key"),
                           QStringLiteral("update.hex")}));

    const ToolRun help = signTool({QStringLiteral("--help")});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("tarvex-sign sign SECRET_FILE FILE"));
}

// A link where the tool writes is replaced by the file; whatever it pointed at stays as it was.
TEST(SignTool, ReplacesALinkWhereItWritesAndNeverWritesThroughIt) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("maker.key"));
    const ToolRun made = signTool({QStringLiteral("keygen"), secret});
    ASSERT_EQ(made.code, 0);
    const auto keys = FileTrust::parsePublicKeys({QString::fromLatin1(made.out.trimmed())});
    ASSERT_TRUE(keys);
    const QByteArray update = ":00000001FF\n";
    const QString file = dir.filePath(QStringLiteral("u.hex"));
    ASSERT_TRUE(write(file, update));
    const QByteArray victimBytes = "someone else's file\n";

    const char* suffixes[] = {".sig", ".sha256"};
    for (const char* suffix : suffixes) {
        const QString victim = dir.filePath(QStringLiteral("victim") + QLatin1String(suffix));
        const QString link = file + QLatin1String(suffix);
        ASSERT_TRUE(write(victim, victimBytes));
        // In the second round the .sha256 written by the first is already there, and QFile::link
        // does not replace an existing file. In the first round there is nothing to remove, so the
        // result is ignored.
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(victim, link));

        const ToolRun r = signTool({QStringLiteral("sign"), secret, file});
        EXPECT_EQ(r.code, 0) << suffix << ": " << r.err.toStdString();
        EXPECT_EQ(contents(victim), victimBytes) << suffix;
        const QFileInfo written(link);
        // contents() follows links, so the right bytes below would not prove that the link was
        // replaced; this does.
        EXPECT_FALSE(written.isSymLink()) << suffix;
        EXPECT_TRUE(written.isFile()) << suffix;
        EXPECT_EQ(FileTrust::verifySignature(update, contents(file + QStringLiteral(".sig")), *keys),
                  FileTrust::SigCheck::Valid)
            << suffix;
        EXPECT_EQ(FileTrust::parseSha256File(contents(file + QStringLiteral(".sha256"))), FileTrust::sha256(update))
            << suffix;
    }

    // keygen: a link, to a file or to nothing yet, is never written through.
    const QString victim = dir.filePath(QStringLiteral("victim.key"));
    ASSERT_TRUE(write(victim, victimBytes));
    const QString toFile = dir.filePath(QStringLiteral("linked.key")),
                  dangling = dir.filePath(QStringLiteral("dangling.key"));
    ASSERT_TRUE(QFile::link(victim, toFile));
    // QFile::exists follows links and answers false for this one, so a tool relying on such a test
    // would create not-yet.key through the link.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("not-yet.key")), dangling));
    for (const QString& link : {toFile, dangling}) {
        const ToolRun r = signTool({QStringLiteral("keygen"), link});
        // Where sign replaces a link, keygen refuses it and leaves it in place, as it does with an
        // existing key.
        EXPECT_EQ(r.code, 2) << link.toStdString();
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << link.toStdString();
    }
    EXPECT_EQ(contents(victim), victimBytes);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("not-yet.key"))));
    // Nothing half-written is left beside them.
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden).isEmpty());
}

// As ssh does with private keys: a secret key others may read is refused, with the fix in the message.
TEST(SignTool, RefusesASecretKeyOthersMayRead) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("maker.key"));
    ASSERT_EQ(signTool({QStringLiteral("keygen"), secret}).code, 0);
    const QString file = dir.filePath(QStringLiteral("u.hex"));
    ASSERT_TRUE(write(file, ":00000001FF\n"));
    const QString sig = file + QStringLiteral(".sig");

    // 0640 and 0604 let in the group alone or the others alone, so each is tested by itself. 0620
    // gives the group write access without read access and is refused as well. 0400 shows that the
    // key need not be writable.
    const struct {
        mode_t mode;
        bool accepted;
    } cases[] = {
        {0644, false}, {0640, false}, {0604, false}, {0620, false}, {0600, true}, {0400, true},
    };
    for (const auto& c : cases) {
        // Otherwise the signature from the 0600 round would still be there at 0400 and satisfy the
        // last check even if sign wrote nothing.
        QFile::remove(sig);
        ASSERT_TRUE(chmodTo(secret, c.mode));
        for (const QStringList& args :
             {QStringList{QStringLiteral("sign"), secret, file}, QStringList{QStringLiteral("pubkey"), secret}}) {
            const ToolRun r = signTool(args);
            const std::string shown = QString::number(c.mode, 8).toStdString() + " " + args.first().toStdString();
            if (c.accepted) {
                EXPECT_EQ(r.code, 0) << shown << ": " << r.err.toStdString();
                continue;
            }
            EXPECT_EQ(r.code, 2) << shown;
            EXPECT_TRUE(r.out.isEmpty()) << shown;
            EXPECT_TRUE(r.err.contains("chmod 600 " + QFile::encodeName(secret)))
                << shown << ": " << r.err.toStdString();
        }
        EXPECT_EQ(QFile::exists(sig), c.accepted) << QString::number(c.mode, 8).toStdString();
    }
}
