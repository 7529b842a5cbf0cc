#include "windows/frmVersion.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/config/Settings.h"
#include "windows/Logo.h"
#include "windows/ShellOpen.h"
#include "windows/frmCheckScale.h"
#include "windows/frmQuit.h"
#include "windows/frmWelcome.h"

frmVersion::frmVersion() : Form(QStringLiteral("Program Version")) {}

void frmVersion::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    Image1 = new QLabel(w);
    Image1->setAlignment(Qt::AlignCenter);
    showLogo(Image1.get());
    lblPCProg = new QLabel(w);
    lblPCProg->setAlignment(Qt::AlignCenter);
    lblStatus =
        new QLabel(QStringLiteral("It has been automatically detected that your PC Program is not the latest version."),
                   w);
    lblStatus->setWordWrap(true);
    lblProgVer = new QLabel(QStringLiteral("Your PC Program Version:"), w);
    lblProg = new QLabel(w);
    lblProg->setToolTip(QStringLiteral("This is the version of the current/running PC Program."));
    lblLatestVer = new QLabel(QStringLiteral("Latest PC Program Version:"), w);
    lblLatest = new QLabel(w);
    lblLatest->setToolTip(QStringLiteral("This is the latest PC Program version available."));
    cmdDownloadPCProg = new QPushButton(QStringLiteral("&Download PC Program"), w);
    cmdDownloadPCProg->setToolTip(QStringLiteral("Download the latest PC Program for free."));
    cmdExit = new QPushButton(QStringLiteral("E&xit"), w);
    // Enabled by the version check once it has learned a different version.
    cmdDownloadPCProg->setEnabled(false);
    cmdExit->setEnabled(false);

    lay->addWidget(Image1);
    lay->addWidget(lblPCProg);
    lay->addWidget(lblStatus);
    auto* versions = new QGridLayout;
    versions->addWidget(lblProgVer, 0, 0);
    versions->addWidget(lblProg, 0, 1);
    versions->addWidget(lblLatestVer, 1, 0);
    versions->addWidget(lblLatest, 1, 1);
    versions->setColumnStretch(1, 1);
    lay->addLayout(versions);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdDownloadPCProg);
    buttons->addWidget(cmdExit);
    buttons->addStretch();
    lay->addLayout(buttons);
    QObject::connect(cmdDownloadPCProg.get(), &QPushButton::clicked, w, [this] { cmdDownloadPCProg_Click(); });
    QObject::connect(cmdExit.get(), &QPushButton::clicked, w, [this] { cmdExit_Click(); });
}

void frmVersion::Form_Load() {
    setEscapeCloses();  // Escape asks before leaving the offer, as its close box does
    paintBackground(
        {window(), cmdDownloadPCProg, cmdExit, lblPCProg, lblLatest, lblLatestVer, lblProg, lblProgVer, lblStatus});
    lblPCProg->setFont(verdana(true));
    lblPCProg->setText(frmWelcome::instance().lblVersion->text());
    AskExit = true;
    NewVersion = true;
}

void frmVersion::cmdDownloadPCProg_Click() {
    frmWelcome::instance().HideForm = false;
    DownloadPCProgram();
}

void frmVersion::DownloadPCProgram() {
    minimize();
    const QString address = config().settings.downloadServer + QStringLiteral("/TarvexDownload/TarvexUK_PCProgram.exe");
    // The opener may answer after this window has gone. On failure ShellOpen tells the user and the
    // link window stays; a link window that is not open now is never closed by the late answer.
    const bool linkOpen = frmCheckScale::instance().isLoaded();
    ShellOpen(address, [linkOpen](bool opened) {
        frmCheckScale& link = frmCheckScale::instance();
        if (opened && linkOpen && link.isLoaded()) link.unload();
    });
    AskExit = false;
    unload();
}

void frmVersion::cmdExit_Click() {
    NewVersion = true;
    frmQuit::ask(this, Show::Modeless);
}

void frmVersion::Form_QueryUnload(bool& cancel) {
    NewVersion = true;
    if (!AskExit) return;
    cancel = true;
    frmQuit::ask(this);
    // Yes on the download question has already closed this window from inside the question.
    if (frmQuit::instance().CloseWindow) cancel = false;
}
