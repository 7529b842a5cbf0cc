#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QFile;

// Opening a file by name only when it is a regular file: a device, a FIFO or a pipe is refused
// before it can block the run or be read without end, and the check is made again on the open
// handle, since the name may have been swapped in between. RegularFile.cpp is the POSIX side,
// RegularFileWin.cpp the Windows one. The descriptor is the C runtime's (QFile::open and
// ::write/::close take it); the caller closes it.
namespace RegularFile {
enum class Status {
    Opened,
    Missing,     // no such file (reading only)
    NotRegular,  // a folder, a device, a FIFO or a pipe
    Failed,      // the system refused: `error` says why
};

struct Result {
    Status status = Status::Failed;
    int fd = -1;    // when Opened
    QString error;  // the system's reason when Failed
};

// Whether a symbolic link (a junction, on Windows) at the name itself is followed or refused as
// NotRegular: a file the program keeps is never read through a link put in its place.
enum class Links { Follow, Refuse };
// An existing file, read-only.
Result openForReading(const QByteArray& nativePath, Links links = Links::Follow);
// Created, or emptied when it exists; readable by this user only where the system has such rights.
// Writes on the descriptor block.
Result openForWriting(const QByteArray& nativePath);
// `file` opened read-only on `path` when it is a regular file; false otherwise (nothing opened).
bool openForReading(QFile& file, const QString& path);
// A small file's bytes, when it is a regular file of at most `maxBytes`; nothing otherwise.
std::optional<QByteArray> readAtMost(const QString& path, qint64 maxBytes, Links links = Links::Follow);
#ifdef _WIN32
// The device a name opens instead of a file ("COM1" for "\\.\COM1", "com1.txt" or "C:\x\COM1"),
// upper case; empty when it names a file.
QString deviceNamed(const QString& path);
#endif
}  // namespace RegularFile
