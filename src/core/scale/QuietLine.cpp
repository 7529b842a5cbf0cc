/*
 * Judges when a line is quiet from two deadlines: drop() pushes the quiet one back with each
 * arrival, while the overall bound stays where restart() put it.
 */
#include "core/scale/QuietLine.h"

void QuietLine::restart() {
    took_.start();
    bound_ = QDeadlineTimer(kMaxMs, Qt::PreciseTimer);
    quiet_ = QDeadlineTimer(kQuietMs, Qt::PreciseTimer);
    head_.clear();
    dropped_ = 0;
}

void QuietLine::drop(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    dropped_ += bytes.size();
    // Holds at most nine bytes, then left(0) adds nothing.
    head_ += bytes.left(9 - head_.size());
    quiet_ = QDeadlineTimer(kQuietMs, Qt::PreciseTimer);
}

QString QuietLine::describe() const {
    QString dropped = QStringLiteral("nothing waiting on the line");
    if (dropped_ > 0)
        dropped = QStringLiteral("dropped %1 stray byte%2 (%3%4)")
                      .arg(dropped_)
                      .arg(dropped_ == 1 ? QString() : QStringLiteral("s"),
                           QString::fromLatin1(head_.left(8).toHex(' ')),
                           dropped_ > 8 ? QStringLiteral(" ...") : QString());
    // Only a line whose bound ran out during the quiet time is called not quiet; with both expired
    // it counts as quiet.
    const QString end = bound_.hasExpired() && !quiet_.hasExpired()
                            ? QStringLiteral("still not quiet after %1 ms, going on").arg(took_.elapsed())
                            : QStringLiteral("quiet after %1 ms").arg(took_.elapsed());
    return dropped + QStringLiteral("; ") + end;
}
