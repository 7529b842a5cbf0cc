#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/base/Trace.h"
#include "core/config/Settings.h"

namespace {
QStringList linesOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList tracesIn(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
}

// Puts environment variables back as they were.
class EnvGuard {
public:
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) saved_.push_back({n, qEnvironmentVariableIsSet(n), qgetenv(n)});
    }
    ~EnvGuard() {
        for (const auto& s : saved_) s.set ? qputenv(s.name, s.value) : qunsetenv(s.name);
    }

private:
    struct Saved {
        const char* name;
        bool set;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};
}  // namespace

TEST(Trace, ManyThreadsPastTheBoundGiveWholeLinesOneCutAndStillTheOutcome) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("trace.log"));
    ASSERT_TRUE(Trace::open(QFile::encodeName(path), QStringLiteral("the header")));
    Trace::line("test", QStringLiteral("two\nlines\x1b[2J"));
    const QString payload(200, QLatin1Char('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < 3000; ++i) Trace::line("test", QStringLiteral("%1.%2 %3").arg(t).arg(i).arg(payload));
        });
    for (std::thread& t : threads) t.join();
    Trace::outcome("test", QStringLiteral("the outcome"));
    Trace::line("test", QStringLiteral("detail after the cut"));
    Trace::close();
    Trace::line("test", QStringLiteral("after the close"));
    EXPECT_FALSE(Trace::on());

    EXPECT_LE(QFileInfo(path).size(), Trace::kMaxBytes);
    EXPECT_GT(QFileInfo(path).size(), Trace::kMaxBytes - Trace::kOutcomeReserve - 1000);
    const QStringList lines = linesOf(path);
    ASSERT_GE(lines.size(), 4);
    const QRegularExpression shape(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (trace|test) \S)"));
    for (const QString& l : lines) ASSERT_TRUE(shape.match(l).hasMatch()) << l.toStdString();
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(" trace the header")));
    EXPECT_TRUE(lines.at(1).endsWith(QStringLiteral(" test two\\nlines\\x1b[2J")));
    int cuts = 0;
    for (const QString& l : lines.mid(2, lines.size() - 4)) EXPECT_TRUE(l.endsWith(payload)) << l.toStdString();
    for (const QString& l : lines) cuts += l.contains(QStringLiteral("trace cut here")) ? 1 : 0;
    EXPECT_EQ(cuts, 1);
    EXPECT_TRUE(lines.at(lines.size() - 2).contains(QStringLiteral("trace cut here")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" test the outcome")));
}

TEST(Trace, CommandLinesLoseThePasswordsOfTheirAddresses) {
    EXPECT_EQ(Trace::commandLine({QStringLiteral("tarvex-flash"), QStringLiteral("download"),
                                  QStringLiteral("https://ann:s3cr@t@example.com/f.hex?a=b"), QStringLiteral("my file"),
                                  QStringLiteral("--server=http://bob:pw@127.0.0.1:8/")}),
              QStringLiteral(
                  "tarvex-flash download https://example.com/f.hex?a=b 'my file' --server=http://127.0.0.1:8/"));
}

TEST(RunTrace, OnlyTheNewestTenRunsAreKept) {
    QTemporaryDir dir;
    QStringList runs;
    for (int day = 10; day < 22; ++day)
        runs << QStringLiteral("tarvex-pc-202501%1T120000.000Z-%2.log").arg(day).arg(99 + day);
    const QStringList others{QStringLiteral("tarvex-pc-notes.log"), QStringLiteral("readme.txt")};
    for (const QString& name : runs + others) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    Trace::removeOldRuns(dir.path(), 10);
    QStringList expected = runs.mid(2) + others;
    expected.sort();
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left, expected);
}

// Where the platform keeps a user's state, and its default under the home folder.
#ifdef _WIN32
constexpr const char* kStateVar = "LOCALAPPDATA";
constexpr const char* kHomeVar = "USERPROFILE";
constexpr const char* kStateDefault = "/AppData/Local";
#else
constexpr const char* kStateVar = "XDG_STATE_HOME";
constexpr const char* kHomeVar = "HOME";
constexpr const char* kStateDefault = "/.local/state";
#endif

TEST(RunTrace, TheWindowProgramsStartMakesOneTraceInTheStateFolder) {
    EnvGuard env{kStateVar, kHomeVar};
    QTemporaryDir state, home;
    qputenv(kStateVar, QFile::encodeName(state.path()));
    ASSERT_TRUE(
        App::StartRunTrace({QStringLiteral("tarvex-pc"), QStringLiteral("-platform"), QStringLiteral("offscreen")}));
    EXPECT_TRUE(Trace::on());
    Trace::close();
    const QString folder = state.filePath(QStringLiteral("TarvexUK/logs"));
    const QStringList made = tracesIn(folder);
    ASSERT_EQ(made.size(), 1);
    EXPECT_TRUE(made.first().contains(QStringLiteral("-%1.log").arg(QCoreApplication::applicationPid())));
    const QString header = linesOf(QDir(folder).filePath(made.first())).value(0);
    EXPECT_TRUE(header.contains(QStringLiteral(" trace tarvex-pc ") + App::versionNumber())) << header.toStdString();
    EXPECT_TRUE(header.contains(QStringLiteral("command line: tarvex-pc -platform offscreen"))) << header.toStdString();

    // Unset or relative: the home folder's default.
    qputenv(kHomeVar, QFile::encodeName(home.path()));
#ifdef _WIN32
    const QString homeFolder = QDir::homePath();  // Qt asks the user's profile, not the environment
#else
    const QString homeFolder = home.path();
#endif
    for (const char* value : {"", "relative/state"}) {
        qputenv(kStateVar, value);
        EXPECT_EQ(Trace::runFolder(), homeFolder + QLatin1String(kStateDefault) + QStringLiteral("/TarvexUK/logs"));
    }
    // A folder that cannot be made: no trace, and nothing else happens.
    const QString blocked = home.filePath(QStringLiteral("a-file"));
    QFile f(blocked);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    qputenv(kStateVar, QFile::encodeName(blocked));
    EXPECT_FALSE(App::StartRunTrace({QStringLiteral("tarvex-pc")}));
    EXPECT_FALSE(Trace::on());
}

#ifndef _WIN32
namespace {
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
}  // namespace

// The traces say what the user did and where: only the user may read them, whatever the umask.
TEST(RunTrace, TheFolderAndItsTracesAreTheUsersAlone) {
    QTemporaryDir state;
    const QString base = state.filePath(QStringLiteral("TarvexUK"));
    const QString folder = base + QStringLiteral("/logs");
    const mode_t umaskBefore = ::umask(002);
    ASSERT_TRUE(Trace::openRun(folder, QStringLiteral("made")));
    Trace::close();
    EXPECT_EQ(modeOf(base), 0700);
    EXPECT_EQ(modeOf(folder), 0700);
    // A folder made wider before, by an older version or by hand, is narrowed; one that others
    // may write in may hold what they put there, and is refused.
    for (const int wider : {0755, 0777, 0710}) {
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), mode_t(wider)), 0);
        const bool others = wider & 022;
        EXPECT_EQ(Trace::openRun(folder, QStringLiteral("again")), !others) << std::oct << wider;
        Trace::close();
        EXPECT_EQ(modeOf(folder), others ? wider : 0700) << std::oct << wider;
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    ::umask(umaskBefore);
    const QStringList made = tracesIn(folder);
    ASSERT_FALSE(made.isEmpty());  // runs within one millisecond share a name
    for (const QString& name : made) EXPECT_EQ(modeOf(QDir(folder).filePath(name)), 0600) << name.toStdString();
}
#endif
