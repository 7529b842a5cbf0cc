#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include "windows/Form.h"

class PortScan;

// The port window: lists the serial ports and, on Continue, finds the one the scale answers on.
class frmChoosePort : public Form {
    Q_OBJECT
public:
    static frmChoosePort& instance() { return formInstance<frmChoosePort>(); }
    frmChoosePort();

    bool ErrorPort = false;  // the last scan failed; read by the error window's Retry
    bool AskExit = false;

    Ctl<QLabel> lblChoose{this};
    Ctl<QPushButton> cmdContinue{this};

    void EnumPorts();
    bool DetectPort();
    void cmdContinue_Click();

    const QStringList& ports() const { return ports_; }

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;
    void Form_Unload() override;

private:
    QStringList ports_;
    QString scanHint_;          // advice about ports the last scan could not open
    bool scanStopped_ = false;  // the window went while the last scan ran
    PortScan* scan_ = nullptr;  // the scan in progress
};
