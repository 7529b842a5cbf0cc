#include "cli/Cli.h"

namespace Cli {
int cmdDownload(const Args&) {
    err(QStringLiteral("not available in this build yet"));
    return Usage;
}
}  // namespace Cli
