#include "windows/MsgBox.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QWindow>

#include <algorithm>

#include "core/base/Text.h"
#include "core/base/Trace.h"
#include "core/config/Settings.h"
#include "windows/Form.h"

namespace {
MsgBoxService::Responder& responder() {
    static MsgBoxService::Responder r;
    return r;
}
QList<MsgBoxCall>& log() {
    static QList<MsgBoxCall> l;
    return l;
}

// Room a window manager's title bar needs for the caption: the text in a bold title font
// (window managers draw titles larger and bolder than Qt guesses) plus the window's icon and
// buttons. Never wider than most of the screen.
int captionRoom(const QString& caption, const QWidget& box) {
    QFont title = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    if (box.font().pointSizeF() > title.pointSizeF()) title.setPointSizeF(box.font().pointSizeF());
    title.setBold(true);
    const int text = QFontMetrics(title).horizontalAdvance(caption) * 5 / 4;
    const int room = text + MsgBoxService::kTitleBarAllowance;
    const QScreen* s = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
    return s ? std::min(room, s->availableGeometry().width() * 9 / 10) : room;
}

MsgResult showReal(const MsgBoxCall& c) {
    Form::useFocusFrames();
    QMessageBox box;
    box.setWindowTitle(c.caption);
    // The program's texts break lines with CR; a Qt label breaks only on LF.
    QString shown = c.text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    box.setText(shown);
    // The box's accessible name is its caption; its description carries the text on the box itself.
    box.setAccessibleDescription(shown);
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
        default: set = B::Ok; break;
    }
    box.setStandardButtons(set);
    // Yes and No come with their access keys; Retry gets one too.
    if (QAbstractButton* retry = box.button(B::Retry)) retry->setText(QStringLiteral("&Retry"));
    // The box sizes itself to its content: an empty strut across its first row, as wide as
    // the caption needs, makes it fit the title bar too.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(captionRoom(c.caption, box), 0, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 0,
                      1, std::max(1, grid->columnCount()));
    // Above the window it speaks for. Not its child: that window may close while the box waits.
    if (QWidget* over = Form::activeFormWindow()) {
        box.winId();
        if (box.windowHandle() && over->windowHandle()) box.windowHandle()->setTransientParent(over->windowHandle());
    }
    // A dialog's buttons take Enter themselves, so Enter presses the focused one; Escape
    // presses the box's cancelling button.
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

QString buttonNames(MsgButtons buttons) {
    switch (buttons) {
        case vbOKCancel: return QStringLiteral("OK Cancel");
        case vbAbortRetryIgnore: return QStringLiteral("Abort Retry Ignore");
        case vbYesNoCancel: return QStringLiteral("Yes No Cancel");
        case vbYesNo: return QStringLiteral("Yes No");
        case vbRetryCancel: return QStringLiteral("Retry Cancel");
        case vbOKOnly: break;
    }
    return QStringLiteral("OK");
}

QString answerName(MsgResult answer) {
    switch (answer) {
        case vbOK: return QStringLiteral("OK");
        case vbCancel: return QStringLiteral("Cancel");
        case vbAbort: return QStringLiteral("Abort");
        case vbRetry: return QStringLiteral("Retry");
        case vbIgnore: return QStringLiteral("Ignore");
        case vbYes: return QStringLiteral("Yes");
        case vbNo: return QStringLiteral("No");
    }
    return QString::number(int(answer));
}
}  // namespace

MsgResult MsgBox(const QString& text, MsgButtons buttons, MsgIcon icon, const QString& caption) {
    // A text may quote an address from outside, with its password: no box ever shows one.
    MsgBoxCall call{withoutUserInfo(text), buttons, icon,
                    withoutUserInfo(caption.isEmpty() ? QString::fromLatin1(App::kProgramTitle) : caption)};
    log().append(call);
    // Before the box: a run killed while it waits still shows what it asked.
    if (Trace::on())
        Trace::line("msgbox", QStringLiteral("\"%1\" [%2]: %3").arg(call.caption, buttonNames(buttons), call.text));
    const MsgResult answer = responder() ? responder()(call) : showReal(call);
    if (Trace::on()) Trace::line("msgbox", QStringLiteral("\"%1\" answered %2").arg(call.caption, answerName(answer)));
    return answer;
}

namespace MsgBoxService {
void setResponder(Responder r) { responder() = std::move(r); }
const QList<MsgBoxCall>& history() { return log(); }
void clear() { log().clear(); }
}  // namespace MsgBoxService
