#pragma once

#include <QString>

// True when the probe address gave any HTTP answer (an error status counts).
// Blocks the calling thread for at most timeoutMs.
bool probeConnection(const QString& url, int timeoutMs);
