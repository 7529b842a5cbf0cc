/*
 * Two error windows share one layout and one way of closing: Exit and the close box both lead to
 * frmQuit's question, and the close itself is refused. AskOnClose carries that rule from
 * Form_Load, which sets it, to Form_QueryUnload, which reads it. The Retry handlers clear it
 * before unload(), or their own close would be stopped by the question. Where Retry leads to
 * another window, that one is shown before this one goes.
 */
#include "windows/frmErrorScaleCom.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "windows/frmChoosePort.h"
#include "windows/frmDisplay.h"
#include "windows/frmQuit.h"
#include "windows/frmWelcome.h"

ScaleComErrorForm::ScaleComErrorForm() : Form(QStringLiteral("Error Communicating with the Scale")) {}

void ScaleComErrorForm::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    lblFailed =
        new QLabel(QStringLiteral(
                       "A communication error with your scale was encountered. Please make sure that your Tarvex "
                       "scale is connected to your computer and that it is turned on."),
                   w);
    lblFailed->setWordWrap(true);
    cmdRetry = new QPushButton(QStringLiteral("&Retry"), w);
    cmdExit = new QPushButton(QStringLiteral("E&xit"), w);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cmdRetry);
    row->addWidget(cmdExit);
    row->addStretch(1);
    lay->addWidget(lblFailed);
    lay->addLayout(row);
    QObject::connect(cmdRetry.get(), &QPushButton::clicked, w, [this] { cmdRetry_Click(); });
    QObject::connect(cmdExit.get(), &QPushButton::clicked, w, [this] { cmdExit_Click(); });
}

void ScaleComErrorForm::Form_Load() {
    paintBackground({window(), lblFailed, cmdRetry, cmdExit});
    AskOnClose = true;
}

void ScaleComErrorForm::cmdExit_Click() {
    AskOnClose = true;
    frmQuit::askToQuit(this);
}

void ScaleComErrorForm::Form_QueryUnload(bool& cancel) {
    if (!AskOnClose) return;
    // Refused whatever the answer: Yes ends the program from frmQuit, and Cancel leaves this
    // window open.
    cancel = true;
    frmQuit::askToQuit(this);
}

void frmErrorScaleCom2::Form_Load() {
    setHourglass(false);
    ScaleComErrorForm::Form_Load();
}

void frmErrorScaleCom2::cmdRetry_Click() {
    setHourglass(true);
    AskOnClose = false;
    // ErrorPort has to be read before unload(), because Form_Unload clears it. The welcome
    // window's ErrorScale is only read here, not reset.
    if (frmChoosePort::instance().ErrorPort) {
        frmChoosePort::instance().show();
        unload();
    }
    if (frmWelcome::instance().ErrorScale) {
        frmWelcome::instance().show();
        unload();
    }
}

void frmErrorScaleCom2::Form_Unload() { frmChoosePort::instance().ErrorPort = false; }

void frmErrorScaleCom::cmdRetry_Click() {
    setHourglass(true);
    // Becoming active again, the update window starts the programming over.
    frmDisplay::instance().show();
    AskOnClose = false;
    unload();
}
