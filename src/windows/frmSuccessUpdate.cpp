#include "windows/frmSuccessUpdate.h"

#include <QDate>
#include <QFile>
#include <QVBoxLayout>

#include "core/base/CheckSerial.h"
#include "core/config/Settings.h"
#include "core/gateway/UpdateRecords.h"
#include "core/gateway/modQuery.h"
#include "windows/Access.h"
#include "windows/BlockedWindows.h"
#include "windows/MsgBox.h"
#include "windows/frmWelcome.h"

namespace {
const char* const kKeptText =
    "The record of this update is kept on this computer and will be sent to Tarvex when the connection is back.";
}

frmSuccessUpdate::frmSuccessUpdate() : Form(QStringLiteral("Updating Scale Information")) {}

void frmSuccessUpdate::createControls(QWidget* w) {
    auto* lay = new QVBoxLayout(w);
    lblUpdate = new QLabel(QStringLiteral("Updating scale information, please wait...."), w);
    lblUpdate->setWordWrap(true);
    lblSuccess = new QLabel(QStringLiteral("Your Tarvex scale has been updated successfully. You may now start using "
                                           "it with its latest postage rates. Please do not hesitate to contact us if "
                                           "you have problems with the updated software."),
                            w);
    lblSuccess->setWordWrap(true);
    lblSuccess->hide();
    lblKept = new QLabel(QString::fromLatin1(kKeptText), w);
    lblKept->setWordWrap(true);
    lblKept->hide();
    Access::statusTexts({lblUpdate, lblSuccess, lblKept});
    cmdExit = new QPushButton(QStringLiteral("E&xit"), w);
    cmdExit->hide();
    lay->addWidget(lblUpdate);
    lay->addWidget(lblSuccess);
    lay->addWidget(lblKept);
    lay->addWidget(cmdExit, 0, Qt::AlignCenter);
    QObject::connect(cmdExit.get(), &QPushButton::clicked, w, [this] { cmdExit_Click(); });
    Timer1 = addTimer(w, [this] { Timer1_Timer(); });
}

void frmSuccessUpdate::Form_Load() {
    setCaption(QStringLiteral("Updating Scale Information"));
    paintBackground({window(), cmdExit, lblSuccess, lblUpdate, lblKept});
}

void frmSuccessUpdate::Form_Activate() {
    // Runs again only when another window of the program was active in between;
    // coming back from a message box is no new activation.
    UpdateDatabase();
}

void frmSuccessUpdate::UpdateDatabase() {
    setHourglass(true);
    setTimerInterval(Timer1, tickIntervalMs);
    const QString serial = frmWelcome::instance().TarvexSN;
    const QDate today = QDate::currentDate();
    // A serial number that is not eight digits never reaches statement text: nothing is sent.
    if (!CheckSerial(serial)) return;
    const auto tell = [](const QString& text) {
        MsgBox(text, vbOKOnly, vbNoIcon, QString::fromLatin1(App::kProgramTitle));
    };
    // Kept before it is sent, and until the gateway says it has it: a report that cannot be
    // made now goes with the next start of the program.
    UpdateRecord record = UpdateRecords::today(serial, config().programFile(QString::fromLatin1(App::kUpdateFileName)));
    record.date = today;
    const bool kept = UpdateRecords::keep(config().recordsFolder, record);
    // Blocks this thread until the gateway answers: no tick runs before the report is back.
    const modQuery::GatewayResult<bool> executed =
        modQuery::ExecuteQuery(modQuery::ReportStatement(serial, today), windowGateway(config()), tell);
    if (!executed.answered) tell(executed.error.message());
    const bool recorded = executed.answered && executed.value;
    if (recorded) UpdateRecords::forget(config().recordsFolder, record);
    recordKept_ = kept && !recorded;
}

void frmSuccessUpdate::Timer1_Timer() {
    if (ticks_ >= 10) {
        setCaption(QStringLiteral("Successful Scale Update"));
        setHourglass(false);
        Timer1->stop();
        lblUpdate->hide();
        lblSuccess->show();
        if (recordKept_) lblKept->show();
        cmdExit->show();
        cmdExit->setFocus();  // Enter ends, as the only button's press
    } else {
        ++ticks_;
    }
}

void frmSuccessUpdate::cmdExit_Click() { removeFilesAndEnd(); }

void frmSuccessUpdate::Form_QueryUnload(bool&) { removeFilesAndEnd(); }

void frmSuccessUpdate::removeFilesAndEnd() {
    App::RemoveRunFilesAndEnd(config(), QStringLiteral("the scale is updated and the user left the completion window"));
}
