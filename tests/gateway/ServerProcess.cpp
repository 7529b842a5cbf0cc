#include "ServerProcess.h"
#include "core/config/Settings.h"

#include <QDeadlineTimer>

#include <httplib.h>
#include <sqlite3.h>

#include "TestSupport.h"
#include "core/gateway/clsRC4.h"
#include "core/gateway/modQuery.h"

ServerProcess::ServerProcess(const QStringList& extraArgs, const QString& dbPath) {
    dbPath_ = dbPath.isEmpty() ? dir_.filePath(QStringLiteral("tarvex.sqlite")) : dbPath;
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(TestSupport::programPath(QStringLiteral("tarvex-server")),
                QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"), dbPath_} +
                    extraArgs);
    if (!proc_.waitForStarted(5000)) return;
    // The first line says where it listens.
    QDeadlineTimer deadline(10000);
    while (!proc_.canReadLine() && !deadline.hasExpired() && proc_.state() == QProcess::Running)
        proc_.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    const QString line = QString::fromLatin1(proc_.readLine()).trimmed();
    const QString prefix = QStringLiteral("listening on ");
    if (line.startsWith(prefix)) baseUrl_ = line.mid(prefix.size());
}

ServerProcess::~ServerProcess() {
    if (proc_.state() != QProcess::NotRunning) {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
}

modQuery::Gateway ServerProcess::gateway() const { return testGateway(modQuery::GatewayUrl(baseUrl_)); }

QStringList sqliteRows(const QString& dbPath, const QString& sql) {
    QStringList rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {QStringLiteral("<cannot open>")};
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList cols;
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                cols << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
            rows << cols.join(QLatin1Char('|'));
        }
    } else {
        rows << QStringLiteral("<error: %1>").arg(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

QByteArray gatewayAnswer(const QString& plain, const QString& key) {
    clsRC4 rc4;
    return modQuery::UrlEscape(rc4.EncryptString(plain, key)).toLatin1();
}

std::string readGatewayField(const httplib::Request& req, const httplib::ContentReader& reader,
                             std::string* fieldName) {
    std::string value, name;
    if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& part) {
                name = part.name;
                return true;
            },
            [&](const char* d, size_t n) {
                value.append(d, n);
                return true;
            });
    } else {
        reader([&](const char* d, size_t n) {
            value.append(d, n);
            return true;
        });
    }
    if (fieldName) *fieldName = name;
    return value;
}

modQuery::Gateway testGateway(const QString& url, int connectMs, int transferMs) {
    return {url, QStringLiteral("QUARTZBRIDGEFLOWN"), connectMs, transferMs};
}
