// The Windows side of Files.h.
#include "core/base/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <optional>
#include <windows.h>

#include "core/base/RegularFile.h"
#include "core/base/WinError.h"

namespace Files {
namespace {
// What tells one file from another here: the volume's serial number and the two halves of the
// file's 64-bit index. All three must match, since an index has a meaning only within its volume.
struct Identity {
    DWORD volume = 0, high = 0, low = 0;
};

// Links are followed, as the open does not ask for the reparse point itself; a link therefore has
// the identity of its target. Gives nullopt when the name cannot be opened or queried, which
// sameFile and isStandardStream take as no match.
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

namespace {
// Gives the Windows calls backslashes and a terminated wide string. The result is a temporary, so
// its c_str() is good only within the statement that makes it.
std::wstring wide(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

bool fail(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
}

// True when one or more of the three bits is set. The reparse bit covers symbolic links and
// junctions, so a link to a plain file is not plain itself.
bool notPlainFile(DWORD attributes) {
    return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE);
}

// The user's local application data is the user's own already: the folder must only be a
// folder, not a link or a junction that leads elsewhere.
FolderState checkFolder(const QString& folder, QString* why) {
    // This call describes a link rather than its target, which is what lets the reparse test below
    // see it.
    const DWORD a = ::GetFileAttributesW(wide(folder).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        // The first code means that the last part is missing, the second that a folder on the way
        // is. Both count as nothing there, not as a refusal.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            if (why) why->clear();
            return FolderState::Missing;
        }
        if (why) *why = windowsErrorText(e);
        return FolderState::Refused;
    }
    // Tested before the folder bit, because a junction carries both bits and would otherwise pass
    // as a folder.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (why) *why = QStringLiteral("it is a link or a junction");
        return FolderState::Refused;
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        if (why) *why = QStringLiteral("it is not a folder");
        return FolderState::Refused;
    }
    return FolderState::Usable;
}
}  // namespace

// The mode is not used here: the new file takes its rights from its folder. The bytes go to a
// temporary file beside `path`, which is flushed, closed and then moved over the name; a failure
// before or at the move deletes the temporary file.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* why, int, Existing existing) {
    const QFileInfo info(path);
    // A name that deviceNamed recognises is refused as well: the bytes are meant for a file, and a
    // device cannot be replaced by a rename.
    if (info.fileName().isEmpty() || !RegularFile::deviceNamed(path).isEmpty())
        return fail(why, QStringLiteral("not a file name"));
    QString tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 16; ++attempt) {
        // 48 random bits as 12 hex digits, with leading zeros; beside the target, so that the move
        // stays on one volume.
        tmp = QDir(info.path()).filePath(
            QStringLiteral(".%1.%2.tmp")
                .arg(info.fileName())
                .arg(QRandomGenerator::system()->generate64() & 0xffffffffffffULL, 12, 16, QLatin1Char('0')));
        // CREATE_NEW never opens what is there already.
        h = ::CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Taken at once, before another call can change it, and looked at only when the handle is
        // invalid.
        error = ::GetLastError();
        // A taken name is worth another draw; other errors end the loop, and `error` holds the
        // reason for the message below.
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return fail(why, windowsErrorText(error));
    bool ok = true;
    // An empty array skips the loop and leaves an empty file, which is still flushed and moved.
    for (qsizetype done = 0; ok && done < bytes.size();) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length while the array's size may be wider, so at most 1 MiB
        // goes at a time: 2.5 MiB is written as 1048576, 1048576 and 524288 bytes.
        const DWORD chunk = DWORD(std::min<qsizetype>(bytes.size() - done, 1 << 20));
        // A write that succeeds with 0 bytes counts as failed; otherwise `done` would stand still
        // and the loop would not end.
        ok = ::WriteFile(h, bytes.constData() + done, chunk, &written, nullptr) && written > 0;
        // Such an empty success may leave no error code, and a full disk is then given as the
        // reason.
        if (!ok) error = ::GetLastError() ? ::GetLastError() : ERROR_DISK_FULL;
        done += written;
    }
    // The flush comes before the move, so that the name does not reach the disk ahead of the
    // contents.
    if (ok && !::FlushFileBuffers(h)) {
        ok = false;
        error = ::GetLastError();
    }
    ::CloseHandle(h);
    if (ok) {
        // Without MOVEFILE_REPLACE_EXISTING the move fails on a name already there, which is how
        // Keep is enforced in one step, with no separate check before it. The write-through flag
        // holds the call until the move is on the disk.
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (existing == Existing::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
        // The handle has to be closed by now: it was opened with no sharing, and the move would
        // fail on a sharing violation.
        ok = ::MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), flags);
        if (!ok) error = ::GetLastError();
    }
    if (!ok) {
        ::DeleteFileW(wide(tmp).c_str());
        // Either code can mean a taken name. Under Replace they get the system's own text.
        return fail(why, existing == Existing::Keep && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                             ? QStringLiteral("exists already; not replaced")
                             : windowsErrorText(error));
    }
    return true;
}

bool removeRegularFile(const QString& path, QString* why) {
    if (why) why->clear();
    // The handle is the file looked at, and the one deleted: a name swapped in between is not.
    const HANDLE h = ::CreateFileW(wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Nothing there gives false with `why` still empty; other failures fill it.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? false : fail(why, windowsErrorText(e));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool removed = false;
    // The handle was opened on the reparse point itself, so a link shows its own attributes here
    // and is left alone. The type is asked first, which rules out pipes and character devices.
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        notPlainFile(info.dwFileAttributes)) {
        if (why) *why = QStringLiteral("not a regular file; left alone");
    } else {
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        // This marks the opened file for deletion, and the name goes once the last handle to it is
        // closed. True therefore means that the mark was accepted, even if another process still
        // holds the file open.
        removed = ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
        if (!removed && why) *why = windowsErrorText(::GetLastError());
    }
    ::CloseHandle(h);
    return removed;
}

bool makePrivateFolder(const QString& folder, QString* why) {
    // mkpath also succeeds when the folder is there already, so a second call is harmless, and the
    // check below applies to old and new folders alike.
    if (!QDir().mkpath(folder)) return fail(why, QStringLiteral("%1 cannot be made").arg(folder));
    QString problem;
    if (checkFolder(folder, &problem) == FolderState::Usable) return true;
    return fail(why, QStringLiteral("%1 is refused: %2").arg(folder, problem));
}

FolderState checkPrivateFolder(const QString& folder, QString* why) {
    QString problem;
    const FolderState state = checkFolder(folder, &problem);
    // `why` is filled for Refused alone and emptied for Usable and Missing, so text from an
    // earlier call does not linger.
    if (why) *why = state == FolderState::Refused ? QStringLiteral("%1 is refused: %2").arg(folder, problem) : QString();
    return state;
}

bool replace(const QString& from, const QString& to, QString* why) {
    // A file is on the disk before its new name is; what is not a plain file only moves.
    const HANDLE h =
        ::CreateFileW(wide(from).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // An open that fails does not end the call. A folder, for one, cannot be opened without backup
    // semantics, and it is still moved below.
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const bool plain = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
                           !notPlainFile(info.dwFileAttributes);
        // What is not plain counts as flushed, so that it goes on to the move.
        const bool flushed = !plain || ::FlushFileBuffers(h);
        // Read before CloseHandle can change it; it is used only when the flush failed.
        const DWORD flushError = ::GetLastError();
        ::CloseHandle(h);
        if (!flushed) return fail(why, windowsErrorText(flushError));
    }
    // There is no flag that allows copying, so a move to another volume fails instead of turning
    // into a copy that could stop halfway.
    if (::MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                      reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (why) *why = windowsErrorText(::GetLastError());
    return false;
}

void takePermissions(const QString&, const QString&) {}

bool sameFile(const QByteArray& a, const QByteArray& b) {
    // The system calls end a name at the first zero byte, so a name holding one would be compared
    // as a shorter, different name.
    if (a.isEmpty() || b.isEmpty() || a.contains('\0') || b.contains('\0')) return false;
    const QString pa = QFile::decodeName(a), pb = QFile::decodeName(b);
    // A device is known by its name: opening it only to compare would take it from whoever holds it.
    const QString da = RegularFile::deviceNamed(pa), db = RegularFile::deviceNamed(pb);
    // With one device and one ordinary file, one string is empty and the other is not, so the
    // answer is false without either being opened.
    if (!da.isEmpty() || !db.isEmpty()) return da == db;
    const auto ia = identity(pa), ib = identity(pb);
    // Both must have been reached. Two hard links to one file are equal, as they share volume and
    // index.
    return ia && ib && ia->volume == ib->volume && ia->high == ib->high && ia->low == ib->low;
}

bool isStandardStream(const QByteArray& name, int stream) {
    if (name.isEmpty() || name.contains('\0') || (stream != 1 && stream != 2)) return false;
    const QString path = QFile::decodeName(name);
    // The console's output name gives true for either stream, without a look at where that stream
    // goes.
    if (path.compare(QLatin1String("CONOUT$"), Qt::CaseInsensitive) == 0) return true;
    // Other device names are answered before identity() could open them.
    if (!RegularFile::deviceNamed(path).isEmpty()) return false;
    BY_HANDLE_FILE_INFORMATION out{};
    const HANDLE h = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    // A process may have no such stream, and a console handle has no file information to compare:
    // both end in false.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &out)) return false;
    // Compares the name with the open handle by identity, so output redirected to a file is
    // recognised whatever path or link names that file.
    const auto id = identity(path);
    return id && id->volume == out.dwVolumeSerialNumber && id->high == out.nFileIndexHigh &&
           id->low == out.nFileIndexLow;
}

double freeBytes(const QString& folder) {
    if (folder.isEmpty()) return 0;
    QString native = QDir::toNativeSeparators(folder);
    if (!native.endsWith(QLatin1Char('\\'))) native += QLatin1Char('\\');  // a UNC share needs it
    ULARGE_INTEGER available{};
    // The first figure is what this user may still take, quotas included; the volume's totals are
    // not asked for.
    if (!::GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t*>(native.utf16()), &available, nullptr, nullptr))
        return 0;
    return static_cast<double>(available.QuadPart);
}
}  // namespace Files
