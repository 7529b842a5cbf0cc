// tarvex-flash --json: every command's stdout is JSON Lines alone, with the documented fields.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "ServerProcess.h"
#include "TestSupport.h"
#include "test_program_fake.h"
#include "test_program_sim.h"

namespace {
// The sample update file in `dir`; empty when it could not be written.
QString writeSampleUpdate(const QTemporaryDir& dir) {
    // The file is closed, and so flushed, when f goes out of scope on return, so the image is on
    // disk before a caller hands the path on. A failed open or a negative write count gives a null
    // string, which callers test with isEmpty().
    const QString path = dir.filePath(QStringLiteral("update.hex"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(toIntelHex(sampleImage())) < 0) return {};
    return path;
}

struct JsonCase {
    // Also the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    QStringList words;  // DEV, DEV2: simulated scales; HEX: the update file; URL, SERVER, DEST
    // Added after DEV2's --serial option. DEV gets no extra options, so a case can make one scale
    // refuse while the other behaves as usual.
    QStringList dev2Options;
    int exitCode;
    int results;            // result objects before the final one
    QStringList phases;     // progress phases that must appear
    // Looked at only when exitCode is not 0; a run that ends with 0 must print no error object at
    // all.
    const char* errorKind;  // the kind of the error object a failing run carries
    // Checked on the results before the final one, so it may stay empty where results is 0, as in
    // UsageError.
    const char* resultKey;  // a field every result carries
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JsonCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class CliJson : public ::testing::TestWithParam<JsonCase> {};
}  // namespace

TEST_P(CliJson, StdoutIsOneObjectALineWithTheDocumentedFields) {
    const JsonCase& c = GetParam();
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir);
    ASSERT_FALSE(hex.isEmpty());
    SimulatedScale dev({QStringLiteral("--serial"), QStringLiteral("12345678")});
    SimulatedScale dev2(QStringList{QStringLiteral("--serial"), QStringLiteral("87654321")} + c.dev2Options);
    // The server is given the directory that holds the sample, so URL and HEX lead to the same
    // image.
    ServerProcess server({QStringLiteral("--files"), dir.path(), QStringLiteral("--update"), QStringLiteral("Y")});
    ASSERT_TRUE(server.started());
    QStringList words;
    // Each word is copied because replace() edits in place and the case is const. DEV2 has to go
    // before DEV: the other way round, "DEV2" would turn into the first scale's device with a 2
    // behind it. The match is case-sensitive, so "--server" stays as it is while "SERVER" becomes
    // the base URL.
    for (QString w : c.words)
        words << w.replace(QLatin1String("DEV2"), dev2.device())
                     .replace(QLatin1String("DEV"), dev.device())
                     .replace(QLatin1String("HEX"), hex)
                     .replace(QLatin1String("URL"), server.baseUrl() + QStringLiteral("/update.hex"))
                     .replace(QLatin1String("DOWN"),
                              QStringLiteral("http://127.0.0.1:%1/update.hex").arg(TestSupport::closedPort()))
                     .replace(QLatin1String("SERVER"), server.baseUrl())
                     .replace(QLatin1String("DEST"), dir.filePath(QStringLiteral("copy.hex")));
    // Short scale deadlines where a command talks to a scale.
    const QStringList fast = c.words.contains(QLatin1String("--port"))
                                 ? QStringList{QStringLiteral("--reply-timeout"), QStringLiteral("0.3")}
                                 : QStringList{};
    const TestSupport::FlashRun r = TestSupport::runFlash(words + fast + QStringList{QStringLiteral("--json")});
    ASSERT_EQ(r.code, c.exitCode) << r.err.toStdString();

    QList<QJsonObject> events;
    // The empty piece after the last newline is skipped. Each other line must parse by itself: two
    // objects on one line fail too, since the parser reports text after the first as an error.
    for (const QString& line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        ASSERT_TRUE(doc.isObject()) << line.toStdString();
        events << doc.object();
        // toString() gives an empty string for a missing field and for one that is not a string,
        // so one check covers both.
        EXPECT_FALSE(doc.object().value(QStringLiteral("type")).toString().isEmpty()) << line.toStdString();
        EXPECT_TRUE(doc.object().value(QStringLiteral("time")).isString()) << line.toStdString();
    }
    // first() and last() need a list that is not empty, and a start object plus a final result is
    // the least a run may print.
    ASSERT_GE(events.size(), 2);
    const QJsonObject& first = events.first();
    EXPECT_EQ(first.value(QStringLiteral("type")).toString(), QStringLiteral("start"));
    EXPECT_EQ(first.value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(first.value(QStringLiteral("command")).toString(), c.words.first());
    const QJsonObject& last = events.last();
    EXPECT_EQ(last.value(QStringLiteral("type")).toString(), QStringLiteral("result"));
    EXPECT_TRUE(last.value(QStringLiteral("final")).toBool());
    // The default of -1 matters: with the usual 0, a missing exit_code would pass in the cases
    // that expect success.
    EXPECT_EQ(last.value(QStringLiteral("exit_code")).toInt(-1), c.exitCode);

    int results = 0, finals = 0;
    QStringList phases, errorKinds;
    for (const QJsonObject& e : events) {
        const QString type = e.value(QStringLiteral("type")).toString();
        // A result without "final" reads as false here and is counted as an ordinary result below.
        if (type == QLatin1String("result") && e.value(QStringLiteral("final")).toBool()) ++finals;
        else if (type == QLatin1String("result")) {
            ++results;
            EXPECT_TRUE(e.contains(QLatin1String(c.resultKey))) << QJsonDocument(e).toJson().toStdString();
            EXPECT_TRUE(e.value(QStringLiteral("exit_code")).isDouble());
        } else if (type == QLatin1String("progress")) {
            phases << e.value(QStringLiteral("phase")).toString();
            EXPECT_TRUE(e.value(QStringLiteral("done")).isDouble());
        } else if (type == QLatin1String("error")) {
            errorKinds << e.value(QStringLiteral("kind")).toString();
            EXPECT_FALSE(e.value(QStringLiteral("message")).toString().isEmpty());
        }
    }
    // Together with the check on the last object, this means that no final result comes earlier in
    // the output.
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(results, c.results);
    // Order and repeats are left open: a phase only has to occur at least once.
    for (const QString& phase : c.phases) EXPECT_TRUE(phases.contains(phase)) << phase.toStdString();
    if (c.exitCode != 0)
        EXPECT_TRUE(errorKinds.contains(QLatin1String(c.errorKind))) << errorKinds.join(u' ').toStdString();
    else EXPECT_TRUE(errorKinds.isEmpty());
}

// The results column counts items, whether they went well or not: ProgramTwoOneFailing has 2
// although DEV2 refuses, and DownloadServerDown still has 1. VerifyDiffers gets its difference
// from a newly started scale that nothing has programmed with the sample. The lambda turns the
// name field into the end of the test's name, such as "/Detect".
INSTANTIATE_TEST_SUITE_P(
    Commands, CliJson,
    ::testing::Values(
        JsonCase{"Ports", {"ports"}, {}, 0, 1, {}, "", "ports"},
        JsonCase{"Detect", {"detect", "--port", "DEV", "--port", "DEV2", "--all"}, {}, 0, 2, {}, "", "serial"},
        JsonCase{"Serial", {"serial", "--port", "DEV"}, {}, 0, 1, {}, "", "serial"},
        JsonCase{"ProgramOne",
                 {"program", "--port", "DEV", "--file", "HEX"},
                 {},
                 0,
                 1,
                 {"serial", "write", "verify"},
                 "",
                 "outcome"},
        JsonCase{"ProgramTwoOneFailing",
                 {"program", "--port", "DEV", "--port", "DEV2", "--file", "HEX"},
                 {"--refuse-program", "0000:always"},
                 3,
                 2,
                 {"write", "verify"},
                 "no_scale",
                 "outcome"},
        JsonCase{
            "VerifyDiffers", {"verify", "--port", "DEV", "--file", "HEX"}, {}, 6, 1, {"verify"}, "differs", "outcome"},
        JsonCase{"Download", {"download", "URL", "DEST"}, {}, 0, 1, {"download"}, "", "bytes"},
        JsonCase{"DownloadServerDown", {"download", "DOWN", "DEST", "--retries", "0"}, {}, 5, 1, {}, "network", "url"},
        JsonCase{"Check", {"check", "--server", "SERVER"}, {}, 0, 1, {}, "", "latest"},
        JsonCase{"Report", {"report", "--serial", "12345678", "--server", "SERVER"}, {}, 0, 1, {}, "", "date"},
        JsonCase{"Update",
                 {"update", "URL", "--port", "DEV", "--server", "SERVER"},
                 {},
                 0,
                 1,
                 {"serial", "download", "write", "verify", "report"},
                 "",
                 "outcome"},
        JsonCase{"UsageError", {"program", "--bogus"}, {}, 1, 0, {}, "usage", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliJsonQuiet, QuietLeavesStderrEmptyAndTheEventsWhole) {
    SimulatedScale sim;
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString hex = writeSampleUpdate(dir);
    ASSERT_FALSE(hex.isEmpty());
    const TestSupport::FlashRun r =
        TestSupport::runFlash({QStringLiteral("program"), QStringLiteral("--port"), sim.device(),
                               QStringLiteral("--file"), hex, QStringLiteral("--json"), QStringLiteral("--quiet")});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    // Fields counted from the end: the output closes with a newline, so field -1 is empty and -2
    // is the last line. For "a\nb\n" this gives "b".
    const QString last = r.out.section(QLatin1Char('\n'), -2, -2);
    // This compares raw text, so it also fixes the compact spacing and "type" as the first key. A
    // QJsonObject written by QJsonDocument would have its keys sorted instead.
    EXPECT_TRUE(last.startsWith(QStringLiteral("{\"type\":\"result\""))) << r.out.right(200).toStdString();
    EXPECT_TRUE(last.contains(QStringLiteral("\"final\":true"))) << last.toStdString();
}
