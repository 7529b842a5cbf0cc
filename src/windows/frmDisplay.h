#pragma once

#include <QLabel>

#include "core/base/NestedWait.h"
#include "core/config/Settings.h"
#include "core/scale/FirmwareImage.h"
#include "core/scale/ProgramRun.h"
#include "core/scale/ScaleLink.h"
#include "core/scale/ScaleUpdate.h"
#include "windows/Access.h"
#include "windows/Form.h"
#include "windows/ScaleUpdateHandoff.h"

// The scale update window. It owns the scale link and the scale update it shows; it is
// loaded, hidden, by the first use of its port during port detection.
class frmDisplay : public Form, private ScaleUpdateObserver {
    Q_OBJECT
    // First, so that the names below can refer into them.
    ScaleLink link_{config().timeouts.scaleReplyMs};
    ScaleUpdate update_{link_};

public:
    static frmDisplay& instance() { return formInstance<frmDisplay>(); }
    frmDisplay();

    // The serial port. Touching it loads the window, which applies the line settings.
    ScaleLink& MSComm1() {
        touch();
        return link_;
    }

    bool ScaleCom = false;  // outcome of the last wait for the scale
    // Reads the scale's serial number; empty when no complete reply came in time.
    QString RdSN();

    ImageBytes& ImageBuffer = update_.image;
    QString& CurrentSerial = update_.serial;     // packed into the image and presented to the scale
    HexLoadResult& LoadResult = update_.loaded;  // of the last mnuLoad_Click; never program a failed load

    // Fills ImageBuffer from the update file in the program folder, then packs the serial number.
    void mnuLoad_Click();
    // Writes CurrentSerial into the image at 0x0700..0x0703.
    void UpdateSN();

    // The programming run. AutoProgram runs on every activation; a run never starts while one
    // is going.
    void AutoProgram();
    bool portOpen() const { return link_.isOpen(); }  // asks without loading the window
    ScaleUpdateHandoff Handoff;
    // Replaces the serial link for every exchange (tests); nullptr restores it.
    void useTransport(ScaleTransport* t) { update_.setTransport(t ? *t : link_); }

    Ctl<QLabel> Image1{this};
    Ctl<QLabel> lblVersion{this};
    Ctl<QLabel> lblStatus{this};
    Ctl<StepProgressBar> ProgressBar1{this};

    // While a run goes on: the block it is at, counting from 1, and the phase.
    QString busyWith() const override;
    bool jobRunning() const override { return programming_; }
    void endAfterJob(const QString& why) override;

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_Activate() override;
    void Form_QueryUnload(bool& cancel) override;
    void Form_Unload() override;

private:
    ScaleTransport& transport();
    void ProgramFlash(Reentry& run);
    void communicationFailure();
    void unusableFile();

    // What the update reports while it runs.
    void serialRead(const SerialRead& read) override;
    void programmingStarts() override;
    void progress(ProgramRun::Phase phase, int done, int total) override;

    bool AskOnClose = false;
    bool running_ = false;
    bool programming_ = false;  // the scale is being talked to: no question may hold it up
    bool serialRefused_ = false;  // "Serial number wrong" was shown: no further runs here
    QString endWhy_;              // the user quit during the run: the program ends when it stops
    // Where the run in progress is, as last reported; total 0 before the programming starts.
    ProgramRun::Phase phase_ = ProgramRun::Phase::Writing;
    int done_ = 0, total_ = 0;
};
