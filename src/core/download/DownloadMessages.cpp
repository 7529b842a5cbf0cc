/*
 * Turns a download failure, or a question the user must answer, into a caption, a text and a tone
 * for a front end to show. Failures go through one constant table: the kind picks the row, and the
 * row's function builds the text from the failure's own detail or figure. The two questions do not
 * depend on a failure kind, so they are put together directly. Nothing here keeps state between
 * calls.
 */
#include "core/download/DownloadMessages.h"

#include "core/download/modGlobals.h"

namespace {
// Two in a row leave an empty line between paragraphs of a message.
const QString kCr = QStringLiteral("\r");

// One row per failure kind. The text is a plain function pointer, so the lambdas in the table
// cannot capture anything; what varies has to arrive in the DownloadFailed argument.
struct Entry {
    DownloadFailure kind;
    MessageTone tone;
    const char* caption;
    QString (*text)(const DownloadFailed&);
};

// The first row with a matching kind wins. A new DownloadFailure value needs a row here, because
// the lookup has no fallback text.
const Entry kFailures[] = {
    {DownloadFailure::NoContent, MessageTone::Information, "No Content",
     [](const DownloadFailed&) { return QStringLiteral("Nothing to download!"); }},
    {DownloadFailure::Unauthorized, MessageTone::Error, "Unauthorized",
     [](const DownloadFailed&) { return QStringLiteral("Authorization failed!"); }},
    {DownloadFailure::NotFound, MessageTone::Error, "File Not Found",
     [](const DownloadFailed& f) {
         return QStringLiteral("The file, \"") + f.detail + QStringLiteral("\" was not found!");
     }},
    {DownloadFailure::NoConnection, MessageTone::Warning, "Cannot Establish Connection",
     [](const DownloadFailed&) {
         return QStringLiteral("Cannot establish connection.") + kCr + kCr +
                QStringLiteral("Check your Internet connection and try again.");
     }},
    // The windows say a refused certificate as they say no connection; the terminal says more.
    {DownloadFailure::Untrusted, MessageTone::Warning, "Cannot Establish Connection",
     [](const DownloadFailed&) {
         return QStringLiteral("Cannot establish connection.") + kCr + kCr +
                QStringLiteral("Check your Internet connection and try again.");
     }},
    // The status line up to and including its CR; "<nothing>" when no status came back.
    {DownloadFailure::BadStatus, MessageTone::Error, "Error Downloading File",
     [](const DownloadFailed& f) {
         // The detail comes in without its CR, which is added here; an empty one becomes the
         // placeholder with no CR after it.
         return QStringLiteral("The server returned the following response:") + kCr + kCr +
                (f.detail.isEmpty() ? QStringLiteral("<nothing>") : f.detail + kCr);
     }},
    {DownloadFailure::BrokenReply, MessageTone::Error, "Error Downloading File",
     [](const DownloadFailed& f) {
         return QStringLiteral("The server's answer is not a usable file: ") + f.detail + QStringLiteral(".") + kCr +
                kCr + QStringLiteral("Nothing was kept; try again later.");
     }},
    {DownloadFailure::TooLarge, MessageTone::Error, "Error Downloading File",
     [](const DownloadFailed& f) {
         // The figure is the limit that was exceeded, not the size of the file.
         return QStringLiteral("The file is larger than ") + FormatBytes(static_cast<double>(f.figure)) +
                QStringLiteral(", the most this download accepts.");
     }},
    {DownloadFailure::DiskFull, MessageTone::Error, "Insufficient Disk Space",
     [](const DownloadFailed&) {
         return QStringLiteral("There is not enough free space on disk for this file.") + kCr + kCr +
                QStringLiteral("Please free up some disk space and try again.");
     }},
    {DownloadFailure::WriteError, MessageTone::Error, "Error Downloading File",
     [](const DownloadFailed& f) {
         // Here the figure is the error number and the detail its description, giving "Error 5:
         // ..." for a figure of 5.
         return QStringLiteral("Cannot write file to disk.") + kCr + kCr + QStringLiteral("Error ") +
                QString::number(f.figure) + QStringLiteral(": ") + f.detail;
     }},
};
}  // namespace

DownloadMessage downloadMessage(const DownloadFailed& why) {
    for (const Entry& e : kFailures)
        if (e.kind == why.kind) return {QString::fromLatin1(e.caption), e.text(why), e.tone};
    // Reached only if a kind has no row. In a release build this is undefined behaviour, not a
    // clean stop, so the table has to stay complete.
    Q_UNREACHABLE();
    return {};
}

// The caller supplies the estimate; it is only formatted here, between the advice on Retry and the
// advice on Cancel.
DownloadMessage resumeAfterDropMessage(float timeLeft) {
    return {QStringLiteral("Download Incomplete"),
            QStringLiteral("The connection with the server was reset.") + kCr + kCr +
                QStringLiteral("Click \"Retry\" to resume downloading the file.") + kCr +
                QStringLiteral("(Approximate time remaining: ") + FormatDuration(timeLeft) + QStringLiteral(")") + kCr +
                kCr + QStringLiteral("Click \"Cancel\" to cancel downloading the file."),
            MessageTone::Warning};
}

DownloadMessage continueWithoutResumeMessage() {
    return {QStringLiteral("Unable to Resume Download"),
            QStringLiteral("The server is unable to resume this download.") + kCr + kCr +
                QStringLiteral("Do you want to continue anyway?"),
            MessageTone::Warning};
}
