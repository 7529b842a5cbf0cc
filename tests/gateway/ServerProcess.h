#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "core/gateway/modQuery.h"

namespace httplib {
class Request;
class Response;
class ContentReader;
}  // namespace httplib

// A tarvex-server on 127.0.0.1 (any free port) with its database in a fresh folder.
class ServerProcess {
public:
    explicit ServerProcess(const QStringList& extraArgs = {}, const QString& dbPath = QString());
    ~ServerProcess();
    bool started() const { return !baseUrl_.isEmpty(); }
    QString baseUrl() const { return baseUrl_; }
    modQuery::Gateway gateway() const;  // its gateway, as testGateway() gives it
    QString dbPath() const { return dbPath_; }
    qint64 pid() const { return proc_.processId(); }
    QString folder() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QProcess proc_;
    QString dbPath_;
    QString baseUrl_;
};

// Rows of a query on a SQLite file, each row's columns joined by "|".
QStringList sqliteRows(const QString& dbPath, const QString& sql);

// The gateway's side of one answer: the plain text enciphered with the key and escaped.
QByteArray gatewayAnswer(const QString& plain, const QString& key = QStringLiteral("QUARTZBRIDGEFLOWN"));

// Reads a program's multipart request body inside a cpp-httplib handler; returns the field's value.
std::string readGatewayField(const httplib::Request& req, const httplib::ContentReader& reader,
                             std::string* fieldName = nullptr);

// The gateway at the address `url` with the key the reference server uses and short deadlines.
modQuery::Gateway testGateway(const QString& url, int connectMs = 5000, int transferMs = 5000);
