#pragma once

#include <QLabel>
#include <QTimer>

#include <cstdint>

#include "core/config/Settings.h"
#include "windows/Form.h"

class frmStartUp : public Form {
    Q_OBJECT
public:
    static frmStartUp& instance() { return formInstance<frmStartUp>(); }
    frmStartUp();

    QString VersionNum = App::versionText();  // stays readable after the window has closed

    Ctl<QLabel> lblTitle{this};
    Ctl<QLabel> lblVersion{this};
    Ctl<QLabel> lblLoading{this};
    Ctl<QLabel> imgLogo{this};
    Ctl<QTimer> Timer1{this};

    void Timer1_Timer();
    bool CheckConnection();
    int16_t step() const { return stepCounter_; }

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;

private:
    bool AskOnClose = false;
    bool ticking_ = false;  // a tick waits for the network; a tick meanwhile is no step
    int16_t stepCounter_ = 0;
};

class frmNotConnected : public Form {
    Q_OBJECT
public:
    static frmNotConnected& instance() { return formInstance<frmNotConnected>(); }
    frmNotConnected();
    ~frmNotConnected() override;

    Ctl<QLabel> lblNotConnected{this};
    Ctl<QPushButton> cmdOkay{this};

    void cmdOkay_Click();
    // A connection answered: the message is no longer true, and goes without ending anything.
    static void connectionAnswered();

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;
    void Form_Unload() override;

private:
    static frmNotConnected* open_;  // loaded now, so a connection's answer needs no window made
    bool answered_ = false;         // closing because a connection answered
};
