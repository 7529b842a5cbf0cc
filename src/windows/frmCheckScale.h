#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "windows/Form.h"

// Takes the update file's link and downloads the file into the program's folder.
class frmCheckScale : public Form {
    Q_OBJECT
public:
    static frmCheckScale& instance() { return formInstance<frmCheckScale>(); }
    frmCheckScale();

    QString Link;          // the link last submitted, trimmed
    bool AskExit = false;  // closing the window asks to quit

    Ctl<QLabel> lblCheck{this};
    Ctl<QLabel> lblLink{this};
    Ctl<QLineEdit> txtLink{this};
    Ctl<QPushButton> cmdContinue{this};
    Ctl<QPushButton> cmdExit{this};
    Ctl<QLabel> lblVersion{this};
    Ctl<QLabel> lblSerial{this};
    Ctl<QLabel> Image1{this};

    void cmdContinue_Click();
    void cmdExit_Click();
    void txtLink_KeyPress(int keyAscii);

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The downloaded file against what its maker published; a refused file is deleted and
    // the customer told why.
    bool CheckPublished(const QString& file);
};
