// Loading the scale update window loads the welcome window, whose load asks the maker's
// server. These tests keep that off the network and answer any message box it raises.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/config/Settings.h"
#include "windows/MsgBox.h"

namespace {
class OfflineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedPort());
        TestSupport::configure([&](App::Config& c) {
            c.settings.probeUrl = c.settings.webServer = c.settings.downloadServer = nowhere;
            c.settings.extraPorts.clear();
        });
        MsgBoxService::setResponder([](const MsgBoxCall&) { return vbCancel; });
    }
};
const auto* const kOffline = ::testing::AddGlobalTestEnvironment(new OfflineEnvironment);
}  // namespace
