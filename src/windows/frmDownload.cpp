/*
 * Runs one download at a time and shows its progress, turning the engine's reports into labels, a
 * bar and message boxes. DownloadFile loads the window, runs a local DownloadEngine to its end and
 * unloads the window again, while the engine calls back through the DownloadFront methods. The
 * cancel button and closing the window both ask first, then set CancelSearch and wake the engine.
 * The window may therefore be gone while reports still arrive, so those that touch controls check
 * isLoaded.
 */
#include "windows/frmDownload.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMovie>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "core/base/NestedWait.h"
#include "core/base/SleepGuard.h"
#include "core/base/Text.h"
#include "core/config/Settings.h"
#include "core/download/DownloadMessages.h"
#include "core/download/modGlobals.h"
#include "core/wiring/SystemConfig.h"
#include "windows/MsgBox.h"
#include "windows/frmCheckScale.h"
#include "windows/frmWelcome.h"

namespace {
const char* kAnimationFile = "downloading.gif";
// Both path labels get this fixed width, so FitCaption shortens against a width that does not
// depend on the text or the layout.
const int kPathWidth = 330;

// Progress reports come here repeatedly, often with the same text; an equal text leaves the label
// alone.
void setText(QLabel* l, const QString& t) {
    if (l->text() != t) l->setText(t);
}

const QString kCancelQuestion = QStringLiteral("Are you sure you want to cancel this operation?");

MsgIcon iconFor(MessageTone tone) {
    switch (tone) {
        case MessageTone::Information: return vbInformation;
        case MessageTone::Warning: return vbExclamation;
        // Leaves the switch for the return below, which also serves any value outside the
        // enumeration. Having no default lets compilers warn when a new tone is not handled.
        case MessageTone::Error: break;
    }
    return vbCritical;
}

MsgResult showMessage(const DownloadMessage& m, MsgButtons buttons) {
    return MsgBox(m.text, buttons, iconFor(m.tone), m.caption);
}
}  // namespace

// Supplies the text measurement for the FitCaption overload that takes a width and does the
// shortening.
QString FitCaption(QLabel* label, const QString& text) {
    const QFontMetrics fm(label->window() ? label->window()->font() : label->font());
    return FitCaption(label->width(), text, [&](const QString& s) { return fm.horizontalAdvance(s); });
}

frmDownload::frmDownload() : Form(QStringLiteral("Downloading.....")) {}

void frmDownload::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    auto* top = new QHBoxLayout;
    Animation1 = new QLabel(w);
    Animation1->setFixedSize(48, 48);
    Animation1->hide();  // takes its place only while there is an animation to play
    StatusLabel = new QLabel(w);
    StatusLabel->setFont(verdana(true));
    top->addWidget(Animation1);
    top->addWidget(StatusLabel, 1);
    lay->addLayout(top);
    SourceLabel = new QLabel(w);
    SourceLabel->setFixedWidth(kPathWidth);
    lay->addWidget(SourceLabel);
    ProgressBar = new StepProgressBar(QStringLiteral("Download progress"), w);
    ProgressBar->setTextVisible(false);
    lay->addWidget(ProgressBar);

    auto* grid = new QGridLayout;
    EstimatedTimeLeft = new QLabel(QStringLiteral("Estimated time left:"), w);
    TimeLabel = new QLabel(w);
    DownloadTo = new QLabel(QStringLiteral("Download to:"), w);
    ToLabel = new QLabel(w);
    ToLabel->setFixedWidth(kPathWidth);
    TransferRate = new QLabel(QStringLiteral("Transfer rate:"), w);
    RateLabel = new QLabel(w);
    grid->addWidget(EstimatedTimeLeft, 0, 0);
    grid->addWidget(TimeLabel, 0, 1);
    grid->addWidget(DownloadTo, 1, 0);
    grid->addWidget(ToLabel, 1, 1);
    grid->addWidget(TransferRate, 2, 0);
    grid->addWidget(RateLabel, 2, 1);
    lay->addLayout(grid);

    Access::statusTexts({StatusLabel, SourceLabel, ToLabel, TimeLabel, RateLabel});
    Access::decorative(Animation1);
    chkClose = new QCheckBox(QStringLiteral("Close this box when download is completed."), w);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), w);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(chkClose, 1);
    bottom->addWidget(CancelButton);
    lay->addLayout(bottom);
    QObject::connect(CancelButton.get(), &QPushButton::clicked, w, [this] { CancelButton_Click(); });
}

void frmDownload::Form_Load() {
    paintBackground({window(), CancelButton, StatusLabel, Animation1, RateLabel, SourceLabel, TimeLabel, ToLabel,
                     TransferRate, DownloadTo, EstimatedTimeLeft, chkClose});
    QWidget* w = window();
    // Puts the window up and left of the origin by its own size; one of 400 by 200 goes to -400,
    // -200. DownloadFile centres it later.
    w->move(-w->width(), -w->height());
    // Progress reports overwrite the caption, so a new load starts from this one again.
    setCaption(QStringLiteral("Downloading....."));
    setCancelButton(CancelButton);  // Escape acts as Cancel
    setFirstFocus(CancelButton);    // the one thing to do while it runs
    // From here on closing the window asks first, until DownloadFile or a confirmed cancel clears
    // the flag.
    AskAgain = true;
}

bool frmDownload::DownloadFile(const QString& strURL, const QString& strDestination, const QString& UserName,
                               const QString& Password) {
    // Clears a cancel left over from an earlier run before the engine is built.
    CancelSearch = false;
    // Loads the window, since the labels below and animationOpen need it.
    touch();
    destination_ = strDestination;
    destName_ = SplitPath(QDir::fromNativeSeparators(strDestination), true, true);
    SourceLabel->clear();
    TimeLabel->clear();
    ToLabel->clear();
    RateLabel->clear();
    animationOpen();
    animationPlay();
    // Above the link window, which waits for it disabled.
    if (!frmWelcome::instance().HideForm) show(Show::Modeless, &frmCheckScale::instance());
    centreOnScreen();

    DownloadEngine engine(*this, CancelSearch, downloadOptions(config()));
    bool ok;
    {
        // Makes the local engine reachable through engine_ while it runs, so the cancel handlers
        // can wake it. They test the pointer because it is null when no download is going.
        ActiveJob<DownloadEngine> active(engine_, engine);
        const SleepGuard awake(QStringLiteral("downloading the scale update"));
        ok = engine.run(strURL, strDestination, UserName, Password);
    }

    animationClose();
    // Cleared before unload, or Form_QueryUnload would ask whether to cancel a download that is
    // already over.
    AskAgain = false;
    unload();
    return ok;
}

void frmDownload::CancelButton_Click() {
    animationStop();
    if (MsgBox(kCancelQuestion, vbYesNo, vbQuestion) == vbYes) {
        // The download goes on behind the question and may have ended and unloaded the window
        // before the answer came.
        if (isLoaded()) StatusLabel->setText(QStringLiteral("Cancelling..."));
        animationClose();
        CancelSearch = true;
        // The customer has just answered, so the unload below must not ask the same question
        // again.
        AskAgain = false;
        unload();
        // Comes last, so the flag is already set when the engine wakes from a wait.
        if (engine_) engine_->wake();
    } else {
        animationPlay();
    }
}

// Handles closing by the title bar. With AskAgain false the close goes through unasked; otherwise
// Yes cancels the download as the button does, and No keeps the window and lets the animation go
// on.
void frmDownload::Form_QueryUnload(bool& cancel) {
    if (!AskAgain) return;
    animationStop();
    if (MsgBox(kCancelQuestion, vbYesNo, vbQuestion) == vbYes) {
        StatusLabel->setText(QStringLiteral("Cancelling..."));
        setHourglass(false);
        animationClose();
        CancelSearch = true;
        AskAgain = false;
        // cmdContinue_Click disabled the link window and enables it again only after DownloadFile
        // returns. Doing it here makes it usable as soon as this window closes. windowIfLoaded
        // gives null when there is no such window.
        if (QWidget* link = frmCheckScale::instance().windowIfLoaded()) link->setEnabled(true);
        if (engine_) engine_->wake();
    } else {
        cancel = true;
        animationPlay();
    }
}

// Once the user has cancelled, the window is gone; the engine's last reports go nowhere.
void frmDownload::setStatus(const QString& text) {
    if (isLoaded()) setText(StatusLabel, text);
}

void frmDownload::requesting() { setStatus(QStringLiteral("Getting file information...")); }

void frmDownload::resuming() { setStatus(QStringLiteral("Resuming download...")); }

void frmDownload::waiting(bool waiting) { setHourglass(waiting); }

void frmDownload::receiving(const QString& remoteName, const QString& host) {
    setStatus(QStringLiteral("Saving:"));
    if (!isLoaded()) return;
    // The text passes through withoutUserInfo before it is fitted, so the shortening works on what
    // is really displayed.
    setText(SourceLabel, FitCaption(SourceLabel, withoutUserInfo(remoteName + QStringLiteral(" from ") + host)));
    setText(ToLabel, FitCaption(ToLabel, destination_));
}

void frmDownload::sizeKnown(qint64 announced) {
    if (!isLoaded()) return;
    if (announced < 0) {
        barScale_ = 1;
        ProgressBar->setRange(0, 0);  // length unknown: a moving bar
        return;
    }
    // The bar counts in int, so a huge size is divided down. For 5,000,000,000 bytes, dividing by
    // INT_MAX gives 2, the scale becomes 3 and the range ends at 1,666,666,666. Anything below
    // INT_MAX keeps a scale of 1, one step per byte.
    barScale_ = announced / INT_MAX + 1;
    ProgressBar->setRange(0, static_cast<int>(announced / barScale_));
    ProgressBar->setValue(0);
}

// Uses the scale that sizeKnown set, so the bar is full exactly when the received count reaches
// the announced one. With an unknown size the bar is left moving, and just the texts and the
// caption change.
void frmDownload::progress(const DownloadProgress& p) {
    if (!isLoaded()) return;
    setText(TimeLabel, downloadTimeText(p));
    setText(RateLabel, downloadRateText(p));
    if (p.announced >= 0) {
        // More bytes than announced: the bar stays full, the count decides completion.
        const int v = static_cast<int>(std::min(p.received, p.announced) / barScale_);
        if (ProgressBar->value() != v) ProgressBar->setValue(v);
    }
    const QString c = downloadCaptionText(p, destName_);
    if (caption() != c) setCaption(c);
}

void frmDownload::completed() { setStatus(QStringLiteral("Download completed!")); }

void frmDownload::failed(const DownloadFailed& why) { showMessage(downloadMessage(why), vbOKOnly); }

// The engine takes its next step from this answer. Anything but Retry, including closing the box,
// counts as Cancel.
DropAnswer frmDownload::askResumeAfterDrop(float timeLeft) {
    return showMessage(resumeAfterDropMessage(timeLeft), vbRetryCancel) == vbRetry ? DropAnswer::Resume
                                                                                   : DropAnswer::Cancel;
}

// Here too, only an explicit Yes starts the download again from the beginning.
NoResumeAnswer frmDownload::askContinueWithoutResume() {
    return showMessage(continueWithoutResumeMessage(), vbYesNo) == vbYes ? NoResumeAnswer::StartAgain
                                                                         : NoResumeAnswer::Cancel;
}

void frmDownload::animationOpen() {
    // Removes a movie left from an earlier run, so there is never more than one.
    animationClose();
    const QString path = config().programFile(QString::fromLatin1(kAnimationFile));
    if (!isLoaded() || !QFileInfo::exists(path)) return;
    // The label owns the movie and deletes it when the window goes. movie_ is a QPointer and turns
    // null by itself then, which is why the other animation methods need only test it.
    movie_ = new QMovie(path, QByteArray(), Animation1.get());
    if (!movie_->isValid()) {
        delete movie_;
        return;
    }
    Animation1->setMovie(movie_);
    Animation1->show();
}

void frmDownload::animationPlay() {
    // Also resumes a paused movie from the frame where animationStop held it.
    if (movie_) movie_->start();
}

void frmDownload::animationStop() {
    // Pauses instead of stopping, so the picture stays in place while a question is open.
    if (movie_) movie_->setPaused(true);
}

void frmDownload::animationClose() {
    if (!movie_) return;
    movie_->stop();
    if (isLoaded()) {
        // Detaches the movie from the label before it is deleted below.
        Animation1->clear();
        Animation1->hide();
    }
    // The QPointer becomes null with this, so a second call returns at once. That matters after a
    // cancel, when DownloadFile calls this method again.
    delete movie_;
}
