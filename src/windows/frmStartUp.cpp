#include "windows/frmStartUp.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/NestedWait.h"
#include "core/config/Settings.h"
#include "core/gateway/UpdateRecords.h"
#include "core/net/Probe.h"
#include "windows/BlockedWindows.h"
#include "windows/Logo.h"
#include "windows/frmChoosePort.h"
#include "windows/frmQuit.h"

frmStartUp::frmStartUp() : Form(QStringLiteral("Tarvex PC Program")) {}

void frmStartUp::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    imgLogo = new QLabel(w);
    imgLogo->setAlignment(Qt::AlignCenter);
    showLogo(imgLogo.get());
    lblTitle = new QLabel(QStringLiteral("Tarvex UK PC Program"), w);
    lblTitle->setFont(verdana(true, 14));
    lblTitle->setAlignment(Qt::AlignCenter);
    lblVersion = new QLabel(w);
    lblVersion->setAlignment(Qt::AlignCenter);
    lblLoading = new QLabel(QStringLiteral("Loading, please wait...."), w);
    lblLoading->setAlignment(Qt::AlignCenter);
    for (QWidget* c : {static_cast<QWidget*>(imgLogo.get()), static_cast<QWidget*>(lblTitle.get()),
                       static_cast<QWidget*>(lblVersion.get()), static_cast<QWidget*>(lblLoading.get())})
        lay->addWidget(c);
    Timer1 = addTimer(w, [this] { Timer1_Timer(); });
}

void frmStartUp::Form_Load() {
    AskOnClose = true;
    VersionNum = App::versionText();
    paintBackground({window(), lblTitle, lblVersion, lblLoading});
    setHourglass(true);
    lblVersion->setFont(verdana(true));
    lblVersion->setText(VersionNum);
    setTimerInterval(Timer1, 1000);
}

void frmStartUp::Timer1_Timer() {
    // The connection check waits with the event loop running: the timer restarted by a cancelled
    // quit question must not take the next step from inside it.
    Reentry tick(ticking_);
    if (!tick.entered()) return;
    switch (stepCounter_) {
        case 1:
            if (!CheckConnection()) {
                Timer1->stop();
                frmNotConnected::instance().show();
            } else {
                // Updates an earlier run could not report go now, without a word to the user:
                // the trace tells how each went.
                UpdateRecords::sendKept(config().recordsFolder, windowGateway(config()), {}, nullptr,
                                        QDeadlineTimer(config().timeouts.recordsBudgetMs));
            }
            break;
        case 2:
            // After a failed check the program goes on all the same; asked again, a connection
            // that answers now takes the no-Internet message away before the port window comes.
            if (frmNotConnected::instance().isLoaded()) CheckConnection();
            frmChoosePort::instance().show();
            AskOnClose = false;
            unload();
            break;
        default: break;
    }
    ++stepCounter_;
}

bool frmStartUp::CheckConnection() {
    return probeConnection(config().settings.probeUrl, config().timeouts.probeMs, windowThreadHttp());
}

void frmStartUp::Form_QueryUnload(bool& cancel) {
    if (!AskOnClose) return;
    Timer1->stop();
    frmQuit::askToQuit(this);
    cancel = true;
    if (isLoaded()) Timer1->start();
}

namespace {
const QString kNotConnectedEnd = QStringLiteral("no Internet connection; the user left that window");
}

frmNotConnected::frmNotConnected() : Form(QStringLiteral("No Internet Connection")) {}

frmNotConnected::~frmNotConnected() {
    if (open_ == this) open_ = nullptr;
}

void frmNotConnected::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    lblNotConnected =
        new QLabel(QStringLiteral("Please connect your computer to the Internet first to proceed with scale update."),
                   w);
    lblNotConnected->setWordWrap(true);
    cmdOkay = new QPushButton(QStringLiteral("&Okay"), w);
    lay->addWidget(lblNotConnected);
    lay->addWidget(cmdOkay, 0, Qt::AlignCenter);
    QObject::connect(cmdOkay.get(), &QPushButton::clicked, w, [this] { cmdOkay_Click(); });
}

void frmNotConnected::Form_Load() {
    paintBackground({window(), lblNotConnected, cmdOkay});
    setFirstFocus(cmdOkay);
    // Until a connection answers, whatever the start-up window still brings up, this stays in sight.
    setAboveEveryWindow();
    answered_ = false;
    open_ = this;
}

frmNotConnected* frmNotConnected::open_ = nullptr;

void frmNotConnected::connectionAnswered() {
    if (!open_) return;
    open_->answered_ = true;
    open_->unload();
}

void frmNotConnected::Form_Unload() { open_ = nullptr; }

void frmNotConnected::cmdOkay_Click() { frmQuit::endOrAskFirst(this, kNotConnectedEnd, false); }

void frmNotConnected::Form_QueryUnload(bool& cancel) {
    if (answered_) return;
    // Ending is refused while a programming run goes on: the quit question is asked instead.
    cancel = true;
    frmQuit::endOrAskFirst(this, kNotConnectedEnd, false);
}
