#pragma once

#include <QString>

// A run's temporary file (a download on its way, say) that a run killed outright does not leave
// for ever: the next run removes what runs that are gone left behind, and never what a live run
// still uses.
//
// The file is FOLDER/PREFIX + six random letters or digits + SUFFIX. Beside it, NAME.lock is held
// locked for the run's life (an open file with a lock on POSIX, an open handle that shares no
// delete right on Windows; the system lets go of either when the process ends, however it ends).
// The lock is a file of its own so that the run may remove, recreate and rename its file by name.
// PartFilePosix.cpp is the POSIX side, PartFileWin.cpp the Windows one.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // remove().
    ~PartFile();

    // Sweeps `folder` (below), then creates an empty file there with a new name, locked. False
    // with `why` set when the system refuses.
    bool create(const QString& folder, const QString& prefix, const QString& suffix, QString* why = nullptr);
    QString path() const { return path_; }
    // The file goes, when it is still a regular file by that name (moved away: nothing to do),
    // then its lock.
    void remove();

    // Removes from `folder`, and from nowhere else, the files named exactly PREFIX + six letters
    // or digits + SUFFIX (and their locks) that no live run holds: regular files only, never a
    // link, a folder or anything else. Returns how many such files went.
    static int sweep(const QString& folder, const QString& prefix, const QString& suffix);
    // Whether `name` (no folder) is one such name.
    static bool matches(const QString& name, const QString& prefix, const QString& suffix);

private:
    // The system's side: PartFilePosix.cpp or PartFileWin.cpp.
    enum class Claim { Claimed, Taken, Failed };
    // Creates and locks the lock, then creates the file; Taken when either name is in use.
    Claim claim(const QString& path, const QString& lockPath, QString* why);
    // Removes the file when it is a regular file, then lets go of the lock and removes it.
    void release();
    // Takes the lock of one name (creating it when missing) when no live run holds it, then
    // removes the file and the lock; true when the file went.
    static bool sweepOne(const QString& path, const QString& lockPath);

    QString path_;
    QString lockPath_;
#ifdef _WIN32
    void* lock_ = nullptr;  // HANDLE
#else
    int lock_ = -1;
#endif
};
