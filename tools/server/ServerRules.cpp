/*
 * Decides from text alone which gateway statements may run, which bytes answer a Range header and
 * whether an If-Range lets that range stand. A statement is cut into tokens, compared with the one
 * shape its field allows, and its values are checked before they are copied out. A Range header is
 * read item by item, clamped to the file size and reduced to the whole file, one part or
 * unsatisfiable. main.cpp hands the texts of entityTag and httpDate to ifRangeHolds, which
 * compares them character by character, so a change of format makes validators held by clients
 * fail.
 */
#include "ServerRules.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace server {
namespace {

// Written out for ASCII: the C library's tests follow the locale and are undefined for negative
// char values.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// Folds ASCII letters alone; other bytes must be equal as they stand.
bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The text is a view into the statement, so a token must not outlive it.
struct Token {
    enum class Kind { Word, Number, Quoted, Equals } kind;
    std::string_view text;  // Quoted: without the quotes
};

// Splits a statement into words, numbers, quoted texts and "="; anything else makes it no statement of ours.
// A loop over the characters: no recursion, no backtracking, whatever the input.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (isBlank(c)) {
            ++i;
        } else if (c == '=') {
            tokens.push_back({Token::Kind::Equals, s.substr(i, 1)});
            ++i;
        } else if (c == '\'') {
            // A doubled quote is no escape: 'a''b' gives two Quoted tokens, which then fail to fit
            // a shape.
            const std::size_t end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            tokens.push_back({Token::Kind::Quoted, s.substr(i + 1, end - i - 1)});
            i = end + 1;
        } else if (isDigit(c)) {
            // No blank is needed after a number: "12ab" gives the Number 12 and the Word ab.
            std::size_t j = i;
            while (j < s.size() && isDigit(s[j])) ++j;
            tokens.push_back({Token::Kind::Number, s.substr(i, j - i)});
            i = j;
        } else if (isLetter(c)) {
            std::size_t j = i;
            while (j < s.size() && isWordChar(s[j])) ++j;
            tokens.push_back({Token::Kind::Word, s.substr(i, j - i)});
            i = j;
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// Compares the tokens with a shape: a keyword or name stands for itself, "=" for itself, and
// "?" for a value token, which is handed back in order.
bool follows(const std::vector<Token>& tokens, std::initializer_list<std::string_view> shape,
             std::vector<const Token*>& values) {
    // Equal counts keep tokens[i++] in range and refuse trailing tokens.
    if (tokens.size() != shape.size()) return false;
    std::size_t i = 0;
    for (std::string_view want : shape) {
        const Token& t = tokens[i++];
        if (want == "?") {
            // Takes a token of any kind, even "=", so the caller must check the kind. Values
            // collected before a later mismatch stay in the list.
            values.push_back(&t);
        } else if (want == "=") {
            if (t.kind != Token::Kind::Equals) return false;
        } else if (t.kind != Token::Kind::Word || !sameWord(t.text, want)) {
            return false;
        }
    }
    return true;
}

// True for an empty text, so callers check the length or emptiness themselves.
bool allDigits(std::string_view s) {
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// Has no overflow check: callers pass at most 8 digits, and 99999999 fits an int.
int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

}  // namespace

bool isCalendarDate(std::string_view t) {
    // The length test comes first because the indexing after it needs all ten characters.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !allDigits(t.substr(0, 4)) || !allDigits(t.substr(5, 2)) ||
        !allDigits(t.substr(8, 2)))
        return false;
    const int year = number(t.substr(0, 4)), month = number(t.substr(5, 2)), day = number(t.substr(8, 2));
    // The month must be proven 1 to 12 before it indexes the table of days.
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gets its extra day here: 2000-02-29 passes, 1900-02-29 does not, as 1900 divides by
    // 100 but not by 400.
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::optional<AllowedStatement> matchStatement(std::string_view field, std::string_view statement) {
    if (statement.size() > kMaxStatementLength) return std::nullopt;
    const auto tokens = tokenize(statement);
    if (!tokens) return std::nullopt;
    // Points into `tokens`, which must stay unchanged while these are used.
    std::vector<const Token*> v;
    if (field == "rquery" &&
        follows(*tokens, {"SELECT", "?", "FROM", "TarvexPCPrograms", "WHERE", "Model", "=", "?"}, v)) {
        const Token& column = *v[0];
        const Token& model = *v[1];
        if (column.kind != Token::Kind::Word || model.kind != Token::Kind::Quoted || model.text.empty() ||
            model.text.size() > 16)
            return std::nullopt;
        for (char c : model.text)
            if (!isLetter(c) && !isDigit(c)) return std::nullopt;
        // Texts are copied because the result may outlive the request.
        AllowedStatement s{AllowedStatement::Kind::Select, {}, std::string(model.text), {}, 0};
        // The column comes from our own literals, so the request's spelling goes no further.
        if (sameWord(column.text, "CurrentVersion")) s.column = "CurrentVersion";
        else if (sameWord(column.text, "SoftwareUpdate")) s.column = "SoftwareUpdate";
        else return std::nullopt;
        return s;
    }
    if (field == "query" &&
        follows(*tokens, {"UPDATE", "TarvexUK", "SET", "Date_Updated", "=", "?", "WHERE", "Serial", "=", "?"}, v)) {
        const Token& date = *v[0];
        const Token& serial = *v[1];
        if (date.kind != Token::Kind::Quoted || !isCalendarDate(date.text) || serial.kind != Token::Kind::Number ||
            serial.text.size() != 8)
            return std::nullopt;
        // Leading zeros are lost in the number: 00012345 becomes 12345.
        return AllowedStatement{AllowedStatement::Kind::Report, {}, {}, std::string(date.text), number(serial.text)};
    }
    return std::nullopt;
}

namespace {
// One range of a Range header: first-last, first- or -suffix. Digits only; huge numbers saturate,
// which clamping to the file makes harmless.
struct Spec {
    // For "-500", `last` holds the count 500 and `first` is unused.
    bool suffix = false;
    bool open = false;  // "first-"
    std::uint64_t first = 0, last = 0;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parseNumber(std::string_view s, std::uint64_t& out) {
    if (s.empty() || !allDigits(s)) return false;
    // Up to this bound, times ten plus 9 still fits 64 bits. Above it the value becomes UINT64_MAX
    // and stays there, however many digits follow.
    constexpr std::uint64_t kMax = UINT64_MAX / 10 - 1;
    out = 0;
    for (char c : s) out = out > kMax ? UINT64_MAX : out * 10 + static_cast<unsigned>(c - '0');
    return true;
}

bool parseSpec(std::string_view s, Spec& spec) {
    // Splits at the first dash; "1-2-3" then fails because "2-3" is not all digits, and a lone "-"
    // fails on its empty count.
    const std::size_t dash = s.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
    if (a.empty()) {
        spec.suffix = true;
        return parseNumber(b, spec.last);
    }
    if (!parseNumber(a, spec.first)) return false;
    if (b.empty()) {
        spec.open = true;
        return true;
    }
    // A backward range such as "5-2" is malformed, which makes planRange ignore the whole header.
    return parseNumber(b, spec.last) && spec.last >= spec.first;
}
}  // namespace

RangeAnswer planRange(std::string_view header, std::uint64_t size) {
    const RangeAnswer whole;
    header = trim(header);
    const std::size_t eq = header.find('=');
    if (eq == std::string_view::npos || !sameWord(trim(header.substr(0, eq)), "bytes")) return whole;
    std::string_view list = header.substr(eq + 1);
    std::vector<RangeAnswer> satisfiable;
    bool any = false;
    while (true) {
        const std::size_t comma = list.find(',');
        // Without a comma this takes the rest of the list. Empty items, as in "0-4,,", are
        // skipped.
        const std::string_view item = trim(list.substr(0, comma));
        if (!item.empty()) {
            Spec spec;
            if (!parseSpec(item, spec)) return whole;  // a malformed header is ignored
            // Set for well-formed items even when they lie past the end, to tell an unsatisfiable
            // header from an empty one.
            any = true;
            if (spec.suffix) {
                if (spec.last > 0 && size > 0) {
                    // With 1000 bytes, "-500" gives offset 500 and length 500; "-2000" gives the
                    // whole 1000 from offset 0.
                    const std::uint64_t n = spec.last < size ? spec.last : size;
                    satisfiable.push_back({RangeAnswer::Kind::Part, size - n, n});
                }
            } else if (spec.first < size) {
                // `first < size` means size is at least 1, so size - 1 cannot wrap. With 1000
                // bytes, "900-5000" ends at 999 and gives length 100.
                const std::uint64_t last = spec.open || spec.last >= size ? size - 1 : spec.last;
                satisfiable.push_back({RangeAnswer::Kind::Part, spec.first, last - spec.first + 1});
            }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // An empty file has no byte to point at: serve it whole, as production servers do.
    if (!any || size == 0) return whole;
    if (satisfiable.empty()) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
    // Counts satisfiable ranges, not those asked for: with 1000 bytes, "0-99,5000-" is still
    // answered with the part 0-99.
    if (satisfiable.size() > 1) return whole;
    return satisfiable.front();
}

std::string entityTag(std::uint64_t size, std::int64_t mtimeNs) {
    // Two 16-digit numbers, the dash, the quotes and the terminator need 36 characters.
    char tag[48];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtimeNs));
    return tag;
}

std::string httpDate(std::int64_t unixSeconds) {
    using namespace std::chrono;
    // Names written out: the C library's would follow the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds t{seconds{unixSeconds}};
    // Rounds down, not towards zero, so times before 1970 keep a positive time of day: -1 is
    // 23:59:59 on 31 December 1969.
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{t - day};
    char text[64];
    // c_encoding() counts from Sunday as 0, like kDays; months count from 1, hence the minus 1.
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

bool ifRangeHolds(std::optional<std::string_view> ifRange, std::string_view etag, std::string_view lastModified) {
    if (!ifRange) return true;
    const std::string_view v = trim(*ifRange);
    // main.cpp also passes an empty text when the field was sent more than once.
    if (v.empty()) return false;
    // An entity tag starts with a quote, or "W/" when weak; anything else is taken as a date.
    if (v.front() == '"') return !etag.empty() && v == etag;
    if (v.substr(0, 2) == "W/") return false;
    // Compared as text, so even a date later than the file's fails.
    return !lastModified.empty() && v == lastModified;
}

}  // namespace server
