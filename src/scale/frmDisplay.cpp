/*
 * Runs the scale update window, which holds the link to the scale and the image buffer. Form_Load
 * resets the flags and prepares both, RdSN reads the serial number over the link, and
 * mnuLoad_Click loads the update file into the buffer. Unloading the window closes the link.
 */
#include "scale/frmDisplay.h"

#include <QVBoxLayout>

#include "app/Settings.h"
#include "shell/Logo.h"
#include "shell/frmQuit.h"
#include "shell/frmWelcome.h"

frmDisplay::frmDisplay() : Form(QStringLiteral("Tarvex Scale Update")) {}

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
    ProgressBar1 = new QProgressBar(w);
    ProgressBar1->hide();
    lay->addWidget(Image1);
    lay->addWidget(lblVersion);
    lay->addWidget(lblStatus);
    lay->addWidget(ProgressBar1);
    w->resize(460, 300);
}

void frmDisplay::Form_Load() {
    paintBackground({window(), lblStatus, lblVersion});
    lblVersion->setFont(verdana(true));
    lblStatus->setFont(verdana());
    // Loads the welcome window, hidden, when it is not loaded yet.
    lblVersion->setText(frmWelcome::instance().lblVersion->text());
    AskOnClose = true;
    ScaleCom = false;
    centreOnScreen();
    link_.applyLineSettings();
    // The fill must come before UpdateSN, which packs CurrentSerial into the same buffer; the
    // other way round the serial would be wiped.
    ImageBuffer.fill(0xFF);
    UpdateSN();
}

void frmDisplay::Form_QueryUnload(bool& cancel) {
    if (!AskOnClose) return;
    cancel = true;
    frmQuit::ask(this);
}

void frmDisplay::Form_Unload() { link_.close(); }

// Leaves opening the port to the caller, as frmWelcome does, and keeps the outcome in ScaleCom and
// RdSNError beside the returned text.
QString frmDisplay::RdSN() {
    const SerialRead r = readSerial(MSComm1());
    ScaleCom = r.answered();
    RdSNError = r.error;
    return r.text;
}

void frmDisplay::mnuLoad_Click() {
    LoadResult = loadHexFile(App::programFile(QString::fromLatin1(App::kUpdateFileName)), ImageBuffer);
    setHourglass(false);
    UpdateSN();
}

void frmDisplay::UpdateSN() { packSerial(CurrentSerial, ImageBuffer); }
