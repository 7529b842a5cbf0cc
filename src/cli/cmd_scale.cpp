#include "cli/Cli.h"

namespace Cli {
int cmdPorts(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
int cmdDetect(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
int cmdSerial(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
}  // namespace Cli
