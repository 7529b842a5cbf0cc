#pragma once

#include <QString>

#include "core/scale/FirmwareImage.h"

// A copy of what a scale holds, kept as an Intel HEX file with its checksum beside it
// (`NAME.sha256`, one line as sha256sum writes it: the form the program reads for published
// checksums).
namespace ScaleCopy {
// What stands in the way of a copy at `path`, before anything is read from the scale: a link or
// anything but a regular file at `path` or at its checksum's name, or a folder that is not there.
// Empty when there is nothing.
QString destinationProblem(const QString& path);

struct Saved {
    bool ok = false;
    QString sha256;  // of the HEX file, in lower-case hex
    QString why;     // what went wrong, when not ok
};
// Writes `image` as HEX to `path` and its checksum beside it, each whole, then reads both back:
// only when the file loads to the very same bytes and its checksum matches is it ok. On any
// failure neither file is left.
Saved save(const QString& path, const ImageBytes& image);
// The checksum file's name for `path`.
QString checksumPath(const QString& path);
}  // namespace ScaleCopy
