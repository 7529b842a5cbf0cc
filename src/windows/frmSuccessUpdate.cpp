#include "windows/frmSuccessUpdate.h"

#include <QDate>
#include <QFile>
#include <QVBoxLayout>

#include "core/base/CheckSerial.h"
#include "core/base/NestedWait.h"
#include "core/config/Settings.h"
#include "core/gateway/UpdateRecords.h"
#include "core/gateway/modQuery.h"
#include "windows/Access.h"
#include "windows/BlockedWindows.h"
#include "windows/MsgBox.h"
#include "windows/frmQuit.h"
#include "windows/frmWelcome.h"

namespace {
// Kept records are sent by the start-up window once its connection check has passed.
const char* const kKeptText =
    "The record of this update is kept on this computer and will be sent to Tarvex the next time this program "
    "starts with a connection.";
const char* const kNotKeptText = "The record of this update could not be kept on this computer";
}  // namespace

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
    // A box of the report lets another activation in: the report is under way already.
    Reentry reporting(reporting_);
    if (!reporting.entered()) return;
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
    // made now goes with the next start of the program. The same rule as the command line's.
    UpdateRecord record = UpdateRecords::today(serial, config().programFile(QString::fromLatin1(App::kUpdateFileName)));
    record.date = today;
    const UpdateRecords::Report report =
        UpdateRecords::report(config().recordsFolder, record, windowGateway(config()), tell,
                              QDeadlineTimer(config().timeouts.recordsBudgetMs));
    if (report.outcome == UpdateRecords::Sent::Unreachable) tell(report.failure.message());
    record_ = report.outcome == UpdateRecords::Sent::Recorded ? Record::Reported
              : report.kept                                    ? Record::Kept
                                                               : Record::NotKept;
    notKeptWhy_ = report.outcome == UpdateRecords::Sent::SetAside ? report.problem : report.notKept;
    reporting.release();
    // The boxes above may have stayed open past the eleventh tick: the success is shown already.
    showRecordState();
}

void frmSuccessUpdate::Timer1_Timer() {
    // The success never comes before the report is back, however long its boxes stay open.
    if (ticks_ >= 10 && !reporting_) {
        setCaption(QStringLiteral("Successful Scale Update"));
        setHourglass(false);
        Timer1->stop();
        lblUpdate->hide();
        lblSuccess->show();
        showRecordState();
        cmdExit->show();
        cmdExit->setFocus();  // Enter ends, as the only button's press
    } else if (ticks_ < 10) {
        ++ticks_;
    }
}

void frmSuccessUpdate::showRecordState() {
    if (!lblSuccess.exists() || lblSuccess->isHidden()) return;
    switch (record_) {
        case Record::Reported: lblKept->hide(); return;
        case Record::Kept: lblKept->setText(QString::fromLatin1(kKeptText)); break;
        case Record::NotKept:
            lblKept->setText(QString::fromLatin1(kNotKeptText) +
                             (notKeptWhy_.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + notKeptWhy_));
            break;
    }
    lblKept->show();
}

void frmSuccessUpdate::cmdExit_Click() { removeFilesAndEnd(); }

void frmSuccessUpdate::Form_QueryUnload(bool& cancel) {
    cancel = true;  // refused only when it does not end the program
    removeFilesAndEnd();
}

void frmSuccessUpdate::removeFilesAndEnd() {
    frmQuit::endOrAskFirst(this, QStringLiteral("the scale is updated and the user left the completion window"), true);
}
