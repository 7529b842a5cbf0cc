#pragma once

// What the reference server decides from request text, without any I/O: which gateway
// statements it runs, which bytes of a file a Range header asks for and whether an If-Range still
// lets it. Pure functions, so the tests and the fuzz targets call them directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Longer statements are refused before they are looked at; the program's own are about 100 characters.
constexpr std::size_t kMaxStatementLength = 1024;

// One of the statements the PC program sends, with its values taken out.
struct AllowedStatement {
    enum class Kind { Select, Report } kind;
    std::string column;    // Select: "CurrentVersion" or "SoftwareUpdate" (as spelt here, whatever the case sent)
    std::string model;     // Select: 1 to 16 letters or digits
    std::string date;      // Report: a real calendar date, YYYY-MM-DD
    long long serial = 0;  // Report: the 8-digit serial number
};

// The statement when it has exactly one of the allowed shapes for the field ("rquery": the SELECT,
// "query": the report's UPDATE); nothing otherwise. Keywords and names in any case, blanks between.
std::optional<AllowedStatement> matchStatement(std::string_view field, std::string_view statement);

// True for "YYYY-MM-DD" naming a day of the calendar (year 0001 to 9999).
bool isCalendarDate(std::string_view text);

// The answer to a GET of a file of `size` bytes with the given Range header ("" when there is none).
struct RangeAnswer {
    enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t offset = 0;  // Part: first byte served
    std::uint64_t length = 0;  // Part: bytes served, always within the file
};

// Byte ranges of another unit, malformed or empty headers are ignored (the whole file). Ranges are
// clamped to the file; several ranges are answered with the whole file; an empty file is served whole.
RangeAnswer planRange(std::string_view rangeHeader, std::uint64_t size);

// A file version's strong entity tag, from its size and modification time (nanoseconds since
// 1970): "\"<size hex>-<mtime hex>\"".
std::string entityTag(std::uint64_t size, std::int64_t mtimeNs);

// An HTTP-date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") of a time in seconds since 1970.
std::string httpDate(std::int64_t unixSeconds);

// Whether a Range request may be answered with a part, given its If-Range (nothing when it has
// none) and the file's current ETag and Last-Modified. An entity tag must equal the current one by
// strong comparison (a weak tag never does); a date must be exactly the Last-Modified text.
// Anything else, an empty or malformed value included, means the file changed: send it whole.
bool ifRangeHolds(std::optional<std::string_view> ifRange, std::string_view etag, std::string_view lastModified);

}  // namespace server
