// The POSIX side of Files.h.
#include "core/base/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Files {
namespace {
QString systemText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// Returns false so that a caller can leave with `return fail(...)` in one statement. A null `why`
// is accepted and the text is then dropped.
bool fail(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// The new name survives a power cut only once its folder is on the disk too.
void syncFolderOf(const QString& path) {
    const int fd = ::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the rename has gone through, so a folder that cannot be opened or synced is passed
    // over in silence and the callers still report success.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Every byte, or false with errno set: a short write on a full disk is a failure, not a file.
bool writeAll(int fd, const char* data, size_t size) {
    // Zero bytes skip the loop and count as written, which is how an empty file comes about.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A signal arrived before a byte was taken: the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied; without it the caller
            // would print whatever error was left from an earlier call.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        // A short write moves on by what was taken: of 10000 bytes with 4096 accepted, the next
        // round starts at offset 4096 with 5904 left.
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Puts `tmp` at `target` only when nothing is there; false with errno set.
bool renameNew(const char* tmp, const char* target) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return true;
    // These two mean that the kernel or the file system lacks the flag, and the link below is
    // tried. Other errors, EEXIST among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // A file system without the atomic no-replace rename: a hard link fails on anything there too.
    if (::link(tmp, target) != 0) return false;
    ::unlink(tmp);
    // The result of the unlink is not checked: after the link both names lead to the same complete
    // file, so `target` is already in place.
    return true;
}

// Gives the reason a folder is refused, or an empty string when it passes. It expects the result
// of lstat: with stat a link would be followed and the first test could not fire. The link test
// also comes before the folder test, so that a link is named as one.
QString folderProblem(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("it is not a folder");
    if (st.st_uid != ::geteuid()) return QStringLiteral("it belongs to another user");
    // 022 is the write bit of the group and of others: 0755 passes, 0775 and 0777 do not.
    if (st.st_mode & 022) return QStringLiteral("other users may write in it");
    return {};
}

// Judges the name itself by lstat, not what a link leads to. `why` is emptied for Missing, filled
// for Refused and left untouched for Usable, so callers pass a fresh string. With `narrow`, a
// folder of mode 0755 is changed to 0700 here, and a failure to do so refuses it.
FolderState checkFolder(const QString& folder, QString* why, bool narrow) {
    const QByteArray name = native(folder);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) {
            if (why) why->clear();
            return FolderState::Missing;
        }
        if (why) *why = systemText(e);
        return FolderState::Refused;
    }
    if (const QString problem = folderProblem(st); !problem.isEmpty()) {
        if (why) *why = problem;
        return FolderState::Refused;
    }
    // Ours, and no one else may write in it: what others may only read is narrowed.
    if (narrow && (st.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0) {
        if (why) *why = systemText(errno);
        return FolderState::Refused;
    }
    return FolderState::Usable;
}
}  // namespace

bool replace(const QString& from, const QString& to, QString* why) {
    const QByteArray source = native(from);
    // A file is on the disk before its new name is: a rename that lands first would name an
    // empty file. (What is not a regular file, a link set aside say, only moves.)
    const int fd = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A failed open does not end the call: O_NOFOLLOW turns a link away here, yet the rename below
    // still moves it, and a missing source gets its error from that rename.
    if (fd >= 0) {
        struct stat st {};
        // The fsync is reached for a regular file alone; when fstat fails or the type is another,
        // the value is true and nothing is flushed.
        const bool synced = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fsync(fd) == 0;
        // Kept before the close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (!synced) return fail(why, systemText(e));
    }
    if (std::rename(source.constData(), native(to).constData()) != 0) return fail(why, systemText(errno));
    syncFolderOf(to);
    return true;
}

// The temporary file sits in the target's own folder, so the final rename stays within one file
// system. Up to that rename `path` is untouched, and a failure on the way leads to the unlink of
// the temporary file.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* why, int mode, Existing existing) {
    const QFileInfo info(path);
    // A path ending in a slash has no file name, and there would be nothing to rename to.
    if (info.fileName().isEmpty()) return fail(why, QStringLiteral("not a file name"));
    QByteArray tmp;
    int fd = -1;
    // A name that is taken leads to a new draw, up to 16 times; the loop ends as soon as a
    // descriptor is open.
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        // The mask keeps 48 random bits, printed as 12 hex digits with leading zeros: a draw of 42
        // for trust.json gives .trust.json.00000000002a.tmp.
        tmp = native(QDir(info.path()).filePath(
            QStringLiteral(".%1.%2.tmp")
                .arg(info.fileName())
                .arg(QRandomGenerator::system()->generate64() & 0xffffffffffffULL, 12, 16, QLatin1Char('0'))));
        // O_EXCL never opens what is there already, a link included.
        fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode_t(mode));
        // Errors other than a taken name, such as a missing folder or no permission, would come
        // back on another try too.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(why, systemText(errno));
    // The umask may only have narrowed the mode; a private file must be exactly its owner's.
    bool ok = ((mode & 077) != 0 || ::fchmod(fd, mode_t(mode)) == 0) &&
              writeAll(fd, bytes.constData(), size_t(bytes.size())) && ::fsync(fd) == 0;
    // Read before close can change it; it has a meaning only when `ok` is false.
    int error = errno;
    // Some file systems report a failed write as late as the close, so its result counts too. An
    // earlier error is kept, being the cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        const QByteArray target = native(path);
        // A plain rename takes the place of an existing target, while renameNew fails with EEXIST
        // and leaves it alone.
        ok = existing == Existing::Replace ? std::rename(tmp.constData(), target.constData()) == 0
                                           : renameNew(tmp.constData(), target.constData());
        error = errno;
    }
    if (!ok) {
        ::unlink(tmp.constData());
        // EEXIST gets the plain wording under Keep, where it means that the target was there;
        // otherwise the system's own text is given.
        return fail(why, existing == Existing::Keep && error == EEXIST ? QStringLiteral("exists already; not replaced")
                                                                       : systemText(error));
    }
    syncFolderOf(path);
    return true;
}

bool removeRegularFile(const QString& path, QString* why) {
    // Emptied first, so that false with an empty `why` tells the caller that there was nothing to
    // remove.
    if (why) why->clear();
    const QFileInfo info(path);
    const QByteArray name = native(info.fileName());
    // Everything below works on one name within the opened folder; an empty name or a dot entry
    // would mean a folder.
    if (name.isEmpty() || name == "." || name == "..") return fail(why, QStringLiteral("not a file name"));
    const int dir = ::open(native(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A missing folder means the file is missing as well: false, with `why` left empty.
    if (dir < 0) return errno == ENOENT ? false : fail(why, systemText(errno));
    bool removed = false;
    struct stat looked {};
    // The flag makes this describe a link itself, so a link to a regular file fails the S_ISREG
    // test below instead of passing as its target.
    if (::fstatat(dir, name.constData(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && why) *why = systemText(errno);
    } else if (!S_ISREG(looked.st_mode)) {
        if (why) *why = QStringLiteral("not a regular file; left alone");
    } else {
        // Opened (a regular file opens without waiting) and compared: the file removed is the one looked at.
        const int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened {};
        // Device and inode number together identify a file. An inode number alone may occur again
        // on another file system.
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == looked.st_dev && opened.st_ino == looked.st_ino) {
            removed = ::unlinkat(dir, name.constData(), 0) == 0;
            if (!removed && why) *why = systemText(errno);
        } else if (why) {
            *why = QStringLiteral("changed while it was being removed; left alone");
        }
        if (fd >= 0) ::close(fd);
    }
    ::close(dir);
    return removed;
}

// Makes the path from the top down, then judges the last folder by the stricter rule. Parents need
// only be folders: stat follows links, so a linked parent is accepted, but a link as the last part
// is refused by checkFolder.
bool makePrivateFolder(const QString& folder, QString* why) {
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    // Starting at 1 skips the root's slash: /home/u/logs is handled as /home, then /home/u, then
    // /home/u/logs.
    qsizetype from = 1;
    while (true) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), from);
        const QByteArray part = native(slash < 0 ? path : path.left(slash));
        struct stat st {};
        // Making first and looking afterwards also copes with another process making the same
        // folder meanwhile: the EEXIST is forgiven when a folder is there.
        if (::mkdir(part.constData(), 0700) != 0) {
            // Saved because the stat on the next line may set errno itself.
            const int e = errno;
            if (::stat(part.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(why, QStringLiteral("%1 cannot be made: %2")
                                     .arg(QFile::decodeName(part), e == EEXIST ? QStringLiteral("it is not a folder")
                                                                               : systemText(e)));
        }
        if (slash < 0) break;
        from = slash + 1;
    }
    QString problem;
    // This also covers a folder that was there before: one that is ours and merely readable by
    // others is narrowed, and one that fails the test is refused although the path exists.
    if (checkFolder(path, &problem, true) == FolderState::Usable) return true;
    return fail(why, QStringLiteral("%1 is refused: %2").arg(path, problem));
}

// Makes nothing, but does change something: a usable folder that others may read is narrowed to
// 0700 here too.
FolderState checkPrivateFolder(const QString& folder, QString* why) {
    QString problem;
    const FolderState state = checkFolder(QDir::cleanPath(QDir(folder).absolutePath()), &problem, true);
    if (why) *why = state == FolderState::Refused ? QStringLiteral("%1 is refused: %2").arg(folder, problem) : QString();
    return state;
}

void takePermissions(const QString& file, const QString& like) {
    // The umask can be read only by setting one, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat old {};
    // chmod does not apply the umask, so the default for a new file is worked out by hand: with a
    // mask of 022, 0666 becomes 0644.
    const mode_t mode = ::stat(QFile::encodeName(like).constData(), &old) == 0 && S_ISREG(old.st_mode)
                            ? (old.st_mode & 07777)
                            : (0666 & ~mask);
    ::chmod(QFile::encodeName(file).constData(), mode);
}

// stat follows links, so a link equals its target, and two hard links to one file are equal as
// well.
bool sameFile(const QByteArray& a, const QByteArray& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool isStandardStream(const QByteArray& name, int stream) {
    struct stat so {
    }, sn{};
    // The stream number is tested first, so no other descriptor is looked at. A closed stream
    // fails its fstat and gives false.
    return (stream == 1 || stream == 2) && ::fstat(stream, &so) == 0 && ::stat(name.constData(), &sn) == 0 && so.st_dev == sn.st_dev &&
           so.st_ino == sn.st_ino;
}
double freeBytes(const QString& folder) {
    if (folder.isEmpty()) return 0;
    struct statvfs vfs {};
    int rc;
    do rc = ::statvfs(QFile::encodeName(folder).constData(), &vfs);
    while (rc != 0 && errno == EINTR);
    // Failure reads as 0, the same answer as a full volume, so a caller cannot tell the two apart.
    if (rc != 0) return 0;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // make 4096000 bytes. Multiplying as doubles keeps a narrow integer type from overflowing.
    return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
}
}  // namespace Files
