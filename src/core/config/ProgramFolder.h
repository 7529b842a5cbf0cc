#pragma once

#include <QString>

#include <functional>

namespace App {
// The program folder's rule, beside programFolderFor in Settings.h. Linux: the executable's folder
// only in a build tree. Windows: the executable's folder whenever a file can be made there (a copy
// unpacked where the user likes), else the user's local application data (a copy under Program
// Files).
enum class FolderRule { BuildTreeOnly, BesideProgram };
#ifdef Q_OS_WIN
inline constexpr FolderRule kFolderRule = FolderRule::BesideProgram;
#else
inline constexpr FolderRule kFolderRule = FolderRule::BuildTreeOnly;
#endif
QString programFolderFor(const QString& exeDir, const QString& dataFolder,
                         const std::function<bool(const QString& dir)>& writable, FolderRule rule);
// Whether a file can be created in `dir`, tried by making one: Windows' access lists are not
// what QFileInfo::isWritable reads.
bool canCreateFileIn(const QString& dir);
}  // namespace App
