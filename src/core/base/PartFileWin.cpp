// The Windows side of PartFile.h: the lock is NAME.lock held open without sharing the right to
// delete it, and deleted when that handle closes (also when the process is killed).
#include "core/base/PartFile.h"

#include <QDir>

#include <windows.h>

#include "core/base/Files.h"
#include "core/base/WinError.h"

namespace {
std::wstring native(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

bool notPlainFile(DWORD attributes) {
    return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE);
}

bool removeRegularFile(const std::wstring& path) {
    return Files::removeRegularFile(QDir::fromNativeSeparators(QString::fromStdWString(path)));
}

bool nameTaken(DWORD e) {
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS || e == ERROR_SHARING_VIOLATION ||
           e == ERROR_ACCESS_DENIED;  // a file being deleted
}
}  // namespace

PartFile::Claim PartFile::claim(const QString& path, const QString& lockPath, QString* why) {
    const std::wstring file = native(path), lock = native(lockPath);
    // Locked from the moment it exists: a sweep asks for the right to delete, which is not shared.
    const HANDLE h =
        ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (nameTaken(e)) return Claim::Taken;
        if (why) *why = windowsErrorText(e);
        return Claim::Failed;
    }
    // Shared fully: the download reopens, removes and renames it by name.
    const HANDLE data =
        ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (data == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        ::CloseHandle(h);
        if (nameTaken(e)) return Claim::Taken;
        if (why) *why = windowsErrorText(e);
        return Claim::Failed;
    }
    ::CloseHandle(data);
    lock_ = h;
    return Claim::Claimed;
}

void PartFile::release() {
    removeRegularFile(native(path_));
    if (!lock_) return;
    ::CloseHandle(static_cast<HANDLE>(lock_));  // deletes the lock
    lock_ = nullptr;
}

bool PartFile::sweepOne(const QString& path, const QString& lockPath) {
    const std::wstring file = native(path), lock = native(lockPath);
    const DWORD a = ::GetFileAttributesW(lock.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && notPlainFile(a)) return false;
    // Shared with nobody, created when missing: a live run's lock refuses this, and no run can
    // claim the name while its file goes.
    const HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool removed = false;
    if (::GetFileInformationByHandle(h, &info) && !notPlainFile(info.dwFileAttributes)) {
        removed = removeRegularFile(file);
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    ::CloseHandle(h);
    return removed;
}
