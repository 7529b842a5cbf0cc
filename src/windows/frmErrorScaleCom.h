#pragma once

#include <QLabel>
#include <QPushButton>

#include "windows/Form.h"

// Layout, texts, Exit and close handling shared by the two communication error windows.
class ScaleComErrorForm : public Form {
    Q_OBJECT
public:
    ScaleComErrorForm();

    Ctl<QLabel> lblFailed{this};
    Ctl<QPushButton> cmdRetry{this};
    Ctl<QPushButton> cmdExit{this};

    virtual void cmdRetry_Click() = 0;
    void cmdExit_Click();

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;

    bool AskOnClose = false;
};

// A failure while the scale is found or identified. Retry goes back to the port window or
// to the welcome window, whichever failed.
class frmErrorScaleCom2 : public ScaleComErrorForm {
    Q_OBJECT
public:
    static frmErrorScaleCom2& instance() { return formInstance<frmErrorScaleCom2>(); }
    void cmdRetry_Click() override;

protected:
    void Form_Load() override;
    void Form_Unload() override;
};

// A failure during programming. Retry shows the update window again, which starts over.
class frmErrorScaleCom : public ScaleComErrorForm {
    Q_OBJECT
public:
    static frmErrorScaleCom& instance() { return formInstance<frmErrorScaleCom>(); }
    void cmdRetry_Click() override;
};
