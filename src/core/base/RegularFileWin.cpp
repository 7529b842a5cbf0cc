// The Windows side of RegularFile.h.
#include "core/base/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <io.h>
#include <optional>
#include <windows.h>

#include "core/base/WinError.h"

namespace RegularFile {
// Names that open a device rather than a file wherever they stand: "\\.\COM3", "\\.\pipe\x", and
// the reserved names ("NUL", "com1.txt", "C:\folder\CON"). They are never opened, so a serial
// port is not touched by a file check.
QString deviceNamed(const QString& path) {
    for (const QLatin1String prefix : {QLatin1String("\\\\.\\"), QLatin1String("//./")})
        if (path.startsWith(prefix)) return QDir::fromNativeSeparators(path.mid(prefix.size())).toUpper();
    static const QRegularExpression reserved(QStringLiteral(
                                                 "(^|[\\\\/:])(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9¹²³]|"
                                                 "LPT[0-9¹²³])[ ]*(\\.[^\\\\/]*)?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const auto m = reserved.match(path);
    return m.hasMatch() ? m.captured(2).toUpper() : QString();
}

namespace {

// The open handle is a file on a disk, not a folder; else it is closed.
Result checked(HANDLE h, int flags) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        return {Status::NotRegular, -1, {}};
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return {Status::Failed, -1, windowsErrorText(ERROR_TOO_MANY_OPEN_FILES)};
    }
    return {Status::Opened, fd, {}};
}

// Looked at before it is opened: a folder or a device name is refused by its name.
std::optional<Result> refusedByName(const QString& path, bool reading, Links links = Links::Follow) {
    if (!deviceNamed(path).isEmpty()) return Result{Status::NotRegular, -1, {}};
    const std::wstring name = path.toStdWString();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = ::GetLastError();
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME;
        if (reading) return missing ? Result{Status::Missing, -1, {}} : Result{Status::Failed, -1, windowsErrorText(e)};
        return std::nullopt;  // writing creates it
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Result{Status::NotRegular, -1, {}};
    if (links == Links::Refuse && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Result{Status::NotRegular, -1, {}};
    return std::nullopt;
}
}  // namespace

Result openForReading(const QByteArray& nativePath, Links links) {
    if (nativePath.isEmpty() || nativePath.contains('\0')) return {Status::Missing, -1, {}};
    const QString path = QFile::decodeName(nativePath);
    if (auto refused = refusedByName(path, true, links)) return *refused;
    const std::wstring name = path.toStdWString();
    // Refusing links, the handle is the name's own: a link swapped in after the look is opened as
    // a link, and refused below.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | (links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return {Status::Failed, -1, windowsErrorText(::GetLastError())};
    if (links == Links::Refuse) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            ::CloseHandle(h);
            return {Status::NotRegular, -1, {}};
        }
    }
    return checked(h, _O_RDONLY);
}

Result openForWriting(const QByteArray& nativePath) {
    if (nativePath.isEmpty() || nativePath.contains('\0'))
        return {Status::Failed, -1, QStringLiteral("not a file name")};
    const QString path = QFile::decodeName(nativePath);
    if (auto refused = refusedByName(path, false)) return *refused;
    const std::wstring name = path.toStdWString();
    // Others may read it while it is written; the folder's rights decide who else may.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {Status::Failed, -1, windowsErrorText(::GetLastError())};
    return checked(h, _O_WRONLY);
}
}  // namespace RegularFile
