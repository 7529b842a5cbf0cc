#pragma once

#include <QByteArray>
#include <QString>

// The few file operations whose system calls differ between POSIX and Windows. Files.cpp is the
// POSIX side, FilesWin.cpp the Windows one. Names are Qt's (forward slashes accepted).
namespace Files {
// Puts `from` at `to` in one step, replacing a file already there; on failure `to` is as it was
// and `why` says what the system refused. `from` is flushed to the disk first and the folder
// after, so a power cut leaves either the old file or the whole new one. A symbolic link at `to`
// is itself replaced: its target is never opened.
bool replace(const QString& from, const QString& to, QString* why = nullptr);

// Writing a file whole, the one way every file of the programs is written: the bytes go to a new
// file beside `path` (created with `mode`, never through a link), every write and the flush to
// the disk are checked, and only then is it renamed into place (replace() above). A failure, a
// full disk among them, leaves `path` as it was and no temporary file behind, and says why. A
// symbolic link at `path` is replaced by the file, not written through: rename acts on the name.
enum class Existing { Replace, Keep };  // Keep: refused ("exists already") when `path` exists
bool writeWhole(const QString& path, const QByteArray& bytes, QString* why = nullptr, int mode = 0600,
                Existing existing = Existing::Replace);

// Removes `path` when it is a regular file, and nothing else: never a link (nor what it leads
// to), a folder or a device. The file removed is the one looked at, in the folder opened once,
// so a name swapped in between is not removed instead. True when it went; `why` says why not
// (empty when there was nothing there).
bool removeRegularFile(const QString& path, QString* why = nullptr);

// A folder of this user's own, for what the programs keep (traces, update records, copies of a
// scale, trust): made 0700 with the folders on the way when missing; refused, with the reason,
// when it is a symbolic link, not a folder, another user's, or writable by others; narrowed to
// 0700 when it is ours and only readable by others. The same rule serves reading and writing.
bool makePrivateFolder(const QString& folder, QString* why = nullptr);
enum class FolderState { Usable, Missing, Refused };
// The same check for reading, without making anything: Missing is no fault (nothing kept yet).
FolderState checkPrivateFolder(const QString& folder, QString* why = nullptr);
// Gives `file` the permissions of the regular file `like` when there is one, else those a new
// file gets (Windows: nothing to do, a new file inherits its folder's rights).
void takePermissions(const QString& file, const QString& like);
// Whether the two names (the system's bytes, as RegularFile takes them) reach the same file or
// device; false when either cannot be reached.
bool sameFile(const QByteArray& a, const QByteArray& b);
// Whether the name reaches the file, pipe or device this process's standard output (`stream` 1)
// or standard error (2) goes to (/dev/stderr, or the file it was sent to by its own name).
bool isStandardStream(const QByteArray& name, int stream);
// The name with every symbolic link on its end followed, as far as they lead, also to a file that
// does not exist yet (a dangling link names where a file would be made).
QString followLinks(const QString& name);
// The bytes this user may still write on the volume that holds `folder`, asked of the folder
// itself (statvfs; GetDiskFreeSpaceExW): no list of mounts is needed, so it also answers in a
// chroot or a container whose root is no mount point. 0 when the system cannot say, as for a
// folder or a drive that does not exist.
double freeBytes(const QString& folder);
}  // namespace Files
