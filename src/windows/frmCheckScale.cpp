/*
 * Takes the update link from the customer, downloads the file into the program folder and hands
 * over to the success window once the file has passed its check. The Continue button and the Enter
 * key both lead to cmdContinue_Click, which disables the window, waits for
 * frmDownload::DownloadFile to return and then calls CheckPublished. The window can go away during
 * that wait, so the code after it asks isLoaded before touching controls. AskExit decides whether
 * closing brings up the quit question, so it has to be false before the window unloads itself.
 */
#include "windows/frmCheckScale.h"

#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "core/base/Files.h"
#include "core/base/Text.h"
#include "core/config/Settings.h"
#include "core/download/PublishedCheck.h"
#include "core/wiring/SystemConfig.h"
#include "windows/Logo.h"
#include "windows/MsgBox.h"
#include "windows/frmDownload.h"
#include "windows/frmQuit.h"
#include "windows/frmSuccess.h"
#include "windows/frmWelcome.h"

frmCheckScale::frmCheckScale() : Form(QStringLiteral("Update Scale")) {}

void frmCheckScale::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    Image1 = new QLabel(w);
    Image1->setAlignment(Qt::AlignCenter);
    showLogo(Image1.get());
    lblCheck = new QLabel(collapseBlanks(QStringLiteral(
                              "Before your scale will be updated, the PC Program needs to download a file.  "
                              "Please copy the link that was given to you for your scale update. "
                              "Then, paste it in the text box below and click Continue button. The file will be "
                              "automatically saved to TarvexScale folder.")),
                          w);
    lblCheck->setWordWrap(true);
    lblLink = new QLabel(QStringLiteral("Link:"), w);
    txtLink = new QLineEdit(w);
    nameByLabel(lblLink, txtLink);
    txtLink->installEventFilter(this);
    cmdContinue = new QPushButton(QStringLiteral("&Continue"), w);
    cmdContinue->setToolTip(QStringLiteral("Continue updating your scale."));
    cmdExit = new QPushButton(QStringLiteral("E&xit"), w);
    cmdExit->setToolTip(QStringLiteral("Quit PC Program. Scale will not be updated."));
    lblVersion = new QLabel(w);
    lblSerial = new QLabel(w);

    lay->addWidget(Image1);
    lay->addWidget(lblCheck);
    auto* linkRow = new QHBoxLayout;
    linkRow->addWidget(lblLink);
    linkRow->addWidget(txtLink, 1);
    lay->addLayout(linkRow);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdContinue);
    buttons->addWidget(cmdExit);
    lay->addLayout(buttons);
    lay->addWidget(lblVersion);
    lay->addWidget(lblSerial);
    // With w as the context object, Qt drops both connections when the window widget is destroyed,
    // so a later load starts with fresh ones.
    QObject::connect(cmdContinue.get(), &QPushButton::clicked, w, [this] { cmdContinue_Click(); });
    QObject::connect(cmdExit.get(), &QPushButton::clicked, w, [this] { cmdExit_Click(); });
}

void frmCheckScale::Form_Load() {
    paintBackground({window(), lblCheck, cmdContinue, cmdExit, lblVersion, lblSerial, lblLink});
    lblVersion->setText(frmWelcome::instance().lblVersion->text());
    lblSerial->setText(QStringLiteral("Tarvex Scale Serial Number:  ") + frmWelcome::instance().TarvexSN);
    AskExit = true;
}

// Receives the events of txtLink, where createControls installed it. Return on the main keys and
// Enter on the number pad are different Qt keys, so both are tested. Returning true swallows the
// key press; everything else goes on to the base class.
bool frmCheckScale::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && isLoaded() && watched == txtLink.get()) {
        const auto* k = static_cast<QKeyEvent*>(event);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            txtLink_KeyPress(13);
            return true;
        }
    }
    return Form::eventFilter(watched, event);
}

// Goes through the button instead of calling cmdContinue_Click directly, so Enter does nothing
// while the button is disabled.
void frmCheckScale::txtLink_KeyPress(int keyAscii) {
    // Enter submits the link, as Enter in a text box does on every desktop.
    if (keyAscii == 13) cmdContinue->click();
}

void frmCheckScale::cmdContinue_Click() {
    // DownloadFile shows its window only while HideForm is false, so this has to come before the
    // call.
    frmWelcome::instance().HideForm = false;
    // Kept in the member because CheckPublished reads it again after the download.
    Link = trimSpaces(txtLink->text());
    if (Link.isEmpty()) {
        MsgBox(QStringLiteral("Please provide the link on the text box."), vbOKOnly, vbNoIcon,
               QStringLiteral("Missing Link"));
        return;
    }
    // DownloadFile returns only when the transfer is over, yet events are still handled meanwhile.
    // The disabled window keeps Continue from being pressed a second time.
    window()->setEnabled(false);
    frmDownload& download = frmDownload::instance();
    // The same name that frmDisplay::mnuLoad_Click loads, whatever the file in the link is called.
    const QString file = config().programFile(QString::fromLatin1(App::kUpdateFileName));
    const bool ok = download.DownloadFile(Link, file, QString(), QString());
    // DownloadFile clears this flag at its start, so the value read here belongs to the run that
    // just ended.
    const bool cancelled = download.CancelSearch;
    if (!cancelled && ok && CheckPublished(file)) {
        frmSuccess::instance().show();
        if (isLoaded()) window()->setEnabled(true);
        // Without this, Form_QueryUnload would cancel the unload below and ask about quitting.
        AskExit = false;
        unload();
        return;
    }
    if (!isLoaded()) return;  // never brought back by a late touch
    // The customer stays here after a cancel, a failed download or a refused file. The link is
    // still in the box, ready to be corrected or submitted again.
    window()->setEnabled(true);
    window()->activateWindow();
    txtLink->setFocus();
}

bool frmCheckScale::CheckPublished(const QString& file) {
    const PublishedCheckOptions options = publishedCheckOptions(config());
    if (isLoaded()) setHourglass(true);
    const PublishedCheck check = checkDownloaded(Link, file, options);
    if (isLoaded()) setHourglass(false);
    // Refused is the one result that stops the update; every other result counts as passed.
    if (check.result != PublishedCheck::Result::Refused) return true;
    MsgBox(refusedText(check), vbOKOnly, vbCritical, QString::fromLatin1(kRefusedCaption));
    return false;
}

void frmCheckScale::cmdExit_Click() {
    AskExit = true;
    frmQuit::askToQuit(this);
}

void frmCheckScale::Form_QueryUnload(bool& cancel) {
    if (!AskExit) return;
    // The new-version offer may still be open: the question must be about quitting the update.
    cancel = true;
    frmQuit::askToQuit(this);
}
