#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "ServerProcess.h"

// The welcome window's world: a tarvex-server (gateway and files) on 127.0.0.1 with its own
// database, the program folder in a temporary folder, short time-outs.
class ShellServer : public ::testing::Test {
protected:
    void SetUp() override;

    // Starts the server with the given options; both server addresses point at it.
    void startServer(const QStringList& args = {}, const QString& dbPath = QString());
    // Sets the maker's web server and the download server.
    static void useServers(const QString& web, const QString& download);
    // A file the server serves at `urlPath`.
    void serveFile(const QString& urlPath, const QByteArray& content);
    QString programFile(const QString& name) const { return programDir.filePath(name); }

    QTemporaryDir programDir, filesDir;
    std::unique_ptr<ServerProcess> server;
};

// A real JPEG picture of the given size.
QByteArray jpegPicture(int width, int height);
