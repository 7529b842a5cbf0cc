#pragma once

#include <QString>

#include "core/download/DownloadEngine.h"

// The download's messages, worded once for every front end. The window shows them as message
// boxes (texts joined with CR, as on the original); the terminal prints them.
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
