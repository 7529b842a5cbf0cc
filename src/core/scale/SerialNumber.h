#pragma once

#include <QByteArray>
#include <QString>

#include "core/scale/ScaleTransport.h"

// The request for the serial number: ReadBlock at its address. Port detection and the link both
// ask this way, and read the answer with serialFromReply().
inline QByteArray serialRequest() {
    const char frame[] = {char(ScaleCmd::ReadBlock), char(ScaleCmd::SerialAddress >> 8),
                          char(ScaleCmd::SerialAddress & 0xFF)};
    return QByteArray(frame, sizeof frame);
}

// The serial number in a reply to serialRequest(): the four bytes at offsets 3 to 6 as eight
// upper-case hexadecimal digits. Only the count matters here; the echo bytes are not checked.
inline QString serialFromReply(const QByteArray& reply) {
    return QString::fromLatin1(reply.mid(3, 4).toHex().toUpper());
}
