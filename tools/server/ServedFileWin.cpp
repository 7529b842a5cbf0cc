// The Windows side of ServedFile.h.
#include "ServedFile.h"

#include <windows.h>

ServedFile::~ServedFile() {
    if (handle_) ::CloseHandle(handle_);
}

bool ServedFile::open(const std::filesystem::path& path) {
    // Others may still read, write, rename or delete it, as on POSIX.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
    BY_HANDLE_FILE_INFORMATION info{};
    // Reserved names ("NUL", "COM1") open devices, not files on a disk.
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    size_ = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100-nanosecond steps since 1601.
    const std::int64_t ticks =
        std::int64_t((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    modifiedNs_ = (ticks - 116444736000000000LL) * 100;
    return true;
}

std::int64_t ServedFile::readAt(std::uint64_t offset, char* buffer, std::size_t n) const {
    OVERLAPPED at{};
    at.Offset = DWORD(offset & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer, DWORD(n > 0x10000000 ? 0x10000000 : n), &got, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}
