#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/net/Http.h"

// Client of the query gateway on the maker's web server: statements travel RC4-enciphered
// and URL-escaped in a one-field multipart POST; the answer comes back the same way.
namespace modQuery {

// Rows of cells, every row as wide as the column count; empty when there are no rows.
using QueryTable = QList<QStringList>;

// How a message for the user is shown: a message box in the windows, stderr on the command line.
using Tell = std::function<void(const QString& text)>;

// Why a request got no usable answer (no network, host unknown, refused, timed out, cut off, far
// too long, no key to ask with).
struct GatewayFailure {
    QString description;      // one sentence for what happened, one for what to do
    QString host;             // the server's
    QString untrustedDetail;  // the server's certificate was refused: why, in the transport's words
    // A refused certificate is no fault of the connection.
    bool untrusted() const { return !untrustedDetail.isEmpty(); }
    // What the user is told: "Error: " and the description.
    QString message() const;
    // The same, with a refused certificate said by its host and the transport's reason.
    QString detailedMessage() const;
};

// What one question to the gateway came to: whether it was answered, what the answer gave,
// and otherwise why not.
template <typename T>
struct GatewayResult {
    bool answered = false;
    T value{};             // only when answered
    GatewayFailure error;  // only when not answered
};

inline constexpr const char* kGatewayPath = "/tarvexpc/samplecodes/sql-link.php";
inline constexpr const char* kBoundary = "SpD76f";
inline constexpr const char* kContentType = "multipart/form-data, boundary=SpD76f";
inline constexpr const char* kExecutedAnswer = "Query Executed!";
inline constexpr const char* kErrorMarker = "#ERR#";

// The gateway address on a web server given as a base URL.
QString GatewayUrl(const QString& webServer);

// Where and how to ask: the gateway's address, the key of the cipher and the deadlines.
struct Gateway {
    QString url;
    QString key;  // never logged or shown
    int connectMs = 15000;
    int transferMs = 30000;  // the whole request, never extended
    HttpClient* http = &HttpClient::system();
};

// Runs a statement that returns no rows. Any answer other than "Query Executed!" is told to
// the user; the value says whether the gateway answered "Query Executed!".
GatewayResult<bool> ExecuteQuery(const QString& sql, const Gateway& gateway, const Tell& tell);

// Runs a SELECT; an empty answer or an "#ERR#" answer is told to the user and gives the
// empty table.
GatewayResult<QueryTable> SelectQuery(const QString& sql, const Gateway& gateway, const Tell& tell);

// The POST body: one part named `field` holding `escapedCipher`; no closing "--".
QByteArray RequestBody(const QString& field, const QString& escapedCipher);

QString UrlEscape(const QString& text);
QString UrlUnescape(const QString& text);
QueryTable ParseTable(const QString& answer);
QString TakeUntil(QString& text, const QString& delimiter);
QString NextField(QString& text);

// Largest table ParseTable builds; a larger announced size is not an answer of ours.
inline constexpr qint64 kMaxTableCells = 1'000'000;
// Longest answer read from the gateway: its answers are a few lines.
inline constexpr qint64 kMaxAnswerBytes = 1 << 20;

// The statements this program sends. The report statement is built only for a serial
// number that passes CheckSerial; otherwise the result is empty and nothing may be sent.
QString ProgramVersionStatement();
QString SoftwareUpdateStatement();
QString ReportStatement(const QString& serial, const QDate& date);

// The server's answers to the two availability questions: "Version " + CurrentVersion
// (empty when no row came back), and SoftwareUpdate (empty when not learned).
GatewayResult<QString> CheckProgramVersion(const Gateway& gateway, const Tell& tell);
GatewayResult<QString> CheckSoftwareUpdate(const Gateway& gateway, const Tell& tell);
// Whether an answer of CheckProgramVersion names a version: a row came back, with a value.
bool VersionLearned(const QString& answer);

}  // namespace modQuery
