#pragma once

#include <QList>
#include <QString>

#include <functional>

enum MsgButtons {
    vbOKOnly = 0,
    vbOKCancel = 1,
    vbAbortRetryIgnore = 2,
    vbYesNoCancel = 3,
    vbYesNo = 4,
    vbRetryCancel = 5
};
enum MsgIcon { vbNoIcon = 0, vbCritical = 16, vbQuestion = 32, vbExclamation = 48, vbInformation = 64 };
enum MsgResult { vbOK = 1, vbCancel = 2, vbAbort = 3, vbRetry = 4, vbIgnore = 5, vbYes = 6, vbNo = 7 };

struct MsgBoxCall {
    QString text;
    MsgButtons buttons;
    MsgIcon icon;
    QString caption;
};

// Every message box of the program goes through here, so tests can answer and read them.
MsgResult MsgBox(const QString& text, MsgButtons buttons = vbOKOnly, MsgIcon icon = vbNoIcon,
                 const QString& caption = QString());

namespace MsgBoxService {
// Width a message box keeps beside its caption for the title bar's icon and buttons.
constexpr int kTitleBarAllowance = 150;
using Responder = std::function<MsgResult(const MsgBoxCall&)>;
// Replaces the real dialog; pass an empty function to restore it.
void setResponder(Responder r);
// Every box shown since the last clear(), oldest first.
const QList<MsgBoxCall>& history();
void clear();
}  // namespace MsgBoxService
