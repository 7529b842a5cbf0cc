#pragma once

#include <QString>

#include "core/download/DownloadEngine.h"

// The download's messages, worded once for every front end. The window shows them as message
// boxes, their lines joined with CR so each box breaks where its text does; the terminal prints
// them with the CRs made line feeds.
enum class MessageTone { Information, Warning, Error };

struct DownloadMessage {
    QString caption;
    QString text;
    MessageTone tone;
};

DownloadMessage downloadMessage(const DownloadFailed& why);
// The questions: the window offers Retry/Cancel and Yes/No on them.
DownloadMessage resumeAfterDropMessage(float timeLeft);
DownloadMessage continueWithoutResumeMessage();
