#pragma once

#include <QLabel>
#include <QPushButton>

#include "windows/Form.h"

class frmQuit : public Form {
    Q_OBJECT
public:
    static frmQuit& instance() { return formInstance<frmQuit>(); }
    frmQuit();

    // Shows the confirmation owned by `owner`, modally unless told otherwise, with the question
    // that frmVersion's NewVersion calls for now (an open one shows again, asking that).
    // Yes on the quit question does not return: it ends the program.
    static void ask(Form* owner, Show mode = Show::Modal);
    // Only the new-version offer asks through ask(); every other window that asks before it
    // closes uses this one.
    // The quit question itself, whatever the new-version offer was doing: clears
    // frmVersion's NewVersion first, then asks as ask() does.
    static void askToQuit(Form* owner);
    // For a window whose own button or close box ends the program: ends it, saying `why` (and
    // removing the run's files when told), unless a programming run goes on; then the quit
    // question is asked instead, owned by `from`.
    static void endOrAskFirst(Form* from, const QString& why, bool removeFiles);

    bool CloseWindow = false;  // never cleared once set

    Ctl<QLabel> lblQuit{this};
    Ctl<QPushButton> cmdYes{this};
    Ctl<QPushButton> cmdCancel{this};

    void cmdYes_Click();
    void cmdCancel_Click();

    // Whether the question on show is the download one (leave the offer) or the quit one.
    bool asksAboutDownload() const { return aboutDownload_; }

protected:
    void createControls(QWidget* w) override;
    void Form_Load() override;

private:
    void chooseQuestion();
    // What Yes does follows the question on show, whatever NewVersion has become since.
    bool aboutDownload_ = false;
};
