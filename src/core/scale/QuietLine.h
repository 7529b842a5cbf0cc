#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

// The wait for a quiet line before the first request on a port just opened: a killed run's scale
// may still answer that run's last frame, which would be read as the start of the next reply. What
// arrives is dropped until the line has been quiet for kQuietMs, and the wait never lasts longer
// than kMaxMs in all (a line that never goes quiet). The one rule of the scale link and the port
// scan; each sleeps its own way until next().
class QuietLine {
public:
    static constexpr int kQuietMs = 50;
    static constexpr int kMaxMs = 500;

    QuietLine() { restart(); }
    void restart();
    // Bytes that came in: dropped, and the quiet time starts again.
    void drop(const QByteArray& bytes);
    // When to look again: the end of the quiet time or of the whole wait, whichever is first.
    QDeadlineTimer next() const { return std::min(quiet_, bound_); }
    // The line has been quiet long enough, or the wait has lasted as long as it may.
    bool over() const { return quiet_.hasExpired() || bound_.hasExpired(); }
    qint64 droppedBytes() const { return dropped_; }
    // For the trace: "dropped 1 stray byte (f0); quiet after 61 ms", "nothing waiting on the line; ...".
    QString describe() const;

private:
    QDeadlineTimer quiet_, bound_;
    QElapsedTimer took_;
    QByteArray head_;  // the first bytes dropped
    qint64 dropped_ = 0;
};
