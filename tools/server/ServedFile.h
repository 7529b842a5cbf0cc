#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

// A file opened once for one response: its size, its modification time and reads at an offset all
// come from the one open file, even if the path is replaced meanwhile. ServedFile.cpp is the POSIX
// side, ServedFileWin.cpp the Windows one.
class ServedFile {
public:
    ServedFile() = default;
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;
    ~ServedFile();

    // Read-only; false when it cannot be opened or is not a regular file (a folder, a device).
    bool open(const std::filesystem::path& path);
    std::uint64_t size() const { return size_; }
    std::int64_t modifiedSeconds() const { return modifiedNs_ / 1000000000; }  // since 1970, UTC
    std::int64_t modifiedNs() const { return modifiedNs_; }
    // Up to `n` bytes at `offset`; 0 at the end, -1 on an error.
    std::int64_t readAt(std::uint64_t offset, char* buffer, std::size_t n) const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uint64_t size_ = 0;
    std::int64_t modifiedNs_ = 0;
};
