#include "windows/frmQuit.h"

#include <QFile>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/config/Settings.h"
#include "windows/frmVersion.h"

frmQuit::frmQuit() : Form(QStringLiteral("Quit PC Program")) {}

void frmQuit::ask(Form* owner, Show mode) {
    frmQuit& q = instance();
    q.touch();
    q.chooseQuestion();
    // A question never holds up a programming run: its exchanges go on while the question is
    // open, and its Yes stops the run between two of them.
    if (mode == Show::Modal && Form::runningJob()) mode = Show::ModalNoWait;
    q.show(mode, owner);
}

void frmQuit::endOrAskFirst(Form* from, const QString& why, bool removeFiles) {
    if (Form::runningJob()) {
        askToQuit(from);
        return;
    }
    if (removeFiles) App::RemoveRunFilesAndEnd(from->config(), why);
    App::EndProgram(0, why);
}

void frmQuit::askToQuit(Form* owner) {
    frmVersion::instance().NewVersion = false;
    ask(owner);
}

void frmQuit::createControls(QWidget* w) {
    setCaption(QStringLiteral("Quit PC Program"));
    auto* lay = new QVBoxLayout(w);
    lblQuit = new QLabel(w);
    lblQuit->setWordWrap(true);
    cmdYes = new QPushButton(QStringLiteral("&Yes"), w);
    cmdCancel = new QPushButton(QStringLiteral("&Cancel"), w);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cmdYes);
    row->addWidget(cmdCancel);
    row->addStretch(1);
    lay->addWidget(lblQuit);
    lay->addLayout(row);
    QObject::connect(cmdYes.get(), &QPushButton::clicked, w, [this] { cmdYes_Click(); });
    QObject::connect(cmdCancel.get(), &QPushButton::clicked, w, [this] { cmdCancel_Click(); });
}

void frmQuit::Form_Load() {
    paintBackground({window(), lblQuit, cmdYes, cmdCancel});
    // The answer that changes nothing is the one Enter gives.
    setFirstFocus(cmdCancel);
    setDefaultButton(cmdCancel);
    chooseQuestion();
}

void frmQuit::chooseQuestion() {
    // The flag outlives the offer when Download closes it; only an offer still open is asked about.
    const frmVersion& version = frmVersion::instance();
    aboutDownload_ = version.NewVersion && version.isLoaded();
    if (aboutDownload_) {
        setCaption(QStringLiteral("Exit Download"));
        lblQuit->setText(
            QStringLiteral("Are you sure you do not want to download the latest version of Tarvex PC Program?"));
    } else {
        setCaption(QStringLiteral("Quit PC Program"));
        lblQuit->setText(QStringLiteral("Are you sure you want to quit updating your scale?"));
    }
}

void frmQuit::cmdCancel_Click() { unload(); }

void frmQuit::cmdYes_Click() {
    frmVersion& version = frmVersion::instance();
    if (aboutDownload_) {
        version.NewVersion = false;
        version.AskExit = false;
        CloseWindow = true;
        version.unload();
        unload();
        return;
    }
    // Every end by the user's choice exits with 0: the trace tells a quit from a finished update.
    const QString busy = Form::busyNow();
    QString why = QStringLiteral("quit by the user");
    if (!busy.isEmpty()) why += QLatin1Char(' ') + busy;
    else if (owner()) why += QStringLiteral(" on ") + owner()->className();
    if (Form* job = Form::runningJob()) {
        // As a signal does: the run sends nothing more after the exchange it is in, then the
        // program ends.
        unload();
        job->endAfterJob(why);
        return;
    }
    App::RemoveRunFilesAndEnd(config(), why);
}
