#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "core/download/DownloadEngine.h"
#include "windows/Access.h"
#include "windows/Form.h"

class QMovie;

// Shortens `text` so that, drawn in the font of the label's window, it fits the label's width.
QString FitCaption(QLabel* label, const QString& text);

// The download window: shows the transfer that the download engine runs and answers its
// questions with message boxes.
class frmDownload : public Form, private DownloadFront {
    Q_OBJECT
public:
    static frmDownload& instance() { return formInstance<frmDownload>(); }
    frmDownload();

    // Downloads `strURL` into `strDestination`; true when the whole file arrived. The window
    // closes itself before this returns, in every case.
    bool DownloadFile(const QString& strURL, const QString& strDestination, const QString& UserName,
                      const QString& Password);

    bool CancelSearch = false;  // the user cancelled or the download failed
    bool AskAgain = false;      // closing the window asks first

    Ctl<QLabel> StatusLabel{this};
    Ctl<QLabel> SourceLabel{this};
    Ctl<QLabel> DownloadTo{this};
    Ctl<QLabel> ToLabel{this};
    Ctl<QLabel> EstimatedTimeLeft{this};
    Ctl<QLabel> TimeLabel{this};
    Ctl<QLabel> TransferRate{this};
    Ctl<QLabel> RateLabel{this};
    Ctl<StepProgressBar> ProgressBar{this};
    Ctl<QLabel> Animation1{this};
    Ctl<QPushButton> CancelButton{this};
    Ctl<QCheckBox> chkClose{this};

    void CancelButton_Click();

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;

private:
    // DownloadFront
    void requesting() override;
    void resuming() override;
    void waiting(bool waiting) override;
    void receiving(const QString& remoteName, const QString& host) override;
    void sizeKnown(qint64 announced) override;
    void progress(const DownloadProgress& p) override;
    void completed() override;
    void failed(const DownloadFailed& why) override;
    DropAnswer askResumeAfterDrop(float timeLeft) override;
    NoResumeAnswer askContinueWithoutResume() override;

    void setStatus(const QString& text);

    // The animation is decoration: without its file nothing shows and nothing fails.
    void animationOpen();
    void animationPlay();
    void animationStop();
    void animationClose();

    DownloadEngine* engine_ = nullptr;
    QString destination_;
    QString destName_;
    qint64 barScale_ = 1;  // the bar counts in units of this many bytes when the file is huge
    QPointer<QMovie> movie_;
};
