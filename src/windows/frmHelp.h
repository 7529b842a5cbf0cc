#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include "windows/Form.h"

// How an update goes, in four steps, and where to find more.
class frmHelp : public Form {
    Q_OBJECT
public:
    static frmHelp& instance() { return formInstance<frmHelp>(); }
    frmHelp();

    Ctl<QLabel> lblHelp1{this};
    Ctl<QLabel> lblHelp2{this};
    Ctl<QLabel> lblHelp3{this};
    Ctl<QLabel> lblHelp4{this};
    Ctl<QLabel> lblhelp5{this};
    Ctl<QLabel> lblUpdate{this};
    Ctl<QLabel> lblUpdate2{this};
    Ctl<QLabel> lblFormore{this};
    Ctl<QLabel> lblWebsite{this};
    Ctl<QPushButton> cmdClose{this};

    void cmdClose_Click();
    void lblWebsite_Click();
    // Whether the steps are taller than the room the screen leaves them.
    bool scrolls() const;

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;
    void fitInto(const QSize& room) override;

private:
    QPointer<QScrollArea> scroll_;
};
