#include "shell/frmWelcome.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "flow/frmCheckScale.h"
#include "scale/frmDisplay.h"
#include "scale/frmErrorScaleCom.h"
#include "shell/Logo.h"
#include "shell/frmQuit.h"
#include "shell/frmStartUp.h"
#include "shell/frmVersion.h"

frmWelcome::frmWelcome() : Form(QStringLiteral("Welcome to Tarvex PC Program!")) {}

void frmWelcome::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    Image1 = new QLabel(w);
    Image1->setAlignment(Qt::AlignCenter);
    showLogo(Image1.get());
    lblWelcome = new QLabel(QStringLiteral("Welcome to Tarvex PC Program! This program will let you update your "
                                           "Tarvex scale with the latest postage rates and services that are "
                                           "available."),
                            w);
    lblWelcome->setWordWrap(true);
    lblVersion = new QLabel(w);
    ImgBanner = new QLabel(w);
    ImgBanner->setAlignment(Qt::AlignCenter);
    QSizePolicy keepPlace = ImgBanner->sizePolicy();  // blinking must not resize the window
    keepPlace.setRetainSizeWhenHidden(true);
    ImgBanner->setSizePolicy(keepPlace);
    ImgBanner->hide();
    cmdUpdate = new QPushButton(QStringLiteral("&Update Scale"), w);
    cmdUpdate->setToolTip(QStringLiteral("Continue updating scale."));
    cmdHelp = new QPushButton(QStringLiteral("&Help"), w);
    cmdHelp->setToolTip(QStringLiteral("View help."));
    cmdDownload = new QPushButton(QStringLiteral("Download Latest &Manual"), w);
    cmdExit = new QPushButton(QStringLiteral("E&xit"), w);
    cmdExit->setToolTip(QStringLiteral("Quit PC Program. Scale will not be updated."));
    lay->addWidget(Image1);
    lay->addWidget(lblWelcome);
    lay->addWidget(lblVersion);
    lay->addWidget(ImgBanner);
    auto* buttons = new QGridLayout;
    int widest = 0;  // four buttons of one size
    for (QPushButton* b : {cmdUpdate.get(), cmdHelp.get(), cmdDownload.get(), cmdExit.get()})
        widest = std::max(widest, b->sizeHint().width());
    for (QPushButton* b : {cmdUpdate.get(), cmdHelp.get(), cmdDownload.get(), cmdExit.get()}) b->setMinimumWidth(widest);
    buttons->addWidget(cmdUpdate, 0, 0);
    buttons->addWidget(cmdHelp, 0, 1);
    buttons->addWidget(cmdDownload, 1, 0);
    buttons->addWidget(cmdExit, 1, 1);
    lay->addLayout(buttons);
    QObject::connect(cmdUpdate.get(), &QPushButton::clicked, w, [this] { cmdUpdate_Click(); });
    QObject::connect(cmdHelp.get(), &QPushButton::clicked, w, [this] { cmdHelp_Click(); });
    QObject::connect(cmdDownload.get(), &QPushButton::clicked, w, [this] { cmdDownload_Click(); });
    QObject::connect(cmdExit.get(), &QPushButton::clicked, w, [this] { cmdExit_Click(); });
    Timer1 = addTimer(w, [this] { Timer1_Timer(); });
    Timer2 = addTimer(w, [this] { Timer2_Timer(); });
}

void frmWelcome::InitForm() {
    paintBackground({window(), lblWelcome, lblVersion, cmdUpdate, cmdHelp, cmdDownload, cmdExit});
    lblVersion->setFont(verdana(true));
    AskExit = true;
    // A plain data member: reading it neither loads nor restarts the start-up window.
    lblVersion->setText(QStringLiteral("Tarvex PC Program ") + frmStartUp::instance().VersionNum);
}

void frmWelcome::Form_Load() {
    InitForm();
    // The update-availability check and the banner belong here once they exist.
    setTimerInterval(Timer2, 1000);
    Timer2->stop();  // only the update-availability check starts the blink
    if (UpdateShown)
        Timer1->stop();
    else
        setTimerInterval(Timer1, 50);
}

void frmWelcome::Timer1_Timer() {
    if (versionTicks_ == 10) {
        // The new-version check runs here once it exists.
        UpdateShown = true;
        Timer1->stop();
    } else {
        ++versionTicks_;
    }
}

void frmWelcome::Timer2_Timer() {
    ImgBanner->setVisible(blinkCount_ % 2 == 0);
    // Wraps instead of overflowing: blinking must never stop the program.
    blinkCount_ = static_cast<int16_t>(blinkCount_ == INT16_MAX ? 0 : blinkCount_ + 1);
}

void frmWelcome::cmdUpdate_Click() {
    // The serial-number read waits with the window live; a second press must not start another.
    static bool reading = false;
    if (reading) return;
    reading = true;
    Timer2->stop();
    setHourglass(true);
    frmDisplay& display = frmDisplay::instance();
    // A port that cannot be opened shows up below as no answer from the scale.
    if (!display.MSComm1().isOpen()) display.MSComm1().open();
    TarvexSN = display.RdSN();
    reading = false;
    if (display.ScaleCom && !TarvexSN.isEmpty()) {
        if (!display.MSComm1().isOpen()) display.MSComm1().open();
        frmCheckScale::instance().show();
        AskExit = false;
        unload();
        ErrorScale = false;
    } else {
        ErrorScale = true;
        frmErrorScaleCom2::instance().show();
        AskExit = false;
        unload();
    }
}

void frmWelcome::cmdHelp_Click() {
    // The help window is not part of this program yet.
}

void frmWelcome::cmdDownload_Click() {
    HideForm = false;
    // Opening the manual comes with the help window.
}

void frmWelcome::cmdExit_Click() { frmQuit::askToQuit(this); }

void frmWelcome::Form_QueryUnload(bool& cancel) {
    frmVersion::instance().NewVersion = false;
    if (AskExit) {
        cancel = true;
        frmQuit::ask(this);
    }
    if (isLoaded()) {
        Timer1->stop();
        Timer2->stop();
    }
}
