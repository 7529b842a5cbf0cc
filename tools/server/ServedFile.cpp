// The POSIX side of ServedFile.h.
#include "ServedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ServedFile::~ServedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ServedFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, before S_ISREG can refuse
    // it; O_NOCTTY keeps a terminal from becoming the controlling one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    // A refused descriptor stays in fd_ for the destructor to close.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<std::uint64_t>(st.st_size);
    modifiedNs_ = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::int64_t ServedFile::readAt(std::uint64_t offset, char* buffer, std::size_t n) const {
    return ::pread(fd_, buffer, n, static_cast<off_t>(offset));
}
