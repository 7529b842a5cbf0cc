/*
 * Runs tarvex-flash on tables of command lines and compares its exit code, stdout and stderr with
 * what each row expects. Refused lines must end with 1 and leave the scale and the destination
 * file alone, help must end with 0 on stdout, and a few valid lines must get past the parser and
 * reach a port. The refused rows share one scale, one update file and one destination path, so
 * those are checked for traces once, after the last row has run.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "test_program_sim.h"

namespace {
using TestSupport::FlashRun;
FlashRun flash(const QStringList& args) { return TestSupport::runFlash(args); }

// DEV, HEX and DEST in a case stand for a live simulated scale, a good update file and a
// download destination; none of them may be touched by a refused command line.
QStringList expand(const QStringList& words, const QString& dev, const QString& hex, const QString& dest) {
    // The words are copied one by one, since replace() changes its string and the table is const.
    // Only capitals match, so the ".hex" at the end of kUrl is left alone when HEX is filled in.
    QStringList out;
    for (QString w : words)
        out << w.replace(QLatin1String("DEV"), dev)
                   .replace(QLatin1String("HEX"), hex)
                   .replace(QLatin1String("DEST"), dest);
    return out;
}

// A well-formed address, so that a row using it is refused for the rest of its words. It is on the
// loopback interface, which keeps even a wrongly accepted line on this machine.
const char* kUrl = "http://127.0.0.1:9/TarvexUK_APROM.hex";

#ifdef _WIN32
// The simulator needs a pseudo-terminal: on Windows a port that names no device stands in. A refused
// command line opens no port either way.
struct NoScale {
    // The name must not be empty, as the test asserts that before its first row. frames() is
    // always empty here, so on Windows the rows are judged by exit code, texts and the absent
    // destination file.
    QString device() const { return QStringLiteral("COM9"); }
    void stop() {}
    QStringList frames() const { return {}; }
};
using ScaleForParsing = NoScale;
#else
using ScaleForParsing = SimulatedScale;
#endif
}  // namespace

TEST(CliParse, EveryBadCommandLineIsAUsageErrorBeforeAnythingIsTouched) {
    ScaleForParsing sim;
    ASSERT_FALSE(sim.device().isEmpty());
    QTemporaryDir dir;
    const QString hex = dir.filePath(QStringLiteral("TarvexUK_APROM.hex"));
    {
        // The inner block closes f, which puts the records on disk before the first run.
        QFile f(hex);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Two Intel HEX records whose bytes each add up to 0 modulo 256. In the first,
        // 04+00+00+00+01+02+03+04 is 0E, and 0E+F2 is 100; the second is the end record, 01+FF.
        // With a valid file, a refusal has to come from the command line.
        f.write(":0400000001020304F2\n:00000001FF\n");
    }
    // Only the path is made here. The file must not exist yet, because its absence after the loop
    // is what shows that no download began.
    const QString dest = dir.filePath(QStringLiteral("dest.bin"));
    // Each row is a command line and a piece of the message it must cause. Near neighbours keep
    // different messages apart: "--port" at the end needs a value, "--port" with an empty word
    // needs one that is not empty, and "--port --reply-timeout" looks like an option. For the same
    // reason "--retries -1" is refused as an option and not as a number out of range. Limits are
    // tried from just outside, such as 3601 against 3600 and 1001 against 1000, and
    // 99999999999999999999 is too large for 64 bits.
    const struct {
        QStringList words;
        const char* says;
    } cases[] = {
        {{"program", "--port", "DEV", "--file", "HEX", "--verify-only", "yes"}, "unknown option \"--verify-only\""},
        {{"serial", "--port", "DEV", "--reply-timout", "1"}, "unknown option \"--reply-timout\""},
        {{"detect", "--prot", "DEV"}, "unknown option \"--prot\""},
        {{"detect", "--all=yes", "--port", "DEV"}, "--all takes no value"},
        {{"detect", "--all", "--port", "DEV", "--all"}, "--all is given more than once"},
        {{"serial", "--port", "DEV", "-x"}, "unknown option \"-x\""},
        {{"check", "--port", "DEV"}, "unknown option \"--port\""},
        {{"program", "--port", "DEV", "--file", "HEX", "stray"}, "unexpected argument \"stray\""},
        {{"ports", "stray"}, "unexpected argument"},
        {{"download", kUrl, "DEST", "stray"}, "unexpected argument \"stray\""},
        {{"download", kUrl}, "URL DEST is needed"},
        {{"program", "--port", "DEV", "--port", "DEV", "--file", "HEX"}, "are the same device"},
        {{"program", "--port", "DEV", "--file", "HEX", "--file", "HEX"}, "--file is given more than once"},
        {{"report", "--serial", "12345678", "--serial", "12345678"}, "--serial is given more than once"},
        {{"download", kUrl, "DEST", "--require-checksum", "--require-checksum"}, "more than once"},
        {{"serial", "--port", "DEV", "--reply-timeout", "1", "--reply-timeout", "2"}, "more than once"},
        {{"serial", "--port"}, "--port needs a value"},
        {{"check", "--server"}, "--server needs a value"},
        {{"program", "--port", "--reply-timeout", "1", "--file", "HEX"}, "\"--reply-timeout\" looks like an option"},
        {{"program", "--port", "DEV", "--file", "--reply-timeout", "1"}, "looks like an option"},
        {{"program", "--port", "DEV"}, "--file HEX is required"},
        {{"program", "--file", "HEX"}, "give --port DEV (once for each scale) or --all"},
        {{"verify", "--file", "HEX"}, "give --port DEV (once for each scale) or --all"},
        {{"program", "--all", "--all", "--file", "HEX"}, "--all is given more than once"},
        {{"update"}, "URL is needed"},
        {{"report"}, "give --serial NNNNNNNN, or --pending to send the kept records"},
        {{"serial", "--port", ""}, "--port needs a value that is not empty"},
        {{"serial", "--port="}, "not empty"},
        {{"detect", "--port", "DEV", "--port", ""}, "not empty"},
        {{"program", "--port", "DEV", "--file", ""}, "not empty"},
        {{"check", "--server", ""}, "not empty"},
        // The gateway's path goes after the address: nothing may follow it.
        {{"check", "--server", "http://127.0.0.1:9?x=1"}, "without a query (?) or fragment (#)"},
        {{"report", "--serial", "12345678", "--server", "http://127.0.0.1:9/#top"}, "without a query"},
        {{"update", kUrl, "--server", "http://127.0.0.1:9/?"}, "without a query"},
        {{"check", "--server", "127.0.0.1:9"}, "takes a web address"},
        {{"check", "--server", "ftp://127.0.0.1/"}, "takes a web address"},
        {{"download", kUrl, ""}, "DEST needs a file name that is not empty"},
        {{"serial", "--port", "DEV", "--reply-timeout", "0.0001"}, "from 0.001 to 3600"},
        {{"serial", "--port", "DEV", "--reply-timeout", "0"}, "from 0.001"},
        {{"serial", "--port", "DEV", "--reply-timeout", "nan"}, "from 0.001"},
        {{"serial", "--port", "DEV", "--reply-timeout", "3601"}, "from 0.001"},
        {{"serial", "--port", "DEV", "--reply-timeout", "soon"}, "from 0.001"},
        {{"download", kUrl, "DEST", "--retries", "-1"}, "looks like an option"},
        {{"download", kUrl, "DEST", "--retries", "two"}, "--retries takes a whole number"},
        {{"download", kUrl, "DEST", "--retries", "+3"}, "--retries takes a whole number"},
        {{"download", kUrl, "DEST", "--retries", "1001"}, "from 0 to 1000"},
        {{"download", kUrl, "DEST", "--max-size", " 100"}, "above 0"},
        {{"download", kUrl, "DEST", "--max-size", "0"}, "--max-size takes a whole number of bytes above 0"},
        {{"download", kUrl, "DEST", "--max-size", "1.5"}, "above 0"},
        {{"download", kUrl, "DEST", "--max-size", "99999999999999999999"}, "above 0"},
        {{"bogus"}, "unknown command \"bogus\""},
        {{}, "no command given"},
        {{"--reply-timeout", "1", "serial", "--port", "DEV"}, "unknown option \"--reply-timeout\""},
        {{"--version", "serial", "--port", "DEV"}, "--version takes no command"},
        {{"ports", "--quiet=1"}, "--quiet takes no value"},
        {{"--bogus"}, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        const QStringList words = expand(c.words, sim.device(), hex, dest);
        const FlashRun r = flash(words);
        // The loop has no test name for each row, so every failure message carries the expanded
        // command line. The checks are EXPECTs, so one bad row does not hide those after it.
        const std::string shown = words.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(r.code, 1) << shown << "\n" << r.err.toStdString();
        // Nothing may reach stdout, so a script that reads it never takes an error text for a
        // result.
        EXPECT_TRUE(r.out.isEmpty()) << shown;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << shown << "\n" << r.err.toStdString();
        // The program's name has to be the very first text on stderr, so a warning or log line
        // printed ahead of the message fails the row.
        EXPECT_TRUE(r.err.startsWith(QLatin1String("tarvex-flash"))) << "said before the usage error: " << shown;
        EXPECT_TRUE(r.err.contains(QLatin1String("usage: tarvex-flash"))) << shown;
        // One wording: none of the option parser's own sentences.
        for (const char* qt : {"Unknown option", "Missing value", "Unexpected value"})
            EXPECT_FALSE(r.err.contains(QLatin1String(qt))) << shown << "\n" << r.err.toStdString();
    }
    // Checked once for all rows: had any download row created its destination, the file would
    // still be there.
    EXPECT_FALSE(QFile::exists(dest));
    // The scale is stopped before its frames are read, so none can be added during the check. One
    // scale served every row, so a single frame means that some row opened the port and talked.
    sim.stop();
    EXPECT_TRUE(sim.frames().isEmpty()) << sim.frames().join(QLatin1Char(',')).toStdString();
}

TEST(CliParse, HelpGoesToStdoutAndExitsZero) {
    // The expected text is a prefix, and its length decides how much is fixed. "detect -h" stops
    // after "SECONDS]" and lets more follow, while the row with "--all" ends in a newline and so
    // fixes the whole usage line.
    const struct {
        QStringList words;
        const char* starts;
    } cases[] = {
        {{"--help"}, "usage: tarvex-flash COMMAND"},
        {{"-h"}, "usage: tarvex-flash COMMAND"},
        {{"help"}, "usage: tarvex-flash COMMAND"},
        {{"ports", "--help"}, "usage: tarvex-flash ports"},
        {{"detect", "-h"}, "usage: tarvex-flash detect [--port DEV]... [--reply-timeout SECONDS]"},
        {{"detect", "--all", "--help"},
         "usage: tarvex-flash detect [--port DEV]... [--reply-timeout SECONDS] [--all] [--log FILE]\n"},
        {{"serial", "--help"}, "usage: tarvex-flash serial --port DEV [--reply-timeout SECONDS]"},
        // Help wins over what else is on the line, and nothing is run.
        {{"program", "--port", "/dev/tarvex-no-such-port", "--help", "--bogus"},
         "usage: tarvex-flash program --file HEX [--port DEV]... [--all] [--sha256 HEX] [--sig FILE] [--reply-timeout "
         "SECONDS]"},
        {{"download", "--help"}, "usage: tarvex-flash download URL DEST [--retries N] [--max-size BYTES]"},
        {{"help", "check"}, "usage: tarvex-flash check [--server URL]"},
        {{"report", "--help"}, "usage: tarvex-flash report [--serial NNNNNNNN] [--pending] [--server URL]"},
    };
    for (const auto& c : cases) {
        const FlashRun r = flash(c.words);
        const std::string shown = c.words.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(r.code, 0) << shown << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(QLatin1String(c.starts))) << shown << "\n" << r.out.toStdString();
        // Wanted in the general help as well as in each command's own.
        EXPECT_TRUE(r.out.contains(QLatin1String("exit codes:"))) << shown;
        EXPECT_TRUE(r.err.isEmpty()) << shown << "\n" << r.err.toStdString();
    }
    // The line start, the indent and the spaces behind matter: "--all" also stands in the usage
    // line, so the bare word would be found even without a description.
    EXPECT_TRUE(flash({"detect", "--help"}).out.contains(QLatin1String("\n  --all   "))) << "the flag is described";
    const FlashRun v = flash({QStringLiteral("--version")});
    EXPECT_EQ(v.code, 0);
    // Compared whole, so nothing may be printed besides this one line.
    EXPECT_EQ(v.out, QStringLiteral("tarvex-flash 5.0\n"));
}

TEST(CliParse, ValuesMayFollowAnEqualsSignAndDetectTakesSeveralPorts) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test. The code below is still compiled on Windows, so
    // SimulatedScale has to be declared there as well.
    GTEST_SKIP() << "needs the simulated scale";
#endif
    // This serial differs from the 12345678 of a simulator started without options, so the number
    // printed must come from this scale.
    SimulatedScale sim({QStringLiteral("--serial"), QStringLiteral("24681357")});
    ASSERT_FALSE(sim.device().isEmpty());
    FlashRun r = flash(
        {QStringLiteral("serial"), QStringLiteral("--port=") + sim.device(), QStringLiteral("--reply-timeout=0.5")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("24681357\n"));
    // The shortest deadline is a deadline, not a usage error.
    r = flash({QStringLiteral("serial"), QStringLiteral("--port"), QStringLiteral("/dev/tarvex-no-such-port"),
               QStringLiteral("--reply-timeout"), QStringLiteral("0.001")});
    // 3 and not 1 shows that the parser took 0.001 and the run failed later, at the port. The
    // limit is inclusive, whereas 0.0001 is refused in the table above.
    EXPECT_EQ(r.code, 3) << r.err.toStdString();
    r = flash({QStringLiteral("detect"), QStringLiteral("--reply-timeout"), QStringLiteral("2"),
               QStringLiteral("--port"), QStringLiteral("/dev/tarvex-no-such-port"), QStringLiteral("--port"),
               sim.device()});
    // One port that answers is enough for 0. The port that does not exist comes first, so the
    // search must go on past it, and it adds no line to stdout.
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, sim.device() + QStringLiteral(" 24681357\n"));
}
