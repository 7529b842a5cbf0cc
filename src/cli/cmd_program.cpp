#include "cli/Cli.h"

namespace Cli {
int cmdProgram(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
}  // namespace Cli
