#include <QByteArray>

#include <atomic>
#include <cstring>

#include "cli/StopSignals.h"
#include "cli/StopSignalsPath.h"

namespace Cli {
char abruptPath[4096] = {};

void StopSignals::removeOnAbruptEnd(const QByteArray& path) {
    // Cleared first, so the handler never sees half a name.
    abruptPath[0] = '\0';
    if (path.isEmpty() || path.size() >= qsizetype(sizeof abruptPath)) return;
    std::memcpy(abruptPath + 1, path.constData() + 1, size_t(path.size() - 1));
    abruptPath[path.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    abruptPath[0] = path[0];
}
}  // namespace Cli
