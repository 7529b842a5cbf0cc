#pragma once

#include <QByteArray>
#include <QString>

#include "core/net/Http.h"

// Fetching a whole small resource (the update banner) without blocking the window thread:
// the wait is a nested event loop woken by the reply or by one overall deadline.
struct RetrieveResult {
    bool ok = false;
    QString path;   // where the file was written
    QString error;  // why it failed; empty on success
};

// Fetches `address` and writes its body, unchanged, to the file named like the address's
// last part in `folder`, replacing any file of that name. Nothing is written when the fetch
// fails; a file that could not be written whole is removed.
RetrieveResult retrieveFile(const QString& address, const QString& folder, int timeoutMs, qint64 maxBytes,
                            HttpClient& http = HttpClient::system());
