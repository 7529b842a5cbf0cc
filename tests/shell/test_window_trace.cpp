// What the window program's support trace says of the windows, the message boxes, the addresses
// it opens and how a run ends.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

#include <vector>

#include "TestSupport.h"
#include "windows/MsgBox.h"
#include "windows/ShellOpen.h"
#include "windows/frmHelp.h"
#include "windows/frmQuit.h"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using TestSupport::MsgBoxScript;
using TestSupport::TraceFile;

namespace {
// A trace line without its time: "CATEGORY text".
QString withoutTime(const QString& line) { return line.section(QLatin1Char(' '), 1); }

QStringList ofCategories(const QStringList& lines, const QStringList& categories) {
    QStringList out;
    for (const QString& l : lines)
        if (categories.contains(withoutTime(l).section(QLatin1Char(' '), 0, 0))) out << withoutTime(l);
    return out;
}
}  // namespace

TEST(WindowTrace, EveryWindowShownAndClosedAndEveryBoxWithItsAnswer) {
    TraceFile trace;
    frmHelp& help = frmHelp::instance();
    help.show();
    TestSupport::whenIdle([] { frmQuit::instance().cmdCancel->click(); }, 5);
    frmQuit::ask(&help);
    {
        MsgBoxScript boxes(vbNo);
        EXPECT_EQ(MsgBox(QStringLiteral("Keep going?\rReally?"), vbYesNo, vbQuestion, QStringLiteral("A Question")),
                  vbNo);
    }
    {
        MsgBoxScript boxes(vbOK);
        MsgBox(QStringLiteral("Done."));
    }
    help.hide();
    help.show();
    help.unload();
    EXPECT_EQ(ofCategories(trace.lines(), {QStringLiteral("window"), QStringLiteral("msgbox")}),
              (QStringList{
                  QStringLiteral("window frmHelp shown"),
                  QStringLiteral("window frmQuit shown (modal, over frmHelp)"),
                  QStringLiteral("window frmQuit closed"),
                  QStringLiteral("msgbox \"A Question\" [Yes No]: Keep going?\\rReally?"),
                  QStringLiteral("msgbox \"A Question\" answered No"),
                  QStringLiteral("msgbox \"Tarvex UK PC Program\" [OK]: Done."),
                  QStringLiteral("msgbox \"Tarvex UK PC Program\" answered OK"),
                  QStringLiteral("window frmHelp hidden"),
                  QStringLiteral("window frmHelp shown"),
                  QStringLiteral("window frmHelp closed"),
              }));
}

TEST(WindowTrace, EveryAddressOpenedAndWhatCameOfIt) {
    TraceFile trace;
    MsgBoxScript boxes(vbOK);
    const struct {
        OpenReport report;
        QString address;
        QString line;
    } cases[] = {
        {{OpenReport::Exited, 2},
         QStringLiteral("http://ann:secret@127.0.0.1:9/manual.pdf"),
         QStringLiteral("open http://127.0.0.1:9/manual.pdf: the opener failed with exit code 2 (shell result 2)")},
        {{OpenReport::Opened, 0},
         QStringLiteral("https://example.com/product"),
         QStringLiteral("open https://example.com/product: opened (shell result 42)")},
        {{OpenReport::NoOpener, 0},
         QStringLiteral("https://example.com/other"),
         QStringLiteral("open https://example.com/other: no opener could be started (shell result 31)")},
    };
    for (const auto& c : cases) {
        setOpener([&](const QString&) { return c.report; });
        ShellOpen(c.address);
    }
    const QStringList lines = ofCategories(trace.lines(), {QStringLiteral("open")});
    QStringList expected;
    for (const auto& c : cases)
        expected << c.line.section(QStringLiteral(": "), 0, 0) + QStringLiteral(": requested") << c.line;
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(boxes.texts(), (QStringList{QStringLiteral("File not found"),
                                          QStringLiteral("No application is associated with this file type.")}));
}

// A box shows no password of an address, whoever wrote its text, and neither does the trace.
TEST(WindowTrace, MessageBoxesLeaveOutThePasswordsOfAddresses) {
    TraceFile trace;
    MsgBoxScript boxes(vbOK);
    MsgBox(QStringLiteral("Could not reach http://ann:secret@127.0.0.1:9/x.hex\rnor ftp://bob:hunter2@h/"), vbOKOnly,
           vbCritical, QStringLiteral("From https://eve:letmein@example.com/"));
    ASSERT_EQ(MsgBoxService::history().size(), 1);
    EXPECT_EQ(MsgBoxService::history()[0].text,
              QStringLiteral("Could not reach http://127.0.0.1:9/x.hex\rnor ftp://h/"));
    EXPECT_EQ(MsgBoxService::history()[0].caption, QStringLiteral("From https://example.com/"));
    const QStringList lines = trace.lines();
    EXPECT_EQ(ofCategories(lines, {QStringLiteral("msgbox")}).size(), 2);
    for (const QString& l : lines)
        for (const char* secret : {"secret", "hunter2", "letmein"})
            EXPECT_FALSE(l.contains(QLatin1String(secret))) << l.toStdString();
}

#ifndef _WIN32
namespace {
// tarvex-pc on the offscreen platform with its traces in `stateHome`, its output dropped, or with
// stdin, stdout and stderr closed (as a service may start it); its process id, or -1.
pid_t startProgram(const QString& stateHome, bool closed = false) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    std::vector<QByteArray> envText;
    for (const QString& e : env.toStringList()) envText.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    QByteArray program = QFile::encodeName(TestSupport::programPath(QStringLiteral("tarvex-pc")));
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    if (closed) {
        for (const int fd : {0, 1, 2}) posix_spawn_file_actions_addclose(&quiet, fd);
    } else {
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, program.constData(), &quiet, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}
}  // namespace

// The signal ends the run as it always did; the trace says so first and keeps what it had buffered.
// Started with its standard descriptors closed, the program's own pipes and files do not take
// their place: the signal is still heard, and the trace still written.
TEST(WindowTrace, ASignalWritesTheOutcomeThenEndsTheRunAsBefore) {
    const struct {
        int signo;
        const char* name;
        bool closed;
    } cases[] = {{SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", false}, {SIGHUP, "SIGHUP", false},
                 {SIGTERM, "SIGTERM", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.closed ? ", started with 0-2 closed" : ""));
        QTemporaryDir state;
        const QDir folder(state.filePath(QStringLiteral("TarvexUK/logs")));
        const pid_t pid = startProgram(state.path(), c.closed);
        ASSERT_GT(pid, 0);
        QString file;
        // The trace's first line is on disk as soon as the trace is opened.
        const bool opened = TestSupport::waitUntil([&] {
            const QStringList runs = folder.entryList({QStringLiteral("tarvex-pc-*.log")}, QDir::Files);
            if (runs.isEmpty()) return false;
            file = folder.filePath(runs.first());
            return QFileInfo(file).size() > 0;
        });
        ::kill(pid, opened ? c.signo : SIGKILL);
        int status = 0;
        ASSERT_TRUE(TestSupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
        ASSERT_TRUE(opened);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral(" window frmStartUp shown$"))).size(), 1);
        EXPECT_EQ(
            withoutTime(lines.last()),
            QStringLiteral("app the program ends on %1 (%2) from outside").arg(QLatin1String(c.name)).arg(c.signo));
    }
}
#endif
