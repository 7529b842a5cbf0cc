#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdint>

#include "windows/Form.h"

// Completion window: records the update on the maker's server, then, on the eleventh tick
// of its timer, tells the customer the scale is updated and offers Exit.
class frmSuccessUpdate : public Form {
    Q_OBJECT
public:
    static frmSuccessUpdate& instance() { return formInstance<frmSuccessUpdate>(); }
    frmSuccessUpdate();

    Ctl<QLabel> lblUpdate{this};
    Ctl<QLabel> lblSuccess{this};
    Ctl<QLabel> lblKept{this};  // shown with lblSuccess when the report could not be made
    Ctl<QPushButton> cmdExit{this};
    Ctl<QTimer> Timer1{this};

    int tickIntervalMs = 1000;  // tests shorten it

    void UpdateDatabase();
    void Timer1_Timer();
    void cmdExit_Click();

    int16_t tickCount() const { return ticks_; }

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_Activate() override;
    void Form_QueryUnload(bool& cancel) override;

private:
    [[noreturn]] void removeFilesAndEnd();

    int16_t ticks_ = 0;  // never reset
    bool recordKept_ = false;
};
