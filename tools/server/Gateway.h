#pragma once

#include <mutex>
#include <string>

struct sqlite3;

// The maker's query gateway over a SQLite file. It runs only the statements the PC program
// sends (matched by pattern, values bound as parameters); anything else gets "#ERR#".
class Gateway {
public:
    Gateway(std::string key);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Opens (and on first start creates) the database; false with a message on failure.
    bool open(const std::string& path, std::string& error);
    // Sets the 'UK' row's CurrentVersion / SoftwareUpdate.
    bool setProgramValue(const std::string& column, const std::string& value, std::string& error);

    // One request: the field name ("query" or "rquery") and its escaped ciphertext;
    // returns the escaped ciphertext of the answer.
    std::string handle(const std::string& field, const std::string& escapedCipher);

    // The plain answer to a plain statement (exposed for the server's own checks).
    std::string answer(const std::string& field, const std::string& statement);

    static std::string rc4(const std::string& key, std::string data);
    static std::string escape(const std::string& text);
    static std::string unescape(const std::string& text);

private:
    std::string select(const std::string& column, const std::string& model);
    std::string report(const std::string& date, long long serial);

    std::string key_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};
