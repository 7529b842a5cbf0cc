#pragma once

#include <QLabel>
#include <QPushButton>

#include "windows/Form.h"

// The new-version offer: shown when the server names a program version other than ours.
class frmVersion : public Form {
    Q_OBJECT
public:
    static frmVersion& instance() { return formInstance<frmVersion>(); }
    frmVersion();

    bool NewVersion = false;  // true while the user is leaving the new-version offer
    bool AskExit = false;

    Ctl<QLabel> lblPCProg{this};
    Ctl<QLabel> lblStatus{this};
    Ctl<QLabel> lblProgVer{this};
    Ctl<QLabel> lblProg{this};
    Ctl<QLabel> lblLatestVer{this};
    Ctl<QLabel> lblLatest{this};
    Ctl<QPushButton> cmdDownloadPCProg{this};
    Ctl<QPushButton> cmdExit{this};
    Ctl<QLabel> Image1{this};

    void cmdDownloadPCProg_Click();
    void cmdExit_Click();
    void DownloadPCProgram();

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;
};
