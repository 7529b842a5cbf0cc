#include "windows/frmWelcome.h"

#include <QFile>
#include <QGridLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include "core/base/Files.h"
#include "core/base/NestedWait.h"
#include "core/config/Settings.h"
#include "windows/BlockedWindows.h"
#include "windows/MsgBox.h"
#include <algorithm>

#include "core/gateway/modQuery.h"
#include "core/net/RetrieveFile.h"
#include "windows/Access.h"
#include "windows/Logo.h"
#include "windows/ShellOpen.h"
#include "windows/frmCheckScale.h"
#include "windows/frmDisplay.h"
#include "windows/frmErrorScaleCom.h"
#include "windows/frmHelp.h"
#include "windows/frmQuit.h"
#include "windows/frmStartUp.h"
#include "windows/frmVersion.h"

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
    // Blinking must not make the window jump: the banner keeps its place while hidden.
    QSizePolicy keep = ImgBanner->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    ImgBanner->setSizePolicy(keep);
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
    for (QPushButton* b : {cmdUpdate.get(), cmdHelp.get(), cmdDownload.get(), cmdExit.get()})
        b->setMinimumWidth(widest);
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
    setFirstFocus(cmdUpdate);  // what the user came for
    // A plain data member: reading it neither loads nor restarts the start-up window.
    lblVersion->setText(QStringLiteral("Tarvex PC Program ") + frmStartUp::instance().VersionNum);
}

void frmWelcome::Form_Load() {
    InitForm();
    CheckUpdate();
    if (!isLoaded()) return;  // closed while the banner was loading
    // Sets the blink rate; whether the blink runs is up to CheckUpdate.
    Timer2->setInterval(1000);
    if (UpdateShown) Timer1->stop();
    else setTimerInterval(Timer1, 50);
}

void frmWelcome::Timer1_Timer() {
    if (versionTicks_ == 10) {
        // Qt does not deliver this timer again while its tick runs, so the check's
        // message box cannot start a second check.
        CheckNewVersion();
        UpdateShown = true;
        if (Timer1.exists()) Timer1->stop();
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
    Reentry reading(readingSerial_);
    if (!reading.entered()) return;
    Timer2->stop();
    setHourglass(true);
    frmDisplay& display = frmDisplay::instance();
    // A port that cannot be opened shows up below as no answer from the scale.
    display.MSComm1().openIfClosed();
    TarvexSN = display.RdSN();
    reading.release();
    if (display.ScaleCom && !TarvexSN.isEmpty()) {
        display.MSComm1().openIfClosed();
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
    // The help stays above this window as its dialog; minimising this window would take the
    // help with it on window managers that hide a minimised window's dialogs.
    frmHelp::instance().show(Show::Modeless, this);
}

void frmWelcome::cmdDownload_Click() {
    HideForm = false;
    DownloadLatestManual();
}

void frmWelcome::DownloadLatestManual() {
    ShellOpen(config().settings.webServer + QStringLiteral("/UserManuals/TarvexUK_Manual.pdf"));
}

namespace {
// The banner is a picture of a few kilobytes; anything near this is not our banner.
constexpr qint64 kBannerMaxBytes = 8 * 1024 * 1024;

// Asks one question of the server. A failure of the request itself is told with its
// description; the gateway's own messages are told as they come.
QString askServer(modQuery::GatewayResult<QString> (*question)(const modQuery::Gateway&, const modQuery::Tell&),
                  const modQuery::Gateway& gateway) {
    const modQuery::Tell tell = [](const QString& text) { MsgBox(text); };
    const modQuery::GatewayResult<QString> r = question(gateway, tell);
    if (!r.answered) MsgBox(r.error.message());
    return r.value;
}
}  // namespace

QString frmWelcome::CheckSoftwareUpdate() { return askServer(&modQuery::CheckSoftwareUpdate, windowGateway(config())); }

QString frmWelcome::CheckProgramVersion() { return askServer(&modQuery::CheckProgramVersion, windowGateway(config())); }

void frmWelcome::CheckUpdate() {
    const QString answer = CheckSoftwareUpdate();
    if (!isLoaded()) return;
    if (answer == QLatin1String("Y") || answer == QLatin1String("y")) {
        Timer2->start(1000);
        HideForm = true;
        ShowBanner();
    } else if (answer == QLatin1String("N") || answer == QLatin1String("n")) {
        Timer2->stop();
    } else {
        MsgBox(QStringLiteral("Unable to check software update."));
    }
}

void frmWelcome::ShowBanner() {
    const QString address = config().settings.downloadServer + QStringLiteral("/TarvexDownload/ukupdatebanner.jpg");
    // The banner is decoration: when it cannot be had, the window goes on without it.
    if (!RetrieveFile(address, config().programFolder)) return;
    const QString file = config().programFile(QString::fromLatin1(App::kBannerFileName));
    if (ImgBanner.exists()) {  // the window may have gone while the banner loaded
        ImgBanner->setVisible(true);
        QPixmap picture(file);
        // A picture far larger than the window is shown scaled down, not as a giant window.
        const QSize room(460, 160);
        if (!picture.isNull() && (picture.width() > room.width() || picture.height() > room.height()))
            picture = picture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!picture.isNull()) ImgBanner->setPixmap(picture);
        // Blinking is not the only sign: the banner and its window say it in words.
        Access::textAlternative(ImgBanner, QStringLiteral("A scale update is available."), window());
    }
    Files::removeRegularFile(file);
}

bool frmWelcome::RetrieveFile(const QString& address, const QString& folder) {
    return retrieveFile(address, folder, config().timeouts.bannerMs, kBannerMaxBytes).ok;
}

void frmWelcome::CheckNewVersion() {
    frmVersion& v = frmVersion::instance();
    for (;;) {
        QString running = frmStartUp::instance().VersionNum;
        // Blanks only, as the server's value is trimmed.
        while (running.startsWith(QLatin1Char(' '))) running.remove(0, 1);
        while (running.endsWith(QLatin1Char(' '))) running.chop(1);
        v.lblProg->setText(running);
        const QString latest = CheckProgramVersion();
        v.lblLatest->setText(latest);
        if (v.lblProg->text() == v.lblLatest->text()) return;
        if (!modQuery::VersionLearned(latest)) {
            if (MsgBox(QStringLiteral("An error occurred while trying to check latest version of PC Program."),
                       vbRetryCancel, vbInformation, QStringLiteral("Error Encountered")) == vbRetry)
                continue;
            return;
        }
        QPalette p = v.lblLatest->palette();
        p.setColor(QPalette::WindowText, QColor(0, 0, 255));
        v.lblLatest->setPalette(p);
        v.cmdDownloadPCProg->setEnabled(true);
        v.cmdExit->setEnabled(true);
        v.show(Show::Modeless, this);
        return;
    }
}

void frmWelcome::cmdExit_Click() { frmQuit::askToQuit(this); }

void frmWelcome::Form_QueryUnload(bool& cancel) {
    frmVersion::instance().NewVersion = false;
    if (AskExit) {
        cancel = true;
        frmQuit::askToQuit(this);
    }
    if (isLoaded()) {
        Timer1->stop();
        Timer2->stop();
    }
}
