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
    // Shown with lblSuccess when the report could not be made: where its record is now.
    Ctl<QLabel> lblKept{this};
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
    void removeFilesAndEnd();
    // Says where the update's record is, once the success is shown.
    void showRecordState();

    int16_t ticks_ = 0;  // never reset
    bool reporting_ = false;  // the success waits for the report, whatever boxes it shows
    // The record's fate when the report was not made: kept for the next start, or not kept and why.
    enum class Record { Reported, Kept, NotKept } record_ = Record::Reported;
    QString notKeptWhy_;
};
