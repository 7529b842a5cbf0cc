/*
 * Answers RC4-encrypted, percent-escaped requests from one SQLite database. handle unescapes and
 * decrypts the text, answer has server::matchStatement pick the parts out of a permitted
 * statement, and select or report runs SQL composed here with those parts; the result goes back
 * encrypted and escaped. The connection db_ is shared, so the methods that query it after start-up
 * hold mutex_. open takes no lock and has to succeed before any of them is called.
 */
#include "Gateway.h"

#include "ServerRules.h"

#include <sqlite3.h>

#include <array>
#include <utility>

namespace {
const char* kNotAllowed = "#ERR#This statement is not allowed by the gateway.";

// Fields are ended by "|"; a backslash or bar inside one is written after a backslash.
std::string escapeField(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '|') out += '\\';
        out += c;
    }
    return out;
}

// Finalizes on every return path; finalizing null does nothing, so a failed prepare needs no
// special case. Declare it after the lock guard: destruction runs in reverse, so the statement is
// gone before the mutex is released.
struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
};
}  // namespace

Gateway::Gateway(std::string key) : key_(std::move(key)) {}

Gateway::~Gateway() {
    if (db_) sqlite3_close(db_);
}

bool Gateway::open(const std::string& path, std::string& error) {
    // SQLite usually hands back a handle even when opening fails, which is where the message comes
    // from; the destructor still closes it.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        error = db_ ? sqlite3_errmsg(db_) : "cannot open the database";
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // A write-ahead log with normal syncing: a commit is not held up by a disk sync each (tens of
    // milliseconds a report, which starved a crowd of reports), yet the file can't be corrupted by
    // a crash; at worst a crash of the whole system loses the last commits.
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    // Can run at each start: existing tables stay, and OR IGNORE keeps the UK row's current values
    // instead of resetting them to 5.0 and N.
    const char* schema =
        "CREATE TABLE IF NOT EXISTS TarvexPCPrograms ("
        "  Model TEXT PRIMARY KEY, CurrentVersion TEXT, SoftwareUpdate TEXT);"
        "INSERT OR IGNORE INTO TarvexPCPrograms (Model, CurrentVersion, SoftwareUpdate) VALUES ('UK', '5.0', 'N');"
        "CREATE TABLE IF NOT EXISTS TarvexUK (Serial INTEGER PRIMARY KEY, Date_Updated TEXT);";
    char* msg = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = msg ? msg : "cannot create the tables";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Gateway::setProgramValue(const std::string& column, const std::string& value, std::string& error) {
    // Only the two known columns; the name is chosen here, never taken from outside.
    const char* sql = column == "CurrentVersion"   ? "UPDATE TarvexPCPrograms SET CurrentVersion = ? WHERE Model = 'UK'"
                      : column == "SoftwareUpdate" ? "UPDATE TarvexPCPrograms SET SoftwareUpdate = ? WHERE Model = 'UK'"
                                                   : nullptr;
    if (!sql) {
        error = "unknown column";
        return false;
    }
    // Held until after sqlite3_errmsg is read, since that message belongs to the connection and
    // another thread's call could replace it.
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s.st, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.st, 1, value.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(s.st) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::string Gateway::handle(const std::string& field, const std::string& escapedCipher) {
    // Unescaping comes first because the cipher works on raw bytes; the reply reverses the order.
    // One rc4 function serves both directions, as XOR with the same key stream undoes itself.
    const std::string statement = rc4(key_, unescape(escapedCipher));
    return escape(rc4(key_, answer(field, statement)));
}

std::string Gateway::answer(const std::string& field, const std::string& statement) {
    const auto allowed = server::matchStatement(field, statement);
    if (!allowed) return kNotAllowed;
    if (allowed->kind == server::AllowedStatement::Kind::Select) return select(allowed->column, allowed->model);
    return report(allowed->date, allowed->serial);
}

std::string Gateway::select(const std::string& column, const std::string& model) {
    // A column name cannot be a bound parameter, so it is joined into the text and must be one
    // that matchStatement let through; the model is bound.
    const std::string sql = "SELECT " + column + " FROM TarvexPCPrograms WHERE Model = ?";
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.st, 1, model.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return std::string("#ERR#") + sqlite3_errmsg(db_);
    const int columns = sqlite3_column_count(s.st);
    std::string fields;
    int rows = 0, rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < columns; ++c) {
            // An SQL NULL comes back as a null pointer and is sent as an empty field.
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.st, c));
            fields += escapeField(t ? t : "") + "|";
        }
    }
    // The loop also ends on an error, and then the rows gathered so far are dropped rather than
    // sent as a complete result.
    if (rc != SQLITE_DONE) return std::string("#ERR#") + sqlite3_errmsg(db_);
    // Row count, column count, then the fields: one row holding 5.0 gives "1\n1\n5.0|", and no
    // matching row gives "0\n1\n".
    return std::to_string(rows) + "\n" + std::to_string(columns) + "\n" + fields;
}

std::string Gateway::report(const std::string& date, long long serial) {
    // A scale the table does not know yet gets its row.
    const char* sql = "INSERT INTO TarvexUK (Serial, Date_Updated) VALUES (?1, ?2) "
                      "ON CONFLICT(Serial) DO UPDATE SET Date_Updated = excluded.Date_Updated";
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s.st, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(s.st, 1, serial) != SQLITE_OK ||
        sqlite3_bind_text(s.st, 2, date.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(s.st) != SQLITE_DONE)
        return std::string("#ERR#") + sqlite3_errmsg(db_);
    return "Query Executed!";
}

std::string Gateway::rc4(const std::string& key, std::string data) {
    // Without a key the data passes through unchanged; this also keeps the modulo by key.size()
    // below from dividing by zero.
    if (key.empty()) return data;
    std::array<unsigned char, 256> s;
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
        std::swap(s[i], s[j]);
    }
    int i = 0, j = 0;
    for (char& c : data) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        // The sum can exceed the table, so it wraps: 200 + 100 = 300 picks entry 44.
        c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xFF]);
    }
    return data;
}

std::string Gateway::escape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Unsigned, because a byte above 127 could be a negative char, and shifting that would
        // index before the start of digits.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += ch;
        } else {
            // A space becomes %20 and a plus %2B, so unescape's reading of a bare plus as a space
            // cannot alter escaped text.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::string Gateway::unescape(const std::string& text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t p = 0; p < text.size(); ++p) {
        if (text[p] == '+') {
            out += ' ';
        } else if (text[p] == '%' && p + 2 < text.size() && hex(text[p + 1]) >= 0 && hex(text[p + 2]) >= 0) {
            // %41 gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after
            // it, as in %4 at the end or %zz, is copied as it stands.
            out += static_cast<char>(hex(text[p + 1]) * 16 + hex(text[p + 2]));
            p += 2;
        } else {
            out += text[p];
        }
    }
    return out;
}
