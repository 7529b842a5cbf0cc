#include "cli/Cli.h"

namespace Cli {
int cmdCheck(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
int cmdReport(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
}  // namespace Cli
