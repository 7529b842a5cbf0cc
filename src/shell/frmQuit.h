#pragma once

#include <QLabel>
#include <QPushButton>

#include "app/Form.h"

class frmQuit : public Form {
    Q_OBJECT
public:
    static frmQuit& instance() { return formInstance<frmQuit>(); }
    frmQuit();

    // Shows the confirmation modally, owned by `owner`; returns when it closes.
    // Yes on the quit question does not return: it ends the program.
    static void ask(Form* owner);
    // The quit question itself, whatever the new-version offer was doing: clears
    // frmVersion's NewVersion first, then asks as ask() does.
    static void askToQuit(Form* owner);

    bool CloseWindow = false;  // never cleared once set

    Ctl<QLabel> lblQuit{this};
    Ctl<QPushButton> cmdYes{this};
    Ctl<QPushButton> cmdCancel{this};

    void cmdYes_Click();
    void cmdCancel_Click();

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
};
