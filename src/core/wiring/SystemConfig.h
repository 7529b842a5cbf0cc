#pragma once

#include <QString>
#include <QStringList>

#include "core/config/Settings.h"
#include "core/download/DownloadEngine.h"
#include "core/download/PublishedCheck.h"
#include "core/gateway/modQuery.h"

// The one place a run's configuration meets the core: what a run starts with, and what each core
// piece is given from a configuration. Both front ends' main() and the tests start here; the core
// pieces never read the configuration themselves.

namespace App {
// The configuration a run starts with: the build's settings, the default deadlines, the current
// folder, the records folder in the state folder, and the system's serial ports and free space.
Config systemConfig();
}  // namespace App

// The candidate ports of a configuration: its system ports and its extra device paths.
QStringList EnumPorts(const App::Config& config);
// The gateway's deadlines, the download's cap and the build's keys of `config`.
PublishedCheckOptions publishedCheckOptions(const App::Config& config);
// The update file's server deadline (headers and a body's stall), the download's cap and the
// free-space function of `config`.
DownloadOptions downloadOptions(const App::Config& config);

namespace modQuery {
// The gateway of `webServer` with the key and deadlines of `config`.
Gateway GatewayOf(const QString& webServer, const App::Config& config);
// The gateway of the configured web server.
Gateway GatewayOf(const App::Config& config);
}  // namespace modQuery
