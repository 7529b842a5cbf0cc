// The Windows side of DeviceClaim.h. Opening a COM port is exclusive already, but the system then
// answers a second open with "access denied", which reads as a permission problem; and "COM3" and
// "\\.\COM3" are one port. So the claim is a named kernel object per device: every run of this
// program, in any process of the session, sees it until the holder closes or dies.
#include "core/scale/DeviceClaim.h"

#include <windows.h>

#include "core/base/WinError.h"

#include <vector>

void DeviceClaim::release() {
    if (handle_ < 0) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

namespace {
const QString kDevicePrefix = QStringLiteral("\\\\.\\");

bool noName(const QString& n) { return n.isEmpty() || n.contains(QChar(u'\0')); }

// The DOS device name ("COM3") of a port name given as "COM3", "com3" or "\\.\COM3".
QString dosName(const QString& portName) {
    QString n = portName;
    if (n.startsWith(kDevicePrefix)) n = n.mid(kDevicePrefix.size());
    return n.toUpper();
}

// What the DOS name stands for in the object namespace ("\Device\Serial0"); empty when it is
// no device name.
QString target(const QString& dos) {
    if (dos.isEmpty() || dos.contains(QLatin1Char('\\')) || dos.contains(QLatin1Char('/'))) return {};
    std::vector<wchar_t> buffer(1024);
    const std::wstring name = dos.toStdWString();
    const DWORD n = ::QueryDosDeviceW(name.c_str(), buffer.data(), DWORD(buffer.size()));
    if (n == 0) return {};
    return QString::fromWCharArray(buffer.data());  // the first of the NUL-separated targets
}

}  // namespace

DeviceClaim::Outcome DeviceClaim::claim(const QString& portName, QString* error) {
    release();
    if (noName(portName)) {
        if (error) *error = windowsErrorText(ERROR_FILE_NOT_FOUND);
        return Outcome::NotFound;
    }
    // One name per device: by what the DOS name stands for where the system says, else by the name.
    const QString dos = dosName(portName);
    QString key = target(dos);
    if (key.isEmpty()) key = dos;
    // Kernel object names may not hold a backslash.
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const std::wstring name = (QStringLiteral("Local\\tarvex-port:") + key).toStdWString();
    ::SetLastError(ERROR_SUCCESS);
    HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD e = ::GetLastError();
    if (!h) {
        if (error) *error = windowsErrorText(e);
        return e == ERROR_ACCESS_DENIED ? Outcome::Busy : Outcome::Other;
    }
    if (e == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        if (error) *error = windowsErrorText(ERROR_ACCESS_DENIED);
        return Outcome::Busy;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return Outcome::Claimed;
}

QString portDevicePath(const QString& portName) {
    return portName.startsWith(kDevicePrefix) ? portName : kDevicePrefix + portName;
}

bool sameDevice(const QString& a, const QString& b) {
    if (noName(a) || noName(b)) return false;
    const QString da = dosName(a), db = dosName(b);
    if (da == db) return true;
    const QString ta = target(da), tb = target(db);
    return !ta.isEmpty() && ta == tb;
}

bool portHeldElsewhere(const QString&) {
    // A COM port that refuses to open with "access denied" is open in another program: Windows
    // has no per-user rights on serial ports to refuse it for.
    return true;
}
