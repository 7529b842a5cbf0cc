/*
 * Finds the port the scale answers on and opens the welcome window, or the error window when no
 * port answers. Form_Load fills the port list, and Continue runs DetectPort over it. Events are
 * handled while the scan waits, so the window can be closed under it; Form_Unload then stops the
 * scan through scan_, and cmdContinue_Click hands nothing over.
 */
#include "windows/frmChoosePort.h"

#include <QVBoxLayout>

#include "core/base/NestedWait.h"
#include "core/config/Settings.h"
#include "core/scale/PortScan.h"
#include "core/wiring/SystemConfig.h"
#include "windows/MsgBox.h"
#include "windows/frmDisplay.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmQuit.h"
#include "windows/frmWelcome.h"

frmChoosePort::frmChoosePort() : Form(QStringLiteral("Connect Scale to Computer")) {}

void frmChoosePort::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    lblChoose = new QLabel(QStringLiteral(
                               "Please close all other windows until your scale is successfully updated. Connect your "
                               "scale to your computer and turn it on. Then, click Continue button to check the scale "
                               "connection and proceed with update. Latest versions of PC Program and scale software "
                               "will be checked also."),
                           w);
    lblChoose->setWordWrap(true);
    cmdContinue = new QPushButton(QStringLiteral("&Continue"), w);
    lay->addWidget(lblChoose);
    lay->addWidget(cmdContinue, 0, Qt::AlignHCenter);
    QObject::connect(cmdContinue.get(), &QPushButton::clicked, w, [this] { cmdContinue_Click(); });
    setDefaultButton(cmdContinue);
}

void frmChoosePort::Form_Load() {
    // A scan changes the caption, so each load puts the first one back.
    setCaption(QStringLiteral("Connect Scale to Computer"));
    paintBackground({window(), lblChoose, cmdContinue});
    AskExit = true;
    EnumPorts();
}

// The leading :: picks the free function, which the member of the same name would otherwise hide.
void frmChoosePort::EnumPorts() { ports_ = ::EnumPorts(config()); }

// Scans the list as the last EnumPorts left it and does not refresh it. The hint and the stopped
// flag stay in members for cmdContinue_Click, since only found or not found is returned.
bool frmChoosePort::DetectPort() {
    // The first touch of the port loads the update window (and through it the welcome window).
    ScaleLink& link = frmDisplay::instance().MSComm1();
    PortScan scan(link.replyTimeoutMs());
    PortScanResult r;
    {
        // Publishes the local scan in scan_ for the length of this block, which is how Form_Unload
        // reaches it.
        ActiveJob<PortScan> active(scan_, scan);
        r = scan.run(link, ports_);
    }
    scanHint_ = portScanHint(r);
    scanStopped_ = r.stopped;
    return r.found;
}

void frmChoosePort::cmdContinue_Click() {
    setCaption(QStringLiteral("Checking Scale Connection to Computer...."));
    setHourglass(true);
    // A second press during the scan's wait would start a second scan on the same ports.
    cmdContinue->setEnabled(false);
    const bool found = DetectPort();
    if (scanStopped_ || !isLoaded()) return;  // the window went meanwhile: nothing to hand over
    if (found) {
        frmWelcome::instance().show();
    } else {
        // Set before the error window appears, because its Retry reads it.
        ErrorPort = true;
        if (!scanHint_.isEmpty()) MsgBox(scanHint_, vbOKOnly, vbExclamation);
        frmErrorScaleCom2::instance().show();
    }
    // Both outcomes leave this window, so the quit question is switched off first and the button
    // is not enabled again.
    AskExit = false;
    unload();
}

void frmChoosePort::Form_QueryUnload(bool& cancel) {
    if (!AskExit) return;
    // The close is refused here and left to the quit question.
    cancel = true;
    frmQuit::askToQuit(this);
}

void frmChoosePort::Form_Unload() {
    // Closing the window ends the scan: every port it opened is closed.
    if (scan_) scan_->stop();
}
