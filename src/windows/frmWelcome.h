#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdint>

#include "windows/Form.h"

class frmWelcome : public Form {
    Q_OBJECT
public:
    static frmWelcome& instance() { return formInstance<frmWelcome>(); }
    frmWelcome();

    QString TarvexSN;          // serial number read by Update Scale; empty when none
    bool ErrorScale = false;   // the last Update Scale could not reach the scale
    bool HideForm = false;     // an update is available; the download window stays hidden while set
    bool UpdateShown = false;  // the new-version check has run in this run
    bool AskExit = false;

    Ctl<QLabel> lblWelcome{this};
    Ctl<QLabel> lblVersion{this};
    Ctl<QPushButton> cmdUpdate{this};
    Ctl<QPushButton> cmdHelp{this};
    Ctl<QPushButton> cmdDownload{this};
    Ctl<QPushButton> cmdExit{this};
    Ctl<QLabel> ImgBanner{this};
    Ctl<QLabel> Image1{this};
    Ctl<QTimer> Timer1{this};
    Ctl<QTimer> Timer2{this};

    void Timer1_Timer();
    void Timer2_Timer();
    void cmdUpdate_Click();
    void cmdHelp_Click();
    void cmdDownload_Click();
    void cmdExit_Click();

    // The server checks: what the server says, and what the window does with it.
    QString CheckSoftwareUpdate();
    QString CheckProgramVersion();
    void CheckUpdate();
    void CheckNewVersion();
    void DownloadLatestManual();
    // Fetches `address` into `folder` under the address's last part; false (nothing told
    // to the user) when it could not be fetched or written.
    bool RetrieveFile(const QString& address, const QString& folder);

    int16_t versionTicks() const { return versionTicks_; }
    int16_t blinkCount() const { return blinkCount_; }

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;

private:
    void InitForm();
    void ShowBanner();
    int16_t versionTicks_ = 0;  // kept across closings of the window
    int16_t blinkCount_ = 0;
    bool readingSerial_ = false;  // Update Scale is waiting for the scale's serial number
};
