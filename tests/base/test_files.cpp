// Writing a file whole, removing only a regular file, and a private folder: the rules every file
// the programs keep goes through.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "TestSupport.h"
#include "core/base/Files.h"

namespace {
// Each test builds real files in a temporary directory that cleans up after itself, calls one of
// the Files functions, and then looks at the disk again. The returned result and the `why` text
// are checked together with what is left on disk, because a refusal must also leave things
// unchanged. The helpers here create fixtures, read contents back and list a folder. Links, modes,
// pipes, mounts and ownership are tested only outside Windows.
QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The ASSERT macros need a void function and leave only this helper, so the calling test still
// runs on after a failure. The file closes on return, which puts the bytes on disk before the
// caller looks.
void writePlain(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Only what a test put there: no temporary file is left behind.
QStringList entries(const QString& folder) {
    // Hidden and System bring in dot files, pipes and broken links, so a leftover of an unusual
    // kind still shows. Sorting by name lets callers compare against a fixed list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
}  // namespace

TEST(Files, AFileIsWrittenWholeAndALinkAtItsNameIsReplacedNeverFollowed) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("record.json"));
    QString why;
    ASSERT_TRUE(Files::writeWhole(path, "first\n", &why)) << why.toStdString();
    ASSERT_TRUE(Files::writeWhole(path, "second\n", &why)) << why.toStdString();
    EXPECT_EQ(contentOf(path), QByteArray("second\n"));
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("record.json")});
    // Kept: what is there stays, and the caller hears why.
    EXPECT_FALSE(Files::writeWhole(path, "third\n", &why, 0600, Files::Existing::Keep));
    EXPECT_EQ(why, QStringLiteral("exists already; not replaced"));
    EXPECT_EQ(contentOf(path), QByteArray("second\n"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mode comes from the two successful writes, which named none; the call that passed 0600
    // was refused. The mask drops the file type bits but keeps setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Another user's file, and a link to it under the name: the link goes, the file is untouched.
    QTemporaryDir other;
    const QString victim = other.filePath(QStringLiteral("theirs"));
    writePlain(victim, "not yours\n");
    const QString linked = dir.filePath(QStringLiteral("linked.json"));
    ASSERT_TRUE(QFile::link(victim, linked));
    ASSERT_TRUE(Files::writeWhole(linked, "mine\n", &why)) << why.toStdString();
    // Reading the contents alone would not tell the cases apart, since a read goes through a link.
    // A write that followed it would put "mine" into the target.
    EXPECT_FALSE(QFileInfo(linked).isSymLink());
    EXPECT_EQ(contentOf(linked), QByteArray("mine\n"));
    EXPECT_EQ(contentOf(victim), QByteArray("not yours\n"));
#endif
}

#ifndef _WIN32
// A file system with no room left: the write fails and says so, what was there stays as it was,
// and nothing half-written is left. (A small tmpfs; mounting one needs root.)
TEST(Files, AFullDiskIsAFailureThatLeavesTheOldFileWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir dir;
    const QByteArray mountPoint = QFile::encodeName(dir.path());
    // The mount covers the temporary directory itself, so every path built from `dir` below lies
    // on the 64 KiB file system.
    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    const QString path = dir.filePath(QStringLiteral("record.json"));
    QString why;
    ASSERT_TRUE(Files::writeWhole(path, QByteArray(1000, 'g'), &why)) << why.toStdString();
    // Fill what is left.
    {
        QFile fill(dir.filePath(QStringLiteral("fill")));
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // QFile buffers writes, so a full disk may show only at the flush; the loop ends at the
        // first short write or failed flush.
        while (fill.write(block) == block.size() && fill.flush()) {
        }
    }
    // With 4 KiB pages, 20000 bytes need five pages and the fill file has left none, while the old
    // 1000 bytes keep the one they hold.
    EXPECT_FALSE(Files::writeWhole(path, QByteArray(20000, 'n'), &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(contentOf(path), QByteArray(1000, 'g'));
    EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("fill"), QStringLiteral("record.json")}));
    ::umount2(mountPoint.constData(), MNT_DETACH);
}
#endif

TEST(Files, OnlyARegularFileIsRemoved) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("file"));
    writePlain(file, "x");
    QString why;
    EXPECT_TRUE(Files::removeRegularFile(file, &why));
    EXPECT_FALSE(QFileInfo::exists(file));
    // False with an empty `why` means there was nothing to remove; a refusal, as for the link
    // below, returns false with a reason.
    EXPECT_FALSE(Files::removeRegularFile(file, &why));  // gone already: nothing to say
    EXPECT_TRUE(why.isEmpty());

    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    EXPECT_FALSE(Files::removeRegularFile(folder, &why));
    EXPECT_TRUE(QFileInfo(folder).isDir());
#ifndef _WIN32
    const QString target = dir.filePath(QStringLiteral("target"));
    writePlain(target, "kept");
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(Files::removeRegularFile(link, &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contentOf(target), QByteArray("kept"));
    // A pipe is neither folder nor link, so a rule that excluded only those two would delete it.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(Files::removeRegularFile(fifo, &why));
    EXPECT_TRUE(QFileInfo::exists(fifo));
#endif
}

#ifndef _WIN32
// One rule for a folder the programs keep things in, for reading and for writing.
TEST(Files, APrivateFolderIsTheUsersAloneOrRefused) {
    QTemporaryDir dir;
    const auto mode = [](const QString& p) {
        struct stat st {};
        // lstat describes a link itself, not its target. -1 cannot equal a permission value, so a
        // missing path fails the comparison.
        return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QString made = dir.filePath(QStringLiteral("state/TarvexUK/records"));
    EXPECT_EQ(Files::checkPrivateFolder(made), Files::FolderState::Missing);
    QString why;
    ASSERT_TRUE(Files::makePrivateFolder(made, &why)) << why.toStdString();
    EXPECT_EQ(mode(made), 0700);
    // The parents made on the way must be private too, not just the last folder.
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("state/TarvexUK"))), 0700);

    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(elsewhere, link));
    const QString file = dir.filePath(QStringLiteral("file"));
    writePlain(file, "x");
    const QString open = dir.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkdir(open));
    // mkdir's mode is cut by the umask, so the exact bits are set afterwards.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    const QString readable = dir.filePath(QStringLiteral("readable"));
    ASSERT_TRUE(QDir().mkdir(readable));
    ASSERT_EQ(::chmod(QFile::encodeName(readable).constData(), 0755), 0);
    const struct {
        QString folder;
        bool usable;
        const char* why;
    } cases[] = {
        {link, false, "it is a symbolic link"},
        {file, false, "it is not a folder"},
        {open, false, "other users may write in it"},
        {readable, true, ""},  // ours: narrowed
    };
    for (const auto& c : cases) {
        // Checking comes before making because making changes the folder: `readable` must be
        // accepted while still 0755, and is narrowed to 0700 only by the second pass.
        for (const bool making : {false, true}) {
            // Cleared so that a reason left by an earlier case cannot satisfy this one.
            why.clear();
            const bool usable = making ? Files::makePrivateFolder(c.folder, &why)
                                       : Files::checkPrivateFolder(c.folder, &why) == Files::FolderState::Usable;
            EXPECT_EQ(usable, c.usable) << c.folder.toStdString() << " " << why.toStdString();
            // Only the end of the message is compared, and an empty expected reason skips the
            // comparison.
            if (*c.why) EXPECT_TRUE(why.endsWith(QLatin1String(c.why))) << why.toStdString();
        }
    }
    EXPECT_EQ(mode(readable), 0700);
    EXPECT_EQ(mode(open), 0777);  // refused, and left as it was
    // Making a folder through the link must not have created anything in its target.
    EXPECT_TRUE(entries(elsewhere).isEmpty());
    if (::geteuid() == 0) {
        const QString theirs = dir.filePath(QStringLiteral("theirs"));
        ASSERT_TRUE(QDir().mkdir(theirs));
        // With mode 0700 nothing but the owner can be the ground for refusal. Root could write
        // here regardless, so the ownership itself must be examined, not just access.
        ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0700), 0);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        EXPECT_FALSE(Files::makePrivateFolder(theirs, &why));
        EXPECT_TRUE(why.endsWith(QLatin1String("it belongs to another user"))) << why.toStdString();
    }
}
#endif
