// A run's temporary file and the sweep that removes what runs killed outright left behind.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/base/Files.h"
#include "core/base/PartFile.h"

namespace {
const QString kPrefix = QStringLiteral(".update.hex.");
const QString kSuffix = QStringLiteral(".part");

void writeFile(const QString& path, const QByteArray& bytes = "left behind") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Whether anything (a broken link too) has that name.
bool present(const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }
}  // namespace

TEST(PartFile, NamesMatchOnlyThePatternExactly) {
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {".update.hex.Ab12Cd.part", true},   {".update.hex.zzzzzz.part", true},
        {".update.hex.Ab12C.part", false},   {".update.hex.Ab12Cde.part", false},
        {".update.hex.Ab-2Cd.part", false},  {".update.hex.Ab 2Cd.part", false},
        {".update.hex.Ab/2Cd.part", false},  {".update.hex.Ab12Cd.part.bak", false},
        {"update.hex.Ab12Cd.part", false},   {".other.hex.Ab12Cd.part", false},
        {".update.hex.Ab12Cd.partx", false}, {".update.hex.Ab12Cd.part.lock", false},
        {".update.hex.Äb12Cd.part", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PartFile::matches(QString::fromUtf8(c.name), kPrefix, kSuffix), c.matches) << c.name;
}

TEST(PartFile, ASweepRemovesLeftoversOfRunsThatAreGoneAndNothingElse) {
    QTemporaryDir dir, elsewhere;
    const QString d = dir.path();
    const auto at = [&](const char* name) { return dir.filePath(QString::fromUtf8(name)); };
    // A live run of this process: its file and lock stay.
    PartFile live;
    ASSERT_TRUE(live.create(d, kPrefix, kSuffix));
    // Left by runs that are gone: a file from before there were locks, a file with its lock
    // (a run killed outright), a lock alone.
    writeFile(at(".update.hex.Dead01.part"));
    writeFile(at(".update.hex.Dead02.part"));
    writeFile(at(".update.hex.Dead02.part.lock"), "");
    writeFile(at(".update.hex.Dead03.part.lock"), "");
    // Never removed: other names, a matching name in a folder below, in another folder, not a
    // regular file.
    const QStringList kept{".update.hex.Dead0.part",      ".update.hex.Dead011.part", "update.hex.Dead04.part",
                           ".update.hex.Dead05.part.bak", ".other.hex.Dead06.part",   ".update.hex.Dead-7.part"};
    for (const QString& name : kept) writeFile(dir.filePath(name));
    ASSERT_TRUE(QDir(d).mkdir(QStringLiteral(".update.hex.Folder.part")));
    ASSERT_TRUE(QDir(d).mkdir(QStringLiteral("below")));
    writeFile(at("below/.update.hex.Below1.part"));
    const QString outside = elsewhere.filePath(QStringLiteral(".update.hex.Other1.part"));
    writeFile(outside);
#ifndef _WIN32
    // Links: to a file, dangling, and a link in place of a lock.
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    writeFile(target, "not ours");
    ASSERT_TRUE(QFile::link(target, at(".update.hex.Link01.part")));
    ASSERT_TRUE(QFile::link(elsewhere.filePath(QStringLiteral("missing")), at(".update.hex.Link02.part")));
    writeFile(at(".update.hex.Link03.part"));
    ASSERT_TRUE(QFile::link(target, at(".update.hex.Link03.part.lock")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at(".update.hex.Fifo01.part")).constData(), 0600), 0);
#endif
    const QStringList before = entries(d);

    EXPECT_EQ(PartFile::sweep(d, kPrefix, kSuffix), 2);
    QStringList expected = before;
    for (const char* gone : {".update.hex.Dead01.part", ".update.hex.Dead02.part", ".update.hex.Dead02.part.lock",
                             ".update.hex.Dead03.part.lock"})
        expected.removeOne(QString::fromUtf8(gone));
    EXPECT_EQ(entries(d).join(u' ').toStdString(), expected.join(u' ').toStdString());
    EXPECT_TRUE(QFileInfo::exists(live.path()));
    EXPECT_TRUE(QFileInfo::exists(live.path() + QStringLiteral(".lock")));
    EXPECT_TRUE(QFileInfo::exists(outside));
#ifndef _WIN32
    EXPECT_TRUE(QFileInfo::exists(target));
#endif
    EXPECT_TRUE(QFileInfo::exists(at("below/.update.hex.Below1.part")));

    // Once its run ends, the live one goes too, its lock with it.
    const QString livePath = live.path();
    live.remove();
    EXPECT_FALSE(present(livePath));
    EXPECT_FALSE(present(livePath + QStringLiteral(".lock")));
    EXPECT_EQ(PartFile::sweep(d, kPrefix, kSuffix), 0);
}

// What the download does to the file by name during a run: emptied, removed and made again,
// and in the end moved into place. A sweep by another run meanwhile never takes it.
TEST(PartFile, ALiveRunsFileIsKeptWhateverTheRunDoesToItByName) {
    QTemporaryDir dir;
    PartFile part;
    QString why;
    ASSERT_TRUE(part.create(dir.path(), kPrefix, kSuffix, &why)) << why.toStdString();
    const QString path = part.path();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
    EXPECT_TRUE(PartFile::matches(QFileInfo(path).fileName(), kPrefix, kSuffix));
    EXPECT_EQ(QFileInfo(path).size(), 0);

    writeFile(path, "first part");
    EXPECT_EQ(PartFile::sweep(dir.path(), kPrefix, kSuffix), 0);
    EXPECT_TRUE(QFileInfo::exists(path));
    ASSERT_TRUE(QFile::remove(path));  // removed, then made again: another file by that name
    EXPECT_EQ(PartFile::sweep(dir.path(), kPrefix, kSuffix), 0);
    writeFile(path, "the whole file");
    EXPECT_EQ(PartFile::sweep(dir.path(), kPrefix, kSuffix), 0);
    EXPECT_TRUE(QFileInfo::exists(path));

    // A second run beside it gets a name of its own.
    PartFile other;
    ASSERT_TRUE(other.create(dir.path(), kPrefix, kSuffix));
    EXPECT_NE(other.path(), path);
    EXPECT_TRUE(QFileInfo::exists(path));

    const QString dest = dir.filePath(QStringLiteral("update.hex"));
    ASSERT_TRUE(Files::replace(path, dest));
    part.remove();
    other.remove();
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("update.hex")});
    QFile f(dest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("the whole file"));
}

#ifndef _WIN32
// Another process holds the lock, as a live run does; killed outright, it holds nothing.
TEST(PartFile, AFileLockedByAnotherLiveProcessIsKeptAndGoesOnceItIsKilled) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".update.hex.Child1.part"));
    writeFile(path, "a child's download");
    const QByteArray lock = QFile::encodeName(path + QStringLiteral(".lock"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after fork() in a process with threads.
        const int fd = ::open(lock.constData(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    EXPECT_EQ(PartFile::sweep(dir.path(), kPrefix, kSuffix), 0);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(lock)));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(PartFile::sweep(dir.path(), kPrefix, kSuffix), 1);
    EXPECT_TRUE(entries(dir.path()).isEmpty()) << entries(dir.path()).join(u' ').toStdString();
}
#endif
