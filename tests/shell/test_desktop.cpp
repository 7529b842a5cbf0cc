// How the program meets the desktop: texts without holes, pictures for scaled screens, its
// command line, and where it keeps its files.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/base/Text.h"
#include "core/base/Trace.h"
#include "core/config/ProgramFolder.h"
#include "core/config/Settings.h"
#include "windows/Logo.h"

// Only the space character is collapsed; tabs and line breaks pass through. Blanks at the start or
// end of a line shrink to one and aren't trimmed, so "\n  line two" becomes "\n line two" and "end
// " keeps one blank.
TEST(Text, RunsOfBlanksBecomeOneAndLineBreaksStay) {
    const std::pair<const char*, const char*> table[] = {
        {"your scale          will appear.", "your scale will appear."},
        {"1.  Upon", "1. Upon"},
        {"one blank each", "one blank each"},
        {"line  one\n  line two\n\nend  ", "line one\n line two\n\nend "},
        {"tab\t\tstays", "tab\t\tstays"},
        {"", ""},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(collapseBlanks(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST(Pictures, LogoAndIconHaveTheirOwnPixelsOnADoubleScaledScreen) {
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        // At ratio 2 the pixmap has 440 x 120 pixels but still takes up 220 x 60 in layout units,
        // so windows keep their size on any screen.
        const QPixmap logo = logoPixmap(ratio);
        EXPECT_EQ(logo.devicePixelRatio(), ratio);
        EXPECT_EQ(logo.size(), QSize(220, 60) * ratio);  // drawn that size, not scaled up from the small one
        EXPECT_EQ(logo.deviceIndependentSize(), QSizeF(220, 60));
        for (const int side : {16, 32, 48, 128}) {
            // QIcon may return a smaller pixmap than asked for, but doesn't enlarge one. The
            // largest request, 128 at ratio 2, therefore passes only if the icon can supply 256
            // pixels.
            const QPixmap icon = programIcon().pixmap(QSize(side, side), ratio);
            EXPECT_EQ(icon.size(), QSize(side, side) * ratio) << side;
        }
    }
    // The 2x logo is its own picture, not the small one enlarged.
    EXPECT_EQ(logoPixmap(2.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              QImage(QStringLiteral(":/tarvex/logo@2x.png")).convertToFormat(QImage::Format_ARGB32_Premultiplied));
    // A window's logo follows its screen (200 % when the tests run with QT_SCALE_FACTOR=2).
    QLabel label;
    showLogo(&label);
    EXPECT_EQ(label.pixmap().devicePixelRatio(), label.devicePixelRatioF());
    EXPECT_EQ(label.pixmap().deviceIndependentSize(), QSizeF(220, 60));
}

TEST(ProgramFolder, BuildTreeOnLinuxAnyWritableFolderOnWindows) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The "installed" cases need this: a cache file in a folder above would turn usr/bin into part
    // of a build tree.
    ASSERT_FALSE(App::isInBuildTree(root.path())) << "the temporary folder lies in a build tree";
    const QString build = root.filePath(QStringLiteral("build/default"));
    const QString buildExe = build + QStringLiteral("/src/windows");
    const QString usrBin = root.filePath(QStringLiteral("usr/bin"));
    ASSERT_TRUE(QDir().mkpath(buildExe));
    ASSERT_TRUE(QDir().mkpath(usrBin));
    // An empty file will do, as the tree is recognised by the cache file being there.
    QFile cache(build + QStringLiteral("/CMakeCache.txt"));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.close();
    // This folder is never created; the rule only has to name it as the fallback.
    const QString data = root.filePath(QStringLiteral("home/.local/share/TarvexUK"));

    using App::FolderRule;
    // With BuildTreeOnly the program's folder is used only if it lies in a build tree and can be
    // written; BesideProgram asks only for the second. In all other cases, an empty program folder
    // among them, the data folder is the answer.
    struct Case {
        const char* name;
        FolderRule rule;
        QString exeDir;
        bool writable;
        QString expected;
    } cases[] = {
        {"build tree, program below the cache", FolderRule::BuildTreeOnly, buildExe, true, buildExe},
        {"build tree, program beside the cache", FolderRule::BuildTreeOnly, build, true, build},
        {"build tree that cannot be written", FolderRule::BuildTreeOnly, buildExe, false, data},
        {"installed", FolderRule::BuildTreeOnly, usrBin, true, data},
        {"installed, not writable", FolderRule::BuildTreeOnly, usrBin, false, data},
        {"no folder", FolderRule::BuildTreeOnly, QString(), true, data},
        // Windows: wherever the program was put, when a file can be made there.
        {"Windows, unpacked anywhere", FolderRule::BesideProgram, usrBin, true, usrBin},
        {"Windows, read-only folder", FolderRule::BesideProgram, usrBin, false, data},
        {"Windows, no folder", FolderRule::BesideProgram, QString(), true, data},
    };
    // The writability check is passed in as a function, so a read-only folder can be played
    // without changing permissions, which wouldn't stop a test run as root.
    for (const Case& c : cases)
        EXPECT_EQ(App::programFolderFor(
                      c.exeDir, data, [&](const QString&) { return c.writable; }, c.rule),
                  c.expected)
            << c.name;
    // The tree itself: the nearest folder with the cache, from below it or at it.
    EXPECT_EQ(App::buildTreeRoot(buildExe), QDir(build).absolutePath());
    EXPECT_EQ(App::buildTreeRoot(build), QDir(build).absolutePath());
    EXPECT_EQ(App::buildTreeRoot(usrBin), QString());
    // The real check makes a file, and leaves none behind.
    EXPECT_TRUE(App::canCreateFileIn(usrBin));
    EXPECT_TRUE(QDir(usrBin).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // A missing folder counts as not writable.
    EXPECT_FALSE(App::canCreateFileIn(root.filePath(QStringLiteral("missing"))));
    // The tests' own build is recognised as one (build/default, like build/demo).
    EXPECT_TRUE(App::isInBuildTree(QFileInfo(TestSupport::programPath(QStringLiteral("tarvex-pc"))).path()));
}

namespace {
// The code stays -1 when the program can't be started, runs too long or crashes, so it matches
// none of the expected codes.
struct PcRun {
    int code = -1;
    QString out, err;
};
// tarvex-pc with no display at all: whatever it answers, it answers without windows.
PcRun runProgram(const QStringList& args, const QString& stateHome) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too, since a test run often sets it to a platform that needs no
    // display, and the child would inherit that.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    // Moves the logs into the test's own folder, which also makes the path printed by the help
    // text predictable.
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    p.setProcessEnvironment(env);
    p.start(TestSupport::programPath(QStringLiteral("tarvex-pc")), args);
    PcRun r;
    // False also when the program didn't start. After the kill a second wait lets the process end
    // before its QProcess is destroyed.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // After a crash exitCode has no meaning, so it is taken only from a normal exit.
    if (p.exitStatus() == QProcess::NormalExit) r.code = p.exitCode();
    r.out = TestSupport::programText(p.readAllStandardOutput());
    r.err = TestSupport::programText(p.readAllStandardError());
    return r;
}
}  // namespace

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplayAndOtherWordsAreRefused) {
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const QString exeDir =
        QDir::toNativeSeparators(QFileInfo(TestSupport::programPath(QStringLiteral("tarvex-pc"))).absolutePath());
#ifdef _WIN32
    const QString traces = QDir::toNativeSeparators(Trace::runFolder());  // the same environment as the child
#else
    const QString traces = state.path() + QStringLiteral("/TarvexUK/logs");
#endif
    const QString version = QStringLiteral("tarvex-pc ") + App::versionNumber() + QLatin1Char('\n');
    // The cases also fix how words are taken in turn: "-platform" takes the next word as its
    // value, so "offscreen" isn't refused, and an unknown "-x" is refused even with "--help"
    // behind it. An empty word counts as an unexpected argument and isn't ignored.
    struct Case {
        QStringList args;
        int code;
        QStringList inOut;  // each is in stdout (for --version: stdout is exactly the first)
        QString inErr;
    } cases[] = {
        {{QStringLiteral("--help")},
         0,
         {QStringLiteral("Usage: tarvex-pc"), QStringLiteral("--version"), exeDir, traces},
         {}},
        {{QStringLiteral("-h")}, 0, {QStringLiteral("-h, --help")}, {}},
        {{QStringLiteral("--version")}, 0, {version}, {}},
        {{QStringLiteral("-v")}, 0, {version}, {}},
        {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--version")}, 0, {version}, {}},
        {{QStringLiteral("-style=fusion"), QStringLiteral("-v")}, 0, {version}, {}},
        {{QStringLiteral("--bogus")}, 1, {}, QStringLiteral("unknown option '--bogus'")},
        {{QStringLiteral("-x"), QStringLiteral("--help")}, 1, {}, QStringLiteral("unknown option '-x'")},
        {{QStringLiteral("somefile")}, 1, {}, QStringLiteral("unexpected argument 'somefile'")},
        {{QString()}, 1, {}, QStringLiteral("unexpected argument ''")},
        {{QStringLiteral("\x1b]0;owned\x07x")}, 1, {}, QStringLiteral("unexpected argument '")},
        {{QString(100000, QLatin1Char('a'))}, 1, {}, QStringLiteral("aaa...'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const PcRun r = runProgram(c.args, state.path());
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        // The version is compared as a whole, so an extra line, such as a warning on stdout, fails
        // the case. Help is only searched for its parts.
        if (c.code == 0 && (c.args.contains(QStringLiteral("--version")) || c.args.contains(QStringLiteral("-v")))) {
            EXPECT_EQ(r.out, c.inOut.value(0));
        }
        for (const QString& s : c.inOut)
            EXPECT_TRUE(r.out.contains(s)) << s.toStdString() << "\n" << r.out.toStdString();
        // A refusal leaves stdout empty, so a script reading it gets nothing, and the message
        // names the help option.
        if (c.code != 0) {
            EXPECT_TRUE(r.out.isEmpty());
            EXPECT_TRUE(r.err.contains(c.inErr)) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QStringLiteral("tarvex-pc --help"))) << r.err.toStdString();
            // The word is echoed without control characters and cut short.
            EXPECT_LT(r.err.size(), 600);
            // The size limit is for the case of 100000 letters, the character check for the one
            // with an escape sequence; only the line break is allowed below 0x20.
            for (QChar ch : r.err) EXPECT_TRUE(ch == QLatin1Char('\n') || ch.unicode() >= 0x20) << int(ch.unicode());
        }
    }
}
