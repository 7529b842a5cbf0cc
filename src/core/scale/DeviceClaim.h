#pragma once

#include <QString>

#include <cstdint>

// Claiming a serial device for this program while it holds the device open, by the device it
// is rather than the name it was opened under: a /dev/serial/by-id link and the ttyUSB name are
// one port. The claim is taken before the port is opened, so a run that is refused never gets
// to touch the line of the run that holds it. DeviceClaim.cpp is the POSIX side, DeviceClaimWin.cpp
// the Windows one.
class DeviceClaim {
public:
    enum class Outcome {
        Claimed,     // ours until released
        Busy,        // another open of the same device holds it: another program, or this one
        Permission,  // this user may not open the device
        NotFound,    // no such device
        Other,       // the system refused for another reason
    };

    DeviceClaim() = default;
    ~DeviceClaim() { release(); }
    DeviceClaim(DeviceClaim&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    DeviceClaim& operator=(DeviceClaim&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            other.handle_ = -1;
        }
        return *this;
    }
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;

    // Claims the device the port name opens (portDevicePath), giving up any claim held before.
    // `error`: the system's reason when it is not Claimed.
    Outcome claim(const QString& portName, QString* error = nullptr);
    void release();
    bool isClaimed() const { return handle_ >= 0; }

private:
    std::intptr_t handle_ = -1;  // the system's handle on the device (POSIX) or on the claim (Windows)
};

// The device a port name opens, as QSerialPort reads it: a path as given, a bare name ("ttyUSB0")
// under /dev; on Windows "COM12" is "\\.\COM12".
QString portDevicePath(const QString& portName);

// True when the two port names open the same device (a link and its target, two links to one
// adapter). Names that do not lead to a device compare by their canonical paths; an empty name,
// or one holding a NUL, is no device and the same as nothing.
bool sameDevice(const QString& a, const QString& b);

// After the system refused to open the port for lack of rights: true when this user may use the
// device, so that something else holds it.
bool portHeldElsewhere(const QString& portName);
