/*
 * Turns the words of a command line into a checked Parsed value and writes the program's text
 * output. One table of commands and options drives both the parsing and most of the help. parse()
 * calls parseWords() to find the command, and parseCommand() then reads its options, tests each
 * value and runs the command's own check; the result carries the function to run, or a text for
 * help, version or a usage error. The rest keeps argument bytes intact through QString, strips
 * login data from printed lines and draws progress. err() and lastError() share the last message.
 */
#include "cli/Cli.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "cli/Events.h"
#include "core/base/Text.h"
#include "core/config/Settings.h"
#include "core/net/Http.h"
#include "core/wiring/SystemConfig.h"

namespace Cli {

// A value from the command line wins over the command's default, and that over the caller's
// fallback. Of several values the last one counts.
QString Args::value(const QString& name, const QString& fallback) const {
    const QStringList v = all(name);
    return v.isEmpty() ? defaults.value(name, fallback) : v.last();
}

// Gives 0 for an option that has neither a value nor a default, because toLongLong() returns 0 for
// text that is not a number.
qint64 Args::number(const QString& name) const { return value(name).toLongLong(); }

namespace {
// Selects the test in checkValue(). Text refuses an empty value where AnyText lets it pass; Flag
// marks an option without a value.
enum class Kind { Text, AnyText, Seconds, Count, Bytes, Flag, Digest, Server };
constexpr qint64 kMaxCount = 1000;
// Bits for OptionSpec::flags. parseCommand() looks at them only for options that take a value: a
// Flag given twice is refused whatever is set here.
enum Flag : unsigned { Repeatable = 1, Required = 2 };

// One row serves the parser, the value check, the usage line and the help. The default is a text
// because it is read through Args::value() like a given one; it does not pass through
// checkValue(), so it must be valid as written.
struct OptionSpec {
    QString name, valueName, help;
    Kind kind;
    unsigned flags;
    QString defaultValue = {};  // what a command reads when the option is not given; said in the help
};

// One command: how it is described, what it accepts and the function that carries it out.
struct CommandSpec {
    QString name, words;  // words: the positional arguments, e.g. "URL DEST"
    QString summary;
    QList<OptionSpec> options;
    Command run;
    // What else is wrong with a command line that passed the options' own checks, or nothing.
    QString (*check)(const Args&) = nullptr;
    // Counts the spaces, so the names must be separated by exactly one: "URL DEST" has one space
    // and gives 2, an empty text gives 0.
    qsizetype wordCount() const { return words.isEmpty() ? 0 : words.count(QLatin1Char(' ')) + 1; }
};

// Options every command takes.
const QList<OptionSpec>& everyCommand() {
    // parseCommand() registers these as flags, so an option with a value cannot go here; --log is
    // added to each command in commands() instead. Both names also stand in parseWords(), which
    // accepts them before the command, and in the text of overview(), so a change here is needed
    // there too.
    static const QList<OptionSpec> list{
        {QStringLiteral("json"), QString(),
         QStringLiteral("events as JSON Lines on stdout (one object a line); human text stays on stderr"), Kind::Flag,
         0},
        {QStringLiteral("quiet"), QString(), QStringLiteral("no messages or progress on stderr"), Kind::Flag, 0},
    };
    return list;
}

// DEST is the second positional word. parseCommand() has compared the word count before this runs,
// so an empty text here means an empty argument, not an absent one.
QString destinationGiven(const Args& a) {
    // Caught here, before any file call is made with an empty name.
    return a.positional.value(1).isEmpty() ? QStringLiteral("DEST needs a file name that is not empty") : QString();
}

// The two answers are equal when both options are given and when neither is, so one comparison
// refuses both cases.
QString serialOrPending(const Args& a) {
    if (a.has(QStringLiteral("serial")) == a.has(QStringLiteral("pending")))
        return QStringLiteral("give --serial NNNNNNNN, or --pending to send the kept records");
    return {};
}

// Enough for update, which may run with neither --port nor --all; scalesNamed() adds that demand
// for the commands that need a scale named.
QString portsDistinct(const Args& a) { return samePortsProblem(a.all(QStringLiteral("port"))); }

QString scalesNamed(const Args& a) {
    if (!a.has(QStringLiteral("port")) && !a.has(QStringLiteral("all")))
        return QStringLiteral("give --port DEV (once for each scale) or --all");
    return portsDistinct(a);
}

// Exactly one of --out and --out-dir must be given. A single output file also needs exactly one
// --port and no --all, since --all may find several scales. The closing call matters for
// --out-dir, where no port has been asked for yet.
QString readDestination(const Args& a) {
    const bool out = a.has(QStringLiteral("out")), dir = a.has(QStringLiteral("out-dir"));
    if (out == dir) return QStringLiteral("give --out FILE for one scale, or --out-dir DIR");
    if (out && (a.has(QStringLiteral("all")) || a.all(QStringLiteral("port")).size() != 1))
        return QStringLiteral("--out FILE takes one --port DEV; several scales go to --out-dir DIR");
    if (a.value(out ? QStringLiteral("out") : QStringLiteral("out-dir")).isEmpty())
        return QStringLiteral("the file or folder name must not be empty");
    return scalesNamed(a);
}

const QList<CommandSpec>& commands() {
    // Built once, on the first call. The lambda lets several commands share the option rows
    // declared at its top; the order of the list is the order in overview().
    static const QList<CommandSpec> list = [] {
        // Read through replyTimeoutMs(), which takes the run's configuration when it is not given.
        const OptionSpec replyTimeout{QStringLiteral("reply-timeout"), QStringLiteral("SECONDS"),
                                      QStringLiteral("how long to wait for each reply of the scale (default %1)")
                                          .arg(App::kDefaultScaleReplyMs / 1000.0),
                                      Kind::Seconds, 0};
        // Has no default here: gateway() falls back to the configured server when the option is
        // not given.
        const OptionSpec server{QStringLiteral("server"), QStringLiteral("URL"),
                                QStringLiteral("the maker's web server to ask instead of the built-in one"),
                                Kind::Server, 0};
        // Only the name and the value name are common; each command words its own help and decides
        // whether the port is required or repeatable.
        const auto port = [](const QString& help, unsigned flags) {
            return OptionSpec{QStringLiteral("port"), QStringLiteral("DEV"), help, Kind::Text, flags};
        };
        // For commands that work on several scales. detect has a row of its own, because there
        // --all changes what is printed.
        const OptionSpec all{QStringLiteral("all"), QString(),
                             QStringLiteral("every port where a scale answers (among --port, if given)"), Kind::Flag,
                             0};
        const OptionSpec file{QStringLiteral("file"), QStringLiteral("HEX"),
                              QStringLiteral("the update file, in Intel HEX"), Kind::Text, Required};
        const OptionSpec retries{QStringLiteral("retries"), QStringLiteral("N"),
                                 QStringLiteral("how often a failed transfer is tried again"), Kind::Count, 0,
                                 QStringLiteral("3")};
        // The default is made from the constant, so the help and the value read by the command
        // cannot drift apart.
        const OptionSpec maxSize{QStringLiteral("max-size"), QStringLiteral("BYTES"),
                                 QStringLiteral("stop when the file grows past this size"), Kind::Bytes, 0,
                                 QString::number(kMaxUpdateFileBytes)};
        const OptionSpec requireChecksum{QStringLiteral("require-checksum"), QString(),
                                         QStringLiteral(
                                             "refuse the file when its maker published no checksum beside it"),
                                         Kind::Flag, 0};
        QList<CommandSpec> list{
            {QStringLiteral("ports"),
             {},
#ifdef _WIN32
             QStringLiteral("list the candidate serial ports (COM1, COM3, ...) in scan order, one a line"),
#else
             QStringLiteral("list the candidate serial ports in scan order, one a line; after a tab, where known, the "
                            "adapter's driver and its /dev/serial/by-id/ name"),
#endif
             {},
             cmdPorts},
            {QStringLiteral("detect"),
             {},
             QStringLiteral("find the scale like the port window; prints \"DEV SERIAL\", for every scale with --all"),
             {port(QStringLiteral("try only these devices, in this order; without --all the first that answers wins"),
                   Repeatable),
              replyTimeout,
              {QStringLiteral("all"), QString(),
               QStringLiteral("print every scale that answers, one \"DEV SERIAL\" a line in port order"), Kind::Flag,
               0}},
             cmdDetect},
            {QStringLiteral("serial"),
             {},
             QStringLiteral("read the scale's serial number; prints its 8 characters"),
             {port(QStringLiteral("the scale's serial device"), Required), replyTimeout},
             cmdSerial},
            {QStringLiteral("program"),
             {},
             QStringLiteral("program scales with an update file and verify them; several at once with --port "
                            "more than once or --all"),
             {port(QStringLiteral("a scale's serial device; once for each scale"), Repeatable),
              all,
              file,
              {QStringLiteral("sha256"), QStringLiteral("HEX"),
               QStringLiteral("the file's SHA-256 as its maker published it; refused if it differs"), Kind::Digest, 0},
              {QStringLiteral("sig"), QStringLiteral("FILE"),
               QStringLiteral(
                   "the maker's Ed25519 signature of the file; refused unless a key of this program verifies it"),
               Kind::Text, 0},
              replyTimeout},
             cmdProgram,
             scalesNamed},
            {QStringLiteral("verify"),
             {},
             QStringLiteral("read every block of the scales back and compare it with an update file; writes nothing"),
             {port(QStringLiteral("a scale's serial device; once for each scale"), Repeatable), all, file,
              replyTimeout},
             cmdVerify,
             scalesNamed},
            {QStringLiteral("read"),
             {},
             QStringLiteral("read scales whole back into Intel HEX files, each with FILE.sha256 beside it; writes "
                            "nothing to the scale; several at once with --port more than once or --all"),
             {port(QStringLiteral("a scale's serial device; once for each scale"), Repeatable),
              all,
              {QStringLiteral("out"), QStringLiteral("FILE"),
               QStringLiteral("the HEX file of one scale (never through a link; replaced only when whole)"),
               Kind::Text, 0},
              {QStringLiteral("out-dir"), QStringLiteral("DIR"),
               QStringLiteral("the folder for several scales' files, one SERIAL.hex a scale"), Kind::Text, 0},
              replyTimeout},
             cmdRead,
             readDestination},
            {QStringLiteral("update"),
             QStringLiteral("URL"),
             QStringLiteral("the whole update: find the scales, download and check the update file, program and "
                            "verify every scale at once, record each on the server"),
             {port(QStringLiteral("a scale's serial device; once for each scale (default: the first scale found)"),
                   Repeatable),
              all,
              retries,
              maxSize,
              requireChecksum,
              {QStringLiteral("no-report"), QString(), QStringLiteral("do not record the updates on the server"),
               Kind::Flag, 0},
              server,
              replyTimeout},
             cmdUpdate,
             portsDistinct},
            {QStringLiteral("download"),
             QStringLiteral("URL DEST"),
             QStringLiteral("download a file, resuming after a broken transfer"),
             {retries, maxSize, requireChecksum},
             cmdDownload,
             destinationGiven},
            {QStringLiteral("check"),
             {},
             QStringLiteral("ask the server for the latest program version and whether a scale update is available"),
             {server},
             cmdCheck},
            {QStringLiteral("report"),
             {},
             QStringLiteral("record today's update of a scale on the server, after the updates kept because "
                            "they could not be recorded; with --pending only those"),
             {{QStringLiteral("serial"), QStringLiteral("NNNNNNNN"), QStringLiteral("the scale's serial number"),
               Kind::AnyText, 0},
              {QStringLiteral("pending"), QString(),
               QStringLiteral("send the kept records of updates the server has not recorded yet; exit 0 when none "
                              "is left, 5 when some remain"),
               Kind::Flag, 0},
              server},
             cmdReport,
             serialOrPending},
        };
        // Every command can keep a support trace.
        const OptionSpec log{QStringLiteral("log"), QStringLiteral("FILE"),
                             QStringLiteral("write a support trace of this run to FILE (replaced)"), Kind::Text, 0};
        // Appended last, so it also comes last among each command's own options in the help.
        // Commands added to the list above get it without further work.
        for (CommandSpec& c : list) c.options << log;
        return list;
    }();
    return list;
}

// Plain text for overview() and commandHelp(). Nothing ties it to the codes the commands return,
// so a changed code has to be changed here as well.
const char* kExitCodes =
    "exit codes: 0 done, 1 usage, 2 unusable input (update file, checksum, signature, serial number, link),\n"
    "            3 the scale did not answer, communication failed, or its port cannot be used (busy,\n"
    "              no permission, cannot be opened) or there is none to try,\n"
    "            4 the scale refused its serial number,\n"
    "            5 network or server failure, 6 verify: the scale does not hold the update file,\n"
    "            7 stopped by a signal (Ctrl-C)\n"
    "With several scales: 0 only when every scale succeeded, else the worst scale's code in this\n"
    "order, worst first: 7, 3, 4, 2, 6, 5.";

// Goes through the options twice so that the required ones come first, without brackets. For
// serial this gives "tarvex-flash serial --port DEV [--reply-timeout SECONDS] [--log FILE]"; a
// repeatable option gets "..." after its bracket.
QString usageLine(const CommandSpec& c) {
    QString line = QStringLiteral("tarvex-flash ") + c.name;
    if (!c.words.isEmpty()) line += QLatin1Char(' ') + c.words;
    for (const OptionSpec& o : c.options)
        if (o.flags & Required) line += QStringLiteral(" --%1 %2").arg(o.name, o.valueName);
    for (const OptionSpec& o : c.options)
        if (!(o.flags & Required))
            line += o.kind == Kind::Flag
                        ? QStringLiteral(" [--%1]").arg(o.name)
                        : QStringLiteral(" [--%1 %2]%3").arg(o.name, o.valueName, o.flags & Repeatable ? "..." : "");
    return line;
}

// The general help, also attached to usage errors that arise before a command is known.
QString overview() {
    QString text = QStringLiteral("usage: tarvex-flash COMMAND [options]\n");
    for (const CommandSpec& c : commands()) text += QStringLiteral("  %1\n      %2\n").arg(usageLine(c), c.summary);
    text +=
        QStringLiteral("  tarvex-flash --version\n"
                       "every command also takes:\n"
                       "  --json      events as JSON Lines on stdout (one object a line); human text stays on stderr\n"
                       "  --quiet     no messages or progress on stderr\n"
                       "  --log FILE  write a support trace of this run to FILE (replaced)\n"
                       "'tarvex-flash COMMAND --help' describes a command's options.\n");
    return text + QLatin1String(kExitCodes) +
           QStringLiteral("\nQuestions and problems go to the maker's support, %1, with the trace of the run that "
                          "failed (--log FILE).\n")
               .arg(Settings::fromBuild().supportAddress);
}

QString commandHelp(const CommandSpec& c) {
    QString text = QStringLiteral("usage: %1\n%2\noptions:\n").arg(usageLine(c), c.summary);
    // Pads the names to 26 characters. Longer names are not cut; they only push their help text to
    // the right. "--reply-timeout SECONDS" has 23 and gets three spaces of padding.
    const auto row = [](const QString& names, const QString& help) {
        return QStringLiteral("  %1 %2\n").arg(names.leftJustified(26), help);
    };
    for (const OptionSpec& o : c.options)
        text += row(o.kind == Kind::Flag ? QStringLiteral("--%1").arg(o.name)
                                         : QStringLiteral("--%1 %2").arg(o.name, o.valueName),
                    o.help + (o.flags & Required ? QStringLiteral(" (required)") : QString()) +
                        (o.defaultValue.isEmpty() ? QString() : QStringLiteral(" (default %1)").arg(o.defaultValue)));
    for (const OptionSpec& o : everyCommand()) text += row(QStringLiteral("--%1").arg(o.name), o.help);
    text += row(QStringLiteral("-h, --help"), QStringLiteral("this text"));
    return text + QLatin1String(kExitCodes);
}

// Fills in only the action and the text. The command name is left empty for parseWords() or
// parse() to set.
Parsed usageError(const QString& what, const QString& usage) {
    Parsed p;
    p.action = Parsed::Action::Usage;
    p.text = what + QLatin1Char('\n') + usage;
    return p;
}

// For errors inside a known command: shows that command's usage line and points to its help
// instead of printing the whole overview.
Parsed usageError(const CommandSpec& c, const QString& what) {
    return usageError(
        QStringLiteral("tarvex-flash %1: %2").arg(c.name, what),
        QStringLiteral("usage: %1\n'tarvex-flash %2 --help' describes its options.").arg(usageLine(c), c.name));
}

// Writes ms only on success; replyTimeoutMs() relies on that to keep its configured value. "2.5"
// gives 2500, "0.0004" is refused because it comes to 0.4 ms, and "3600" is the largest value
// accepted. The range test is written as a negation so that NaN, for which every comparison is
// false, is refused too.
bool secondsToMs(const QString& text, int& ms) {
    bool ok = false;
    const double milliseconds = text.toDouble(&ok) * 1000;
    // Below a millisecond would round to 0, which means "the default" to the link.
    if (!ok || !(milliseconds >= 1 && milliseconds <= 3600 * 1000)) return false;
    // Rounded rather than cut, because the multiplication may land just below a whole number.
    ms = static_cast<int>(std::lround(milliseconds));
    return true;
}

// What is wrong with one option value, or an empty text.
QString checkValue(const OptionSpec& o, const QString& v) {
    // "--port --reply-timeout 1" must not take an option as the port's name.
    if (v.startsWith(QLatin1Char('-')))
        return QStringLiteral("--%1 needs a value, but \"%2\" looks like an option").arg(o.name, v);
    // Values with a leading minus were turned away above for every kind, so a file named -x has to
    // be given as ./-x.
    switch (o.kind) {
        case Kind::Flag:
        // AnyText passes even an empty value on to the command.
        case Kind::AnyText: return {};
        case Kind::Digest:
            // Upper and lower case digits both count; 64 of them spell the 32 bytes of a SHA-256.
            return v.size() == 64 && std::all_of(v.begin(), v.end(), [](QChar ch) { return isxdigit(ch.toLatin1()); })
                       ? QString()
                       : QStringLiteral("--%1 takes 64 hexadecimal digits").arg(o.name);
        case Kind::Text:
            return v.isEmpty() ? QStringLiteral("--%1 needs a value that is not empty").arg(o.name) : QString();
        case Kind::Server: {
            if (v.isEmpty()) return QStringLiteral("--%1 needs a value that is not empty").arg(o.name);
            // The gateway's path is joined to this address: a query or a fragment would swallow it.
            const QUrl url(v, QUrl::StrictMode);
            if (!isWebAddress(url))
                return QStringLiteral("--%1 takes a web address: http:// or https:// and a host").arg(o.name);
            // The plain search for the two characters refuses them wherever they stand in the
            // text, whatever QUrl made of it.
            if (url.hasQuery() || url.hasFragment() || v.contains(QLatin1Char('?')) || v.contains(QLatin1Char('#')))
                return QStringLiteral("--%1 takes the server's address alone, without a query (?) or fragment (#)")
                    .arg(o.name);
            return {};
        }
        case Kind::Seconds: {
            int ms = 0;
            // The converted number is dropped here. replyTimeoutMs() converts the text again with
            // the same function, so a value accepted now cannot fail there.
            return secondsToMs(v, ms) ? QString()
                                      : QStringLiteral("--%1 takes a number of seconds from 0.001 to 3600").arg(o.name);
        }
        case Kind::Count: {
            // Plain digits only, and few enough that a server failing for ever still ends the run.
            const auto n = parseHttpLength(v.toLatin1());
            // 0 is allowed and means no second try; 1000 is the last value accepted.
            return n && *n <= kMaxCount
                       ? QString()
                       : QStringLiteral("--%1 takes a whole number from 0 to %2").arg(o.name).arg(kMaxCount);
        }
        case Kind::Bytes: {
            const auto n = parseHttpLength(v.toLatin1());
            // Unlike a count, a size limit of 0 is refused, since no file with content could stay
            // within it.
            return n && *n > 0 ? QString() : QStringLiteral("--%1 takes a whole number of bytes above 0").arg(o.name);
        }
    }
    return {};
}

// The parser's own complaints in the words of the rest of this program.
QString parserProblem(const QCommandLineParser& parser) {
    // Unknown options are reported ahead of other complaints, and only the first of them. A
    // one-letter name is shown with one dash, a longer one with two.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString& name = unknown.first();
        return QStringLiteral("unknown option \"%1%2\"").arg(name.size() == 1 ? "-" : "--", name);
    }
    // These patterns depend on Qt's English wording. A text that matches neither is returned as Qt
    // wrote it, so a changed wording costs only the nicer message.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    const QString text = parser.errorText();
    if (const auto m = missing.match(text); m.hasMatch()) return QStringLiteral("%1 needs a value").arg(m.captured(1));
    // Qt quotes the whole word, so the part from "=" on is cut off: '--quiet=1' is reported as
    // "--quiet takes no value".
    if (const auto m = unexpected.match(text); m.hasMatch())
        return QStringLiteral("%1 takes no value").arg(m.captured(1).section(QLatin1Char('='), 0, 0));
    return text;
}

// Parses the words after the command name with a parser that knows only this command's options.
// The checks go from the single option to the whole line, and the first failure ends them with a
// usage error.
Parsed parseCommand(const CommandSpec& c, const QStringList& words) {
    QCommandLineParser parser;
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(help);
    for (const OptionSpec& o : c.options)
        parser.addOption(o.kind == Kind::Flag ? QCommandLineOption(o.name, o.help)
                                              : QCommandLineOption(o.name, o.help, o.valueName));
    for (const OptionSpec& o : everyCommand()) parser.addOption(QCommandLineOption(o.name, o.help));
    // parse() takes the first word for the program's name and skips it, so one is put in front.
    // Unlike process(), it reports errors to the caller instead of ending the program.
    const bool ok = parser.parse(QStringList{QStringLiteral("tarvex-flash")} + words);
    // Tested before the parse result, so --help is answered even when other words of the line are
    // wrong.
    if (parser.isSet(help)) {
        Parsed p;
        p.action = Parsed::Action::Help;
        p.text = commandHelp(c);
        return p;
    }
    if (!ok) return usageError(c, parserProblem(parser));

    Parsed p;
    p.args.command = c.name;
    for (const OptionSpec& o : everyCommand()) {
        // optionNames() lists an option once for each time it was given, which isSet() cannot
        // tell. This also catches "--json ports --json", because parseWords() hands the first one
        // on.
        if (parser.optionNames().count(o.name) > 1)
            return usageError(c, QStringLiteral("--%1 is given more than once").arg(o.name));
        if (parser.isSet(o.name)) p.args.options.insert(o.name, {});
    }
    for (const OptionSpec& o : c.options) {
        // Stored whether or not the option was given, in a map apart from the given options;
        // Args::value() looks there only when no value was given.
        if (!o.defaultValue.isEmpty()) p.args.defaults.insert(o.name, o.defaultValue);
        if (o.kind == Kind::Flag) {
            if (parser.optionNames().count(o.name) > 1)
                return usageError(c, QStringLiteral("--%1 is given more than once").arg(o.name));
            if (parser.isSet(o.name)) p.args.options.insert(o.name, {});
            continue;
        }
        const QStringList values = parser.values(o.name);
        // No value means the option was not given: an error if it is required, otherwise it is
        // simply left out of the options.
        if (values.isEmpty()) {
            if (o.flags & Required)
                return usageError(c, QStringLiteral("--%1 %2 is required").arg(o.name, o.valueName));
            continue;
        }
        if (values.size() > 1 && !(o.flags & Repeatable))
            return usageError(c, QStringLiteral("--%1 is given more than once").arg(o.name));
        // Every value of a repeatable option must pass before any is stored.
        for (const QString& v : values)
            if (const QString wrong = checkValue(o, v); !wrong.isEmpty()) return usageError(c, wrong);
        p.args.options.insert(o.name, values);
    }
    p.args.positional = parser.positionalArguments();
    // With "download URL DEST X" there are 3 words for 2 places, and the message names the one at
    // index 2, X. Too few words are answered with the full list the command wants.
    if (p.args.positional.size() > c.wordCount())
        return usageError(c, QStringLiteral("unexpected argument \"%1\"").arg(p.args.positional.value(c.wordCount())));
    if (p.args.positional.size() < c.wordCount()) return usageError(c, QStringLiteral("%1 is needed").arg(c.words));
    // Runs last, so a command's check can count on the right number of words and on values that
    // have each passed their own test.
    if (c.check)
        if (const QString wrong = c.check(p.args); !wrong.isEmpty()) return usageError(c, wrong);
    // Set only here, after everything has passed; the earlier returns carry Help or Usage.
    p.action = Parsed::Action::Run;
    p.run = c.run;
    return p;
}
}  // namespace

namespace {
Parsed parseWords(const QStringList& arguments) {
    // Everything after the command word belongs to the command's own parser.
    QCommandLineParser top;
    top.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    // Taken before a command too, and handed on to it.
    const QCommandLineOption json(QStringLiteral("json")), quiet(QStringLiteral("quiet"));
    // No command's own options are registered here, so one placed before the command word is
    // reported as unknown.
    top.addOptions({help, version, json, quiet});
    const bool ok = top.parse(QStringList{QStringLiteral("tarvex-flash")} + arguments);
    Parsed p;
    // --version counts only without a command. "--version ports" falls through to the usage error
    // further down.
    if (ok && top.isSet(version) && top.positionalArguments().isEmpty()) {
        p.action = Parsed::Action::Version;
        p.text = versionText();
        p.command = QStringLiteral("version");
        return p;
    }
    QStringList words = top.positionalArguments();
    const bool helpWord = !words.isEmpty() && words.first() == QLatin1String("help");
    // Comes before the test for parse errors, so a request for help wins over a mistake in the
    // same line. "help" with a word after it is dealt with below.
    if (top.isSet(help) || (helpWord && words.size() == 1)) {
        p.action = Parsed::Action::Help;
        p.text = overview();
        p.command = QStringLiteral("help");
        return p;
    }
    if (!ok) return usageError(QStringLiteral("tarvex-flash: ") + parserProblem(top), overview());
    if (top.isSet(version)) return usageError(QStringLiteral("tarvex-flash: --version takes no command"), overview());
    if (words.isEmpty()) return usageError(QStringLiteral("tarvex-flash: no command given"), overview());
    // "help read" becomes "read --help" and takes the normal way through parseCommand(). words[1]
    // exists, because "help" alone has already returned.
    if (helpWord) words = QStringList{words[1], QStringLiteral("--help")} + words.mid(2);  // "help COMMAND"
    for (const CommandSpec& c : commands())
        if (c.name == words.first()) {
            QStringList rest = words.mid(1);
            // Put in front, not at the end: behind a "--" in the rest they would be taken for
            // plain arguments.
            if (top.isSet(json)) rest.prepend(QStringLiteral("--json"));
            if (top.isSet(quiet)) rest.prepend(QStringLiteral("--quiet"));
            Parsed parsed = parseCommand(c, rest);
            parsed.command = c.name;
            return parsed;
        }
    return usageError(QStringLiteral("tarvex-flash: unknown command \"%1\"").arg(words.first()), overview());
}

// Whether the line asks for `--name` in any form (also "--name=VALUE", which is itself wrong).
bool asks(const QStringList& words, QLatin1String name) {
    // Looks at the raw words, for lines that did not end in a command to run and so have no parsed
    // options to ask.
    return std::any_of(words.begin(), words.end(),
                       [&](const QString& w) { return w == name || w.startsWith(name + QLatin1Char('=')); });
}
}  // namespace

Parsed parse(const QStringList& arguments) {
    // The public entry. Apart from the parsed command it settles how the result is to be reported,
    // even for a line that was refused.
    Parsed p = parseWords(arguments);
    // Before "--" only: after it every word is a plain argument.
    const QStringList options = arguments.mid(0, arguments.indexOf(QStringLiteral("--")));
    // A refused line that asked for --json still gets its error as the caller expects it.
    p.json =
        p.action == Parsed::Action::Run ? p.args.has(QStringLiteral("json")) : asks(options, QLatin1String("--json"));
    p.quiet =
        p.action == Parsed::Action::Run ? p.args.has(QStringLiteral("quiet")) : asks(options, QLatin1String("--quiet"));
    // No command was recognised: the first word is kept as typed, or an empty text when there were
    // no words.
    if (p.command.isEmpty()) p.command = arguments.value(0);
    return p;
}

QString versionText() { return QStringLiteral("tarvex-flash %1").arg(App::versionNumber()); }

// Makes a QString from which encodeArgument() can restore the same bytes, even when they are not
// UTF-8, as file names on Unix may be.
QString decodeArgument(const QByteArray& raw) {
    const QString text = QString::fromUtf8(raw);
    // Decoding replaces invalid bytes, so text that does not encode back to the same bytes has
    // lost something.
    if (text.toUtf8() == raw) return text;
    // No valid text holds a lone low surrogate, so these escapes cannot be confused with one.
    QString escaped;
    // One invalid byte switches the whole word to this form, including bytes that would make up
    // valid letters. ASCII stays as it is, and a byte such as 0xFF becomes 0xDCFF.
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        escaped += b < 0x80 ? QChar(b) : QChar(static_cast<char16_t>(0xDC00 + b));
    }
    return escaped;
}

QByteArray encodeArgument(const QString& word) {
    QByteArray bytes;
    for (qsizetype i = 0; i < word.size(); ++i) {
        const char16_t u = word.at(i).unicode();
        // Only a low surrogate standing alone is an escaped byte: 0xDCFF gives back 0xFF. After a
        // high surrogate it is the second half of a real character.
        if (u >= 0xDC80 && u <= 0xDCFF && (i == 0 || !word.at(i - 1).isHighSurrogate())) {
            bytes += static_cast<char>(u - 0xDC00);
        } else {
            // Both halves of a surrogate pair must be encoded together, as one half alone has no
            // UTF-8 form. The step below then skips the second half.
            const qsizetype n = word.at(i).isHighSurrogate() && i + 1 < word.size() ? 2 : 1;
            bytes += word.mid(i, n).toUtf8();
            i += n - 1;
        }
    }
    return bytes;
}

namespace {
QString lastMessage;
}

// Every line leaves out the user name and password of any address it shows; a line that cannot
// be written (a reader gone away) is dropped, and the run goes on.
void out(const QString& line) {
    // With --json stdout holds the events alone; the human result joins the messages.
    if (Events::json()) return err(line);
    std::fputs(withoutUserInfo(line).toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so a program reading through a pipe gets each result when it is made.
    std::fflush(stdout);
}

QString lastError() { return lastMessage; }

void err(const QString& line) {
    // Stored before the test for --quiet, so lastError() can give the message even when it was not
    // printed.
    lastMessage = withoutUserInfo(line);
    if (Events::quiet()) return;
    std::fputs(lastMessage.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Descriptor 2 is stderr. Progress uses this to choose between one redrawn line and separate
// lines.
bool stderrIsTerminal() { return ::isatty(2) == 1; }

int replyTimeoutMs(const Args& a, const App::Config& config) {
    // The configured time stands unless the option was given: "--reply-timeout 2.5" makes it 2500
    // ms.
    int ms = config.timeouts.scaleReplyMs;
    if (a.has(QStringLiteral("reply-timeout"))) secondsToMs(a.value(QStringLiteral("reply-timeout")), ms);
    return ms;
}

modQuery::Gateway gateway(const Args& a, const App::Config& config) {
    // For a command without a --server option the fallback applies as well.
    return modQuery::GatewayOf(a.value(QStringLiteral("server"), config.settings.webServer), config);
}

// On a terminal one line is redrawn in place; elsewhere, as in a log file, a line is written only
// when a new tenth is reached. A total of 0 or less counts as unknown: the terminal then shows the
// bytes so far, other outputs show nothing.
void Progress::update(qint64 done, qint64 total) {
    if (Events::quiet()) return;
    if (stderrIsTerminal()) {
        if (done == lastDone_) return;
        lastDone_ = done;
        QString line;
        if (total > 0) {
            const int width = 30;
            // A transfer may run past its announced total; the limit keeps the bar at 30 places
            // and the figure at 100%. With 50 of 200, filled is 50 * 30 / 200 = 7, followed by 23
            // spaces and 25%.
            const qint64 clamped = std::min(done, total);
            const int filled = static_cast<int>(clamped * width / total);
            line = QStringLiteral("\r%1 [%2%3] %4%")
                       .arg(label_, QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char(' ')))
                       .arg(clamped * 100 / total, 3);
        } else {
            line = QStringLiteral("\r%1 %2 bytes").arg(label_).arg(done);
        }
        // The text begins with a carriage return and has no line feed, so the next one overwrites
        // it. finish() ends the line.
        std::fputs(line.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        drawn_ = true;
        return;
    }
    if (total <= 0) return;
    const int pct = static_cast<int>(std::min(done, total) * 100 / total);
    // After 31% a call with 39% prints nothing, since both divide to 3, while 40% prints. A
    // negative lastPercent_ counts as nothing printed yet; -1 / 10 is 0 in C++, so without that
    // test the first tenth would be held back.
    if (pct / 10 == lastPercent_ / 10 && lastPercent_ >= 0) return;
    lastPercent_ = pct;
    err(QStringLiteral("%1 %2%").arg(label_).arg(pct));
}

void Progress::finish() {
    // drawn_ is set only by the terminal form, so other outputs get no stray empty line. Clearing
    // it makes a second call do nothing.
    if (drawn_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace Cli
