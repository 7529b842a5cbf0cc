/*
 * Answers a request for a message box and keeps a record of it. MsgBox() builds the call, appends
 * it to the log, then lets an installed responder answer it; with none installed, showReal() opens
 * a modal QMessageBox and translates its button. The responder and the log are function-local
 * statics shared by the whole process.
 */
#include "app/MsgBox.h"

#include <QApplication>
#include <QMessageBox>

#include "app/Settings.h"

namespace {
MsgBoxService::Responder& responder() {
    static MsgBoxService::Responder r;
    return r;
}
QList<MsgBoxCall>& log() {
    static QList<MsgBoxCall> l;
    return l;
}

MsgResult showReal(const MsgBoxCall& c) {
    QMessageBox box;
    box.setWindowTitle(c.caption);
    // The program's texts break lines with CR; a Qt label breaks only on LF.
    QString shown = c.text;
    // CRLF goes first: replacing single CRs first would turn each CRLF into two line breaks.
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    box.setText(shown);
    switch (c.icon) {
        case vbCritical: box.setIcon(QMessageBox::Critical); break;
        case vbQuestion: box.setIcon(QMessageBox::Question); break;
        case vbExclamation: box.setIcon(QMessageBox::Warning); break;
        case vbInformation: box.setIcon(QMessageBox::Information); break;
        default: break;
    }
    using B = QMessageBox::StandardButton;
    QMessageBox::StandardButtons set;
    switch (c.buttons) {
        case vbOKCancel: set = B::Ok | B::Cancel; break;
        case vbAbortRetryIgnore: set = B::Abort | B::Retry | B::Ignore; break;
        case vbYesNoCancel: set = B::Yes | B::No | B::Cancel; break;
        case vbYesNo: set = B::Yes | B::No; break;
        case vbRetryCancel: set = B::Retry | B::Cancel; break;
        // Any other value still gets an Ok button.
        default: set = B::Ok; break;
    }
    box.setStandardButtons(set);
    switch (box.exec()) {
        case B::Ok: return vbOK;
        case B::Abort: return vbAbort;
        case B::Retry: return vbRetry;
        case B::Ignore: return vbIgnore;
        case B::Yes: return vbYes;
        case B::No: return vbNo;
        default: return vbCancel;
    }
}
}  // namespace

MsgResult MsgBox(const QString& text, MsgButtons buttons, MsgIcon icon, const QString& caption) {
    MsgBoxCall call{text, buttons, icon, caption.isEmpty() ? QString::fromLatin1(App::kProgramTitle) : caption};
    // Logged before the answer, so a responder already finds its own call in history().
    log().append(call);
    if (responder()) return responder()(call);
    return showReal(call);
}

namespace MsgBoxService {
void setResponder(Responder r) { responder() = std::move(r); }
// A reference to the live log: later calls and clear() change what the caller sees.
const QList<MsgBoxCall>& history() { return log(); }
void clear() { log().clear(); }
}  // namespace MsgBoxService
