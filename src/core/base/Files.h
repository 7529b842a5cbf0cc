#pragma once

#include <QByteArray>
#include <QString>

// The few file operations whose system calls differ between POSIX and Windows. Files.cpp is the
// POSIX side, FilesWin.cpp the Windows one. Names are Qt's (forward slashes accepted).
namespace Files {
// Puts `from` at `to` in one step, replacing a file already there; on failure `to` is as it was
// and `why` says what the system refused.
bool replace(const QString& from, const QString& to, QString* why = nullptr);
// Gives `file` the permissions of the regular file `like` when there is one, else those a new
// file gets (Windows: nothing to do, a new file inherits its folder's rights).
void takePermissions(const QString& file, const QString& like);
// Whether the two names (the system's bytes, as RegularFile takes them) reach the same file or
// device; false when either cannot be reached.
bool sameFile(const QByteArray& a, const QByteArray& b);
// Whether the name reaches the file, pipe or device this process's standard output goes to
// (/dev/stdout, or the file stdout was sent to by its own name).
bool isStandardOutput(const QByteArray& name);
// The bytes this user may still write on the volume that holds `folder`, asked of the folder
// itself (statvfs; GetDiskFreeSpaceExW): no list of mounts is needed, so it also answers in a
// chroot or a container whose root is no mount point. 0 when the system cannot say, as for a
// folder or a drive that does not exist.
double freeBytes(const QString& folder);
}  // namespace Files
