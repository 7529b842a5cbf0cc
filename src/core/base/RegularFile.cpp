// The POSIX side of RegularFile.h.
#include "core/base/RegularFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RegularFile {
namespace {
QString systemText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

Result failed(int e) { return {Status::Failed, -1, systemText(e)}; }

// The open descriptor is a regular file, or it is closed.
Result checked(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {Status::NotRegular, -1, {}};
    }
    return {Status::Opened, fd, {}};
}
}  // namespace

Result openForReading(const QByteArray& nativePath, Links links) {
    if (nativePath.isEmpty() || nativePath.contains('\0')) return {Status::Missing, -1, {}};
    // Looked at before it is opened: opening /dev/zero is harmless, opening a FIFO is not.
    struct stat st {};
    const bool follow = links == Links::Follow;
    if ((follow ? ::stat(nativePath.constData(), &st) : ::lstat(nativePath.constData(), &st)) != 0) {
        const int e = errno;
        return e == ENOENT || e == ENOTDIR ? Result{Status::Missing, -1, {}} : failed(e);
    }
    if (!S_ISREG(st.st_mode)) return {Status::NotRegular, -1, {}};
    const int fd =
        ::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno == ELOOP && !follow ? Result{Status::NotRegular, -1, {}} : failed(errno);
    return checked(fd);
}

Result openForWriting(const QByteArray& nativePath) {
    if (nativePath.isEmpty() || nativePath.contains('\0'))
        return {Status::Failed, -1, QStringLiteral("not a file name")};
    // Without waiting: a pipe nobody reads must not hang the run.
    const int fd =
        ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int e = errno;
        return e == ENXIO ? Result{Status::NotRegular, -1, {}} : failed(e);
    }
    Result r = checked(fd);
    if (r.status == Status::Opened) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return r;
}
}  // namespace RegularFile
