#pragma once

#include <QString>

#include "core/net/Http.h"

// True when the probe address gave any HTTP answer (an error status counts).
// Blocks the calling thread for at most timeoutMs.
bool probeConnection(const QString& url, int timeoutMs, HttpClient& http = HttpClient::system());
