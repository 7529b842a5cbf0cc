#include "core/base/Trace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/base/Files.h"
#include "core/base/RegularFile.h"
#include "core/base/Text.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

namespace Trace {
namespace detail {
std::atomic<bool> enabled{false};
}

namespace {
constexpr qsizetype kMaxLineChars = 2000;  // a server's answer quoted whole could eat the bound
constexpr qsizetype kBufferBytes = 64 << 10;
constexpr qint64 kWriteEveryMs = 1000;

struct Sink {
    std::mutex mutex;
    int fd = -1;
    QByteArray buffer;
    qint64 size = 0;  // bytes taken into this trace, written or not
    bool cut = false;
    // Writes out what waits every second, so a program that hangs or is killed loses at most that.
    std::thread writer;
    std::condition_variable wake;
    bool stopWriter = false;

    ~Sink() {
        // A normal exit that skipped close() still leaves the buffered lines on disk.
        stop();
    }

    void start(int file) {
        std::lock_guard lock(mutex);
        fd = file;
        buffer.clear();
        buffer.reserve(kBufferBytes + 4096);
        size = 0;
        cut = false;
        stopWriter = false;
        writer = std::thread([this] {
            std::unique_lock lock(mutex);
            while (!stopWriter) {
                wake.wait_for(lock, std::chrono::milliseconds(kWriteEveryMs));
                if (!buffer.isEmpty()) writeOut();
            }
        });
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopWriter = true;
        }
        wake.notify_all();
        if (writer.joinable()) writer.join();
        std::lock_guard lock(mutex);
        closeFile();
    }

    void writeOut() {
        qsizetype done = 0;
        while (fd >= 0 && done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.constData() + done, size_t(buffer.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a full disk loses the trace, never the run
            done += n;
        }
        buffer.clear();
    }

    void closeFile() {
        if (fd < 0) return;
        writeOut();
        ::close(fd);
        fd = -1;
    }
};

Sink& sink() {
    static Sink s;
    return s;
}

// Local time with its offset, to the millisecond: "2025-01-31T14:03:07.123+01:00".
QByteArray stamp() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    const int offset = now.offsetFromUtc() / 60;
    const int a = offset < 0 ? -offset : offset;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", d.year(), d.month(), d.day(),
                  t.hour(), t.minute(), t.second(), t.msec(), offset < 0 ? '-' : '+', a / 60, a % 60);
    return QByteArray(text);
}

bool needsEscape(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0);
}

// One line stays one line: control characters are written as escapes, and a long text is cut.
QString oneLine(const QString& text) {
    QString s = text;
    if (s.size() > kMaxLineChars)
        s = s.left(kMaxLineChars) + QStringLiteral(" ... (%1 more characters)").arg(text.size() - kMaxLineChars);
    if (std::none_of(s.cbegin(), s.cend(), needsEscape)) return s;
    QString out;
    out.reserve(s.size() + 16);
    for (const QChar c : s) {
        if (!needsEscape(c)) {
            out += c;
        } else if (c == QLatin1Char('\n')) {
            out += QLatin1String("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QLatin1String("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QLatin1String("\\t");
        } else {
            out += QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0'));
        }
    }
    return out;
}

void write(const char* category, const QString& text, bool isOutcome) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) return;
    // Stamped under the lock, so the times in the file only go forward.
    QByteArray line = stamp();
    line += ' ';
    line += category;
    line += ' ';
    line += oneLine(withoutUserInfo(text)).toUtf8();  // no password of an address, whoever wrote the line
    line += '\n';
    if (!isOutcome) {
        if (s.cut) return;
        if (s.size + line.size() > kMaxBytes - kOutcomeReserve) {
            s.cut = true;
            QByteArray note = stamp();
            note += " trace cut here: it reached its bound of ";
            note += QByteArray::number(kMaxBytes - kOutcomeReserve);
            note += " bytes; only outcomes follow\n";
            s.buffer += note;
            s.size += note.size();
            s.writeOut();
            return;
        }
    } else if (s.size + line.size() > kMaxBytes) {
        return;  // even the reserve is spent: the bound holds
    }
    s.buffer += line;
    s.size += line.size();
    if (isOutcome || s.buffer.size() >= kBufferBytes) s.writeOut();
}
}  // namespace

bool open(const QByteArrayView nativePath, const QString& header, QString* error) {
    close();
    // Only a regular file is a trace: a pipe nobody reads must not hang the run.
    const RegularFile::Result opened = RegularFile::openForWriting(nativePath.toByteArray());
    if (opened.status != RegularFile::Status::Opened) {
        if (error)
            *error =
                opened.status == RegularFile::Status::NotRegular ? QStringLiteral("not a regular file") : opened.error;
        return false;
    }
    sink().start(opened.fd);
    detail::enabled.store(true, std::memory_order_relaxed);
    outcome("trace", header);
    return true;
}

void close() {
    detail::enabled.store(false, std::memory_order_relaxed);
    sink().stop();
}

void line(const char* category, const QString& text) { write(category, text, false); }

void outcome(const char* category, const QString& text) { write(category, text, true); }

QString bytes(QByteArrayView data, int head) {
    QString text = data.size() == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(data.size());
    if (data.isEmpty()) return text;
    const QByteArrayView first = data.first(std::min<qsizetype>(head, data.size()));
    text += QLatin1String(": ") + QString::fromLatin1(first.toByteArray().toHex(' '));
    if (data.size() > head) text += QLatin1String(" ...");
    return text;
}

QString commandLine(const QStringList& words) {
    QStringList shown;
    for (QString w : words) {
        w = withoutUserInfo(w);
        const bool plain = !w.isEmpty() && std::none_of(w.cbegin(), w.cend(), [](QChar c) {
            return c.isSpace() || c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('\\');
        });
        if (!plain) w = QLatin1Char('\'') + w.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
        shown << w;
    }
    return shown.join(QLatin1Char(' '));
}

QString header(const QString& program, const QStringList& words) {
    return QStringLiteral("%1 (Qt %2, %3), command line: %4, started %5")
        .arg(program, QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(), commandLine(words),
             QString::fromLatin1(stamp()));
}

QString runFolder() { return stateFolder() + QLatin1String("/logs"); }

QString stateFolder() {
#ifdef _WIN32
    // The user's local application data, which roaming profiles leave behind.
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QLatin1String("/AppData/Local");
    return QDir::fromNativeSeparators(base) + QLatin1String("/TarvexUK");
#else
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QLatin1String("/.local/state");
    return base + QLatin1String("/TarvexUK");
#endif
}

QString runFileName() {
    return QStringLiteral("tarvex-pc-%1-%2.log")
        .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'")))
        .arg(QCoreApplication::applicationPid());
}

void removeOldRuns(const QString& folder, int keep, const QString& current) {
    static const QRegularExpression runName(QStringLiteral("^tarvex-pc-\\d{8}T\\d{6}\\.\\d{3}Z-\\d+\\.log$"));
    QDir dir(folder);
    QStringList runs;
    for (const QString& name : dir.entryList({QStringLiteral("tarvex-pc-*.log")}, QDir::Files, QDir::Name))
        if (name != current && runName.match(name).hasMatch()) runs << name;
    const qsizetype others = std::max(0, keep - (current.isEmpty() || !dir.exists(current) ? 0 : 1));
    for (qsizetype i = 0; i + others < runs.size(); ++i) Files::removeRegularFile(dir.filePath(runs[i]));
}

bool openRun(const QString& folder, const QString& header, int keep) {
    if (!Files::makePrivateFolder(folder)) return false;
    const QString name = runFileName();
    const QString path = QDir(folder).filePath(name);
    if (!open(QFile::encodeName(path), header)) return false;
    // Made 0600; a file found under that name keeps its own mode unless told.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    removeOldRuns(folder, keep, name);
    return true;
}

}  // namespace Trace
