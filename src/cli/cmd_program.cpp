#include "cli/Cli.h"

#include <QByteArray>

#include <optional>

#include "scale/FirmwareImage.h"
#include "scale/ProgramRun.h"
#include "scale/ScaleLink.h"

namespace Cli {

// The whole run of the scale update window without the window: load the file, read the serial
// number, pack it into the image, present it, write, verify, end the session.
int cmdProgram(const Args& a) {
    const QString port = a.value(QStringLiteral("port"));
    const int timeoutMs = replyTimeoutMs(a);

    // An unusable file never reaches the scale: the port is not even opened. The name is
    // opened by its bytes, whatever their encoding.
    ImageBytes image;
    const HexLoadResult loaded = loadHexFile(encodeArgument(a.value(QStringLiteral("file"))), image);
    if (!loaded.ok) {
        err(QStringLiteral("The update file is damaged or incomplete (%1); download it again.").arg(loaded.describe()));
        return BadInput;
    }

    ScaleLink link;
    if (!openScaleLink(link, port, timeoutMs)) return NoScale;

    const SerialRead serial = readSerial(link);
    if (serial.status == ExchangeResult::Status::PortError || serial.status == ExchangeResult::Status::Busy) {
        err(QStringLiteral("communication with the scale failed: %1").arg(serial.error));
        return NoScale;
    }
    // Like the window: a serial number that could not be read packs as zeros and the scale
    // then decides (it refuses a wrong one).
    if (serial.answered())
        err(QStringLiteral("scale serial number %1").arg(serial.text));
    else
        err(QStringLiteral("the scale did not send its serial number"));
    packSerial(serial.text, image);

    ProgramRun run(link, QByteArray(reinterpret_cast<const char*>(image.data()), int(image.size())));
    std::optional<Progress> bar;
    ProgramRun::Phase shown = ProgramRun::Phase::Writing;
    run.setProgress([&](ProgramRun::Phase phase, int done, int total) {
        if (!bar || phase != shown) {
            if (bar) bar->finish();
            bar.emplace(phase == ProgramRun::Phase::Writing ? QStringLiteral("Writing  ") : QStringLiteral("Verifying"));
            shown = phase;
        }
        bar->update(done, total);
    });
    run.setFailureNotice([&](const QString& what, int failCount) {
        if (bar) bar->finish();
        bar.reset();
        if (failCount <= ProgramRun::kMaxFailures)
            err(QStringLiteral("%1; trying again (%2 of %3)").arg(what).arg(failCount).arg(ProgramRun::kMaxFailures));
    });

    const ProgramRun::Outcome outcome = run.run();
    if (bar) bar->finish();
    link.close();
    switch (outcome) {
    case ProgramRun::Outcome::Success:
        out(QStringLiteral("programmed %1").arg(serial.text));
        return Done;
    case ProgramRun::Outcome::SerialRefused:
        err(QStringLiteral("Serial number wrong"));
        return SerialRefused;
    case ProgramRun::Outcome::CommunicationFailure:
    case ProgramRun::Outcome::Stopped:
        break;
    }
    err(QStringLiteral("communication with the scale failed: %1").arg(run.failure()));
    return NoScale;
}

}  // namespace Cli
