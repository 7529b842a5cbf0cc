#pragma once

#include <QLabel>
#include <QPushButton>

#include <functional>

#include "windows/Form.h"

// Opens the scale port when it is closed and shows the scale update window, which programs
// the scale when it becomes active.
void startScaleUpdate();

// Tells the customer the update file is in and leads on to programming the scale.
class frmSuccess : public Form {
    Q_OBJECT
public:
    static frmSuccess& instance() { return formInstance<frmSuccess>(); }
    frmSuccess();

    Ctl<QLabel> lblSuccess{this};
    Ctl<QPushButton> cmdUpdate{this};

    void cmdUpdate_Click();
    // Where Update hands over: startScaleUpdate unless a test records it instead.
    std::function<void()> startUpdate = &startScaleUpdate;

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;

private:
    bool AskOnClose = false;
};
