#include "windows/frmDisplay.h"

#include <QFile>
#include <QVBoxLayout>

#include <algorithm>

#include "windows/MsgBox.h"
#include "windows/frmCheckScale.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmSuccessUpdate.h"

#include "core/base/Files.h"
#include "core/base/SleepGuard.h"
#include "core/config/Settings.h"
#include "windows/Logo.h"
#include "windows/frmQuit.h"
#include "windows/frmWelcome.h"

frmDisplay::frmDisplay() : Form(QStringLiteral("Tarvex Scale Update")) {
    Handoff.showSuccessUpdate = [] { frmSuccessUpdate::instance().show(); };
    Handoff.showCheckScale = [] { frmCheckScale::instance().show(); };
    update_.setObserver(this);
}

void frmDisplay::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    Image1 = new QLabel(w);
    Image1->setAlignment(Qt::AlignCenter);
    showLogo(Image1.get());
    lblVersion = new QLabel(w);
    lblVersion->setAlignment(Qt::AlignCenter);
    lblStatus = new QLabel(w);
    lblStatus->setAlignment(Qt::AlignCenter);
    lblStatus->setWordWrap(true);
    Access::statusTexts({lblStatus});
    ProgressBar1 = new StepProgressBar(QStringLiteral("Scale update progress"), w);
    ProgressBar1->hide();
    lay->addWidget(Image1);
    lay->addWidget(lblVersion);
    lay->addWidget(lblStatus);
    lay->addWidget(ProgressBar1);
}

void frmDisplay::Form_Load() {
    paintBackground({window(), lblStatus, lblVersion});
    lblVersion->setFont(verdana(true));
    lblStatus->setFont(verdana());
    // Loads the welcome window, hidden, when it is not loaded yet.
    lblVersion->setText(frmWelcome::instance().lblVersion->text());
    AskOnClose = true;
    serialRefused_ = false;
    ScaleCom = false;
    centreOnScreen();
    ImageBuffer.fill(0xFF);
    UpdateSN();
}

void frmDisplay::Form_QueryUnload(bool& cancel) {
    // A retried run has AskOnClose False; closing under it would cut the scale off mid-write,
    // so the quit question is asked then too.
    if (!AskOnClose && !running_) return;
    cancel = true;
    frmQuit::askToQuit(this);
}

void frmDisplay::Form_Unload() {
    // Should the window go under a run anyway, the run sends nothing more.
    update_.stop();
    link_.close();
}

ScaleTransport& frmDisplay::transport() {
    touch();
    return update_.transport();
}

QString frmDisplay::RdSN() {
    const SerialRead r = readSerial(transport());
    ScaleCom = r.answered();
    return r.text;
}

void frmDisplay::mnuLoad_Click() {
    update_.load(QFile::encodeName(config().programFile(QString::fromLatin1(App::kUpdateFileName))));
    setHourglass(false);
}

void frmDisplay::UpdateSN() { update_.packSerial(); }

void frmDisplay::Form_Activate() {
    // Activation comes back after the quit question or a message box; only a window that was
    // shown for an update starts one.
    if (running_ || serialRefused_ || !isVisible()) return;
    AutoProgram();
}

void frmDisplay::AutoProgram() {
    Reentry run(running_);
    if (!run.entered()) return;
    total_ = 0;
    lblStatus->setText(QStringLiteral("Updating scale with latest postage rates and services..."));
    mnuLoad_Click();
    if (!LoadResult.ok) {
        unusableFile();
        return;
    }
    ProgramFlash(run);
}

void frmDisplay::endAfterJob(const QString& why) {
    if (!programming_) App::RemoveRunFilesAndEnd(config(), why);
    endWhy_ = why;
    update_.stop();
}

void frmDisplay::serialRead(const SerialRead& read) { ScaleCom = read.answered(); }

QString frmDisplay::busyWith() const {
    if (!running_) return {};
    if (total_ <= 0) return QStringLiteral("before programming, while the serial number is read");
    const QString phase =
        phase_ == ProgramRun::Phase::Writing ? QStringLiteral("writing") : QStringLiteral("verifying");
    if (done_ >= total_) return QStringLiteral("after block %1 of %1 (%2)").arg(QString::number(total_), phase);
    return QStringLiteral("at block %1 of %2 (%3)").arg(QString::number(done_ + 1), QString::number(total_), phase);
}

void frmDisplay::programmingStarts() {
    setHourglass(true);
    ProgressBar1->setRange(0, 512);
    ProgressBar1->setValue(0);
    ProgressBar1->show();
}

void frmDisplay::progress(ProgramRun::Phase phase, int done, int total) {
    phase_ = phase, done_ = done, total_ = total;
    if (!ProgressBar1.exists() || total <= 0) return;  // never reload a window that went away
    // Two blocks per step: 0..255 while writing, 256..511 while verifying, out of 512.
    const int step = std::min(done, total - 1) * 256 / total;
    ProgressBar1->setValue(phase == ProgramRun::Phase::Writing ? step : 256 + step);
}

void frmDisplay::ProgramFlash(Reentry& run) {
    touch();
    ScaleUpdate::Outcome outcome;
    {
        const SleepGuard awake(QStringLiteral("programming the scale"));
        // Only while the scale is talked to: a box the run shows afterwards is answered as usual.
        Reentry programming(programming_);
        outcome = update_.program();
    }
    // A run that was done before the stop reached it goes on to the completion window: the
    // scale is updated and its record must be kept.
    if (!endWhy_.isEmpty() && outcome != ScaleUpdate::Outcome::Success) App::RemoveRunFilesAndEnd(config(), endWhy_);
    endWhy_.clear();
    switch (outcome) {
        case ScaleUpdate::Outcome::Success: {
            // A quit question still open asks about an update that is done.
            if (frmQuit& q = frmQuit::instance(); q.isLoaded() && !q.asksAboutDownload()) q.unload();
            setHourglass(false);
            if (ProgressBar1.exists()) ProgressBar1->hide();
            const QString fixed = config().settings.fixedFilePath;
            if (!fixed.isEmpty()) Files::removeRegularFile(fixed);  // a missing file or folder is no matter
            AskOnClose = false;
            run.release();  // the run is over: closing the window now asks nothing
            unload();
            if (Handoff.showSuccessUpdate) Handoff.showSuccessUpdate();
            return;
        }
        case ScaleUpdate::Outcome::SerialRefused:
            // The window stays as it is (hourglass, progress) until the customer quits.
            serialRefused_ = true;
            MsgBox(QStringLiteral("Serial number wrong"), vbOKOnly, vbNoIcon, QString::fromLatin1(App::kProgramTitle));
            return;
        case ScaleUpdate::Outcome::UnusableFile: unusableFile(); return;
        case ScaleUpdate::Outcome::CommunicationFailure:
        case ScaleUpdate::Outcome::Differs:  // only a verify-only run ends so
            communicationFailure();
            return;
        case ScaleUpdate::Outcome::Stopped: return;  // the window went away under the run; nothing is left to show
    }
}

void frmDisplay::communicationFailure() {
    ScaleCom = false;
    frmErrorScaleCom::instance().show();
    AskOnClose = false;
    hide();
}

void frmDisplay::unusableFile() {
    // Nothing was sent to the scale; the customer fetches the file again from the link window.
    MsgBox(QStringLiteral("The downloaded update file is damaged or incomplete and must be downloaded again.\n\n%1")
               .arg(LoadResult.describe()),
           vbOKOnly, vbCritical);
    AskOnClose = false;
    hide();
    if (Handoff.showCheckScale) Handoff.showCheckScale();
}
