// USB serial adapters: what the system tells of them (a fake sys/ and dev/), the driver's
// low-latency mode (a fake driver), and both as the link meets them when it opens a port.
#include <QFile>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <linux/serial.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "FakeSystem.h"
#include "SimScale.h"
#include "TestSupport.h"
#include "core/scale/ScaleLink.h"
#include "core/scale/SerialAdapter.h"

using SerialAdapter::LowLatency;

namespace {
// described is the whole text of Info::describe(), and a latencyTimerMs of -1 stands for a device
// that has no readable timer.
struct AdapterCase {
    const char* name;
    const char* port;  // as a user names it
    QString described;
    const char* driver;
    int latencyTimerMs;
};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

// Built from what FakeSystem writes for ttyUSB0. Three ways of naming the port and the trace line
// of the link test all expect it, so a change to the fake adapter has to be made here too.
const QString kFtdi = QStringLiteral("driver ftdi_sio, USB 0403:6001, serial A50285BI, latency timer 16 ms, ") +
                      QLatin1String(FakeSystem::kFtdiById);
}  // namespace

class AdapterInfo : public ::testing::TestWithParam<AdapterCase> {};

// An attribute that is no regular file (a FIFO nobody writes) is not read: it would block the open.
TEST(AdapterInfoFromSysfs, AnAttributeThatIsNoFileIsLeftUnread) {
    FakeSystem system;
    // The path runs through the usb-serial link, so removing and recreating the file changes the
    // one in the adapter's own device folder.
    const QString timer = system.ftdiLatencyTimer();
    ASSERT_TRUE(QFile::remove(timer) || !QFile::exists(timer));
    ASSERT_EQ(::mkfifo(QFile::encodeName(timer).constData(), 0600), 0);
    const SerialAdapter::Info info = SerialAdapter::describe(QStringLiteral("/dev/ttyUSB0"), system.root());
    EXPECT_EQ(info.driver, QStringLiteral("ftdi_sio"));
    EXPECT_EQ(info.latencyTimerMs, -1);
}

TEST_P(AdapterInfo, IsReadFromSysfsAndTheByIdLinks) {
    const AdapterCase& c = GetParam();
    FakeSystem system;
    const SerialAdapter::Info info = SerialAdapter::describe(QLatin1String(c.port), system.root());
    EXPECT_EQ(info.describe(), c.described);
    EXPECT_EQ(info.driver, QLatin1String(c.driver));
    EXPECT_EQ(info.latencyTimerMs, c.latencyTimerMs);
}

// The hostile serial number is stored as 10 characters, an escape and a bell among them, then 300
// x. Each control character becomes a question mark and the whole is cut at 128, which leaves 118
// x after the first 10. The two devices the fake tree lacks give empty fields, not an error.
INSTANTIATE_TEST_SUITE_P(
    Devices, AdapterInfo,
    ::testing::Values(
        AdapterCase{"Ftdi", "/dev/ttyUSB0", kFtdi, "ftdi_sio", 16},
        AdapterCase{"FtdiByBareName", "ttyUSB0", kFtdi, "ftdi_sio", 16},
        AdapterCase{"FtdiByItsStableName", FakeSystem::kFtdiById, kFtdi, "ftdi_sio", 16},
        AdapterCase{"CdcAcmHasNoLatencyTimer", "/dev/ttyACM0",
                    QStringLiteral("driver cdc_acm, USB 2341:0043, serial 75330303035351F0E1C1, "
                                   "/dev/serial/by-id/usb-Arduino_Uno_75330303035351F0E1C1-if00"),
                    "cdc_acm", -1},
        // What an adapter says of itself is cut short and made printable.
        AdapterCase{"HostileSerialNumber", "/dev/ttyUSB1",
                    QStringLiteral("driver cp210x, USB 10c4:ea60, serial ?]0;owned?") + QString(118, QLatin1Char('x')),
                    "cp210x", -1},
        AdapterCase{"OnBoardPortIsNoUsbDevice", "/dev/ttyS0", QStringLiteral("driver serial8250"), "serial8250", -1},
        AdapterCase{"PseudoTerminal", "/dev/pts/7", QStringLiteral("nothing known"), "", -1},
        AdapterCase{"NoSuchDevice", "/dev/ttyUSB9", QStringLiteral("nothing known"), "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// A driver's serial settings behind the ioctl seam.
struct FakeDriver {
    // The driver's own state: get copies it out and set writes back only its flags. given holds
    // what the last set call passed, even if that call was refused.
    serial_struct settings{};
    int getError = 0;
    int setError = 0;
    // False plays a driver that reports success and drops the flags, which only reading them back
    // can show.
    bool keeps = true;  // whether the flags it is given are kept
    int sets = 0;
    serial_struct given{};
    QString latencyFile;  // rewritten to 1 ms when low latency is kept, as ftdi_sio does

    // The functions returned capture this object's address, so it must stay in place and outlive
    // them.
    SerialAdapter::SerialIoctl io() {
        SerialAdapter::SerialIoctl io;
        io.get = [this](int, serial_struct& ss) {
            if (getError) return getError;
            ss = settings;
            return 0;
        };
        io.set = [this](int, const serial_struct& ss) {
            ++sets;
            given = ss;
            if (setError) return setError;
            if (keeps) settings.flags = ss.flags;
            if (keeps && !latencyFile.isEmpty() && (ss.flags & ASYNC_LOW_LATENCY)) {
                QFile f(latencyFile);
                if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write("1\n");
            }
            return 0;
        };
        return io;
    }
};

// said is only the start of the expected text; what follows it, such as the reason after "refused
// by the driver: ", is not compared.
struct LatencyCase {
    const char* name;
    int flags;  // the driver's flags before
    int getError, setError;
    bool keeps;
    LowLatency::Outcome outcome;
    int sets;
    const char* said;
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }
}  // namespace

class LowLatencyRequest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LowLatencyRequest, SetsTheFlagAndReadsItBack) {
    const LatencyCase& c = GetParam();
    FakeDriver driver;
    // These fields are given values other than zero so that one lost on the way back to the driver
    // would show.
    driver.settings.type = PORT_16550A;
    driver.settings.baud_base = 24000000;
    driver.settings.close_delay = 50;
    driver.settings.flags = c.flags;
    driver.getError = c.getError;
    driver.setError = c.setError;
    driver.keeps = c.keeps;
    const LowLatency r = SerialAdapter::requestLowLatency(3, driver.io());
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(driver.sets, c.sets);
    EXPECT_TRUE(r.describe().startsWith(QLatin1String(c.said))) << r.describe().toStdString();
    if (driver.sets) {
        // Everything but the one flag goes back as it was read.
        EXPECT_EQ(driver.given.flags, c.flags | ASYNC_LOW_LATENCY);
        // Undoing the one allowed change, the flags, must give back exactly what was read, so
        // another altered field fails the comparison.
        serial_struct expected = driver.given;
        expected.flags = c.flags;
        serial_struct before{};
        before.type = PORT_16550A;
        before.baud_base = 24000000;
        before.close_delay = 50;
        before.flags = c.flags;
        // Field by field: the padding between them is nobody's value.
        auto fields = [](const serial_struct& s) {
            return std::make_tuple(s.type, s.line, s.port, s.irq, s.flags, s.xmit_fifo_size, s.custom_divisor,
                                   s.baud_base, s.close_delay, s.io_type, s.reserved_char[0], s.hub6, s.closing_wait,
                                   s.closing_wait2, s.iomem_base, s.iomem_reg_shift, s.port_high, s.iomap_base);
        };
        EXPECT_EQ(fields(expected), fields(before));
    }
}

// In Taken the flag already set must survive, so ASYNC_SKIP_TEST goes back together with
// ASYNC_LOW_LATENCY. Ignored succeeds in both calls, yet the flags read back are still 0, which
// makes it NotKept. The three rows with no set call end at the first read: either the flag is on
// already or reading failed, and ENOTTY is told apart from EIO.
INSTANTIATE_TEST_SUITE_P(
    Drivers, LowLatencyRequest,
    ::testing::Values(
        LatencyCase{"Taken", ASYNC_SKIP_TEST, 0, 0, true, LowLatency::Outcome::Set, 1, "low latency set"},
        LatencyCase{"AlreadyOn", ASYNC_LOW_LATENCY, 0, 0, true, LowLatency::Outcome::AlreadySet, 0,
                    "low latency already set"},
        LatencyCase{"Ignored", 0, 0, 0, false, LowLatency::Outcome::NotKept, 1, "low latency asked for, but"},
        LatencyCase{"Refused", 0, 0, EPERM, true, LowLatency::Outcome::Refused, 1,
                    "low latency refused by the driver: "},
        LatencyCase{"PseudoTerminal", 0, ENOTTY, 0, true, LowLatency::Outcome::NoSettings, 0,
                    "low latency not asked for: the device has no serial driver settings (a pseudo-terminal)"},
        LatencyCase{"Unreadable", 0, EIO, 0, true, LowLatency::Outcome::Failed, 0,
                    "low latency not asked for: the driver's settings cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterOnOpen, TheLinkNamesTheAdapterAndAsksForLowLatency) {
    SimScale sim;
    ASSERT_TRUE(sim.started());
    // The simulated scale's pseudo-terminal plays the FTDI adapter.
    FakeSystem system;
    // Puts a link at the simulator's device path below the fake root, leading to ttyUSB0.
    // ScaleLink opens the real device while the adapter's description comes from the fake tree.
    system.alias(sim.device(), QStringLiteral("ttyUSB0"));
    FakeDriver driver;
    // The timer file says 16 until a set call is kept and 1 afterwards. The trace expects both
    // values, so the adapter has to be described before low latency is requested.
    driver.latencyFile = system.ftdiLatencyTimer();
    TestSupport::TraceFile trace;
    ScaleLink link(2000);
    link.setPortName(sim.device());
    // Has to precede open(), which describes the adapter and makes the request.
    link.setAdapterAccess({system.root(), driver.io()});
    ASSERT_TRUE(link.open());
    EXPECT_EQ(link.lowLatency().outcome, LowLatency::Outcome::Set);
    EXPECT_EQ(readSerial(link).text, QStringLiteral("12345678"));
    link.close();
    const QString port = sim.device() + QStringLiteral(": ");
    EXPECT_EQ(trace.linesWith(port + QStringLiteral("adapter: ")).size(), 1);
    // value(0) gives an empty string when there is no such line, so this fails without reading
    // past the list.
    EXPECT_TRUE(trace.linesWith(port + QStringLiteral("adapter: ")).value(0).endsWith(kFtdi));
    EXPECT_EQ(trace.linesWith(port + QStringLiteral("low latency set (latency timer now 1 ms)")).size(), 1);
}

TEST(AdapterOnOpen, APseudoTerminalRefusesTheRequestAndTheLinkGoesOn) {
    SimScale sim;
    ASSERT_TRUE(sim.started());
    TestSupport::TraceFile trace;
    ScaleLink link(2000);  // the system's own sysfs and driver
    link.setPortName(sim.device());
    ASSERT_TRUE(link.open());
    EXPECT_EQ(link.lowLatency().outcome, LowLatency::Outcome::NoSettings);
    // The ENOTTY of the pseudo-terminal is kept in the result while open() succeeds all the same:
    // low latency is a wish, not a condition.
    EXPECT_EQ(link.lowLatency().error, ENOTTY);
    EXPECT_EQ(readSerial(link).text, QStringLiteral("12345678"));
    link.close();
    const QString port = sim.device() + QStringLiteral(": ");
    EXPECT_EQ(trace.linesWith(port + QStringLiteral("adapter: nothing known")).size(), 1);
    EXPECT_EQ(trace
                  .linesWith(port + QStringLiteral("low latency not asked for: the device has no serial driver "
                                                   "settings (a pseudo-terminal)"))
                  .size(),
              1);
}
