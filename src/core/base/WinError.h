#pragma once
// Windows only: the system's own wording for a Win32 error code.
#include <QString>

#include <windows.h>

QString windowsErrorText(DWORD code);
