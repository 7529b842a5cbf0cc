/*
 * Confirms the download and hands over to programming: Update calls startUpdate, then closes this
 * window without a question, while a close by other means is refused and becomes the quit
 * question.
 */
#include "windows/frmSuccess.h"

#include <QVBoxLayout>

#include "windows/frmDisplay.h"
#include "windows/frmQuit.h"

void startScaleUpdate() {
    frmDisplay& display = frmDisplay::instance();
    // The port comes first: showing the window can activate it, and programming then needs an open
    // port.
    display.MSComm1().openIfClosed();
    display.show();  // programming starts when it becomes active
}

frmSuccess::frmSuccess() : Form(QStringLiteral("Successful Download")) {}

void frmSuccess::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    lblSuccess = new QLabel(QStringLiteral("The file for updating your scale has been successfully downloaded. Click "
                                           "Update button to continue updating your scale with the latest postage "
                                           "rates."),
                            w);
    lblSuccess->setWordWrap(true);
    cmdUpdate = new QPushButton(QStringLiteral("&Update"), w);
    cmdUpdate->setToolTip(QStringLiteral("Update Tarvex scale"));
    lay->addWidget(lblSuccess);
    lay->addWidget(cmdUpdate, 0, Qt::AlignCenter);
    QObject::connect(cmdUpdate.get(), &QPushButton::clicked, w, [this] { cmdUpdate_Click(); });
}

void frmSuccess::Form_Load() {
    paintBackground({window(), cmdUpdate, lblSuccess});
    AskOnClose = true;
}

void frmSuccess::cmdUpdate_Click() {
    startUpdate();
    // Cleared before unload(), since Form_QueryUnload would otherwise cancel this close too. Until
    // startUpdate returns, closing the window still asks.
    AskOnClose = false;
    unload();
}

void frmSuccess::Form_QueryUnload(bool& cancel) {
    if (!AskOnClose) return;
    frmQuit::askToQuit(this);
    cancel = true;
}
