// The Windows side of Files.h.
#include "core/base/Files.h"

#include <QDir>
#include <QFile>

#include <optional>
#include <windows.h>

#include "core/base/RegularFile.h"
#include "core/base/WinError.h"

namespace Files {
namespace {
struct Identity {
    DWORD volume = 0, high = 0, low = 0;
};

std::optional<Identity> identity(const QString& path) {
    // No access asked: only the file's attributes are read, and a folder opens too.
    const HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}
}  // namespace

bool replace(const QString& from, const QString& to, QString* why) {
    if (::MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                      reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (why) *why = windowsErrorText(::GetLastError());
    return false;
}

void takePermissions(const QString&, const QString&) {}

bool sameFile(const QByteArray& a, const QByteArray& b) {
    if (a.isEmpty() || b.isEmpty() || a.contains('\0') || b.contains('\0')) return false;
    const QString pa = QFile::decodeName(a), pb = QFile::decodeName(b);
    // A device is known by its name: opening it only to compare would take it from whoever holds it.
    const QString da = RegularFile::deviceNamed(pa), db = RegularFile::deviceNamed(pb);
    if (!da.isEmpty() || !db.isEmpty()) return da == db;
    const auto ia = identity(pa), ib = identity(pb);
    return ia && ib && ia->volume == ib->volume && ia->high == ib->high && ia->low == ib->low;
}

bool isStandardOutput(const QByteArray& name) {
    if (name.isEmpty() || name.contains('\0')) return false;
    const QString path = QFile::decodeName(name);
    if (path.compare(QLatin1String("CONOUT$"), Qt::CaseInsensitive) == 0) return true;
    if (!RegularFile::deviceNamed(path).isEmpty()) return false;
    BY_HANDLE_FILE_INFORMATION out{};
    const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &out)) return false;
    const auto id = identity(path);
    return id && id->volume == out.dwVolumeSerialNumber && id->high == out.nFileIndexHigh &&
           id->low == out.nFileIndexLow;
}

double freeBytes(const QString& folder) {
    if (folder.isEmpty()) return 0;
    QString native = QDir::toNativeSeparators(folder);
    if (!native.endsWith(QLatin1Char('\\'))) native += QLatin1Char('\\');  // a UNC share needs it
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t*>(native.utf16()), &available, nullptr, nullptr))
        return 0;
    return static_cast<double>(available.QuadPart);
}
}  // namespace Files
