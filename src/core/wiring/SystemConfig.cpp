/*
 * Builds the starting configuration and cuts from it the option sets that the published check, the
 * download and the gateway take. Each function copies values out of the Config it is given, so a
 * later change to that Config does not reach options already made.
 */
#include "core/wiring/SystemConfig.h"

#include <QDir>

#include "core/base/Trace.h"
#include "core/download/modGlobals.h"
#include "core/gateway/UpdateRecords.h"
#include "core/scale/PortScan.h"

namespace App {
Config systemConfig() {
    Config c;
    c.settings = Settings::fromBuild();
    c.programFolder = QDir::currentPath();
    c.recordsFolder = UpdateRecords::folderIn(Trace::stateFolder());
    // The functions themselves are stored here, not their results: the ports are listed anew at
    // each EnumPorts() call.
    c.systemPorts = &SystemPorts;
    c.diskFree = &DiskFreeBytes;
    return c;
}
}  // namespace App

// systemPorts is called without a test, so a configuration built by hand must set it.
QStringList EnumPorts(const App::Config& config) { return EnumPorts(config.systemPorts(), config.settings.extraPorts); }

PublishedCheckOptions publishedCheckOptions(const App::Config& config) {
    PublishedCheckOptions o;
    o.headersTimeoutMs = config.timeouts.gatewayConnectMs;
    o.totalTimeoutMs = config.timeouts.gatewayTransferMs;
    o.maxFileBytes = config.maxUpdateFileBytes;
    o.signingKeys = config.settings.signingKeys;
    return o;
}

DownloadOptions downloadOptions(const App::Config& config) {
    DownloadOptions o;
    o.headersTimeoutMs = config.timeouts.downloadStallMs;
    o.stall.timeMs = config.timeouts.downloadStallMs;
    o.maxBytes = config.maxUpdateFileBytes;
    o.diskFree = config.diskFree;
    return o;
}

namespace modQuery {
Gateway GatewayOf(const QString& webServer, const App::Config& config) {
    return {GatewayUrl(webServer), config.settings.gatewayKey, config.timeouts.gatewayConnectMs,
            config.timeouts.gatewayTransferMs};
}

Gateway GatewayOf(const App::Config& config) { return GatewayOf(config.settings.webServer, config); }
}  // namespace modQuery
