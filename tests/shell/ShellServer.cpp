/*
 * Sets up the configuration, server process and served files that the welcome window's tests
 * share. SetUp points the program at a temporary folder; a test then starts the server, whose
 * address becomes both the web and the download address. Files are written into the folder handed
 * to that server.
 */
#include "ShellServer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include "TestSupport.h"
#include "core/config/Settings.h"

void ShellServer::SetUp() {
    TestSupport::configure([&](App::Config& c) {
        c.programFolder = programDir.path();
        c.timeouts.gatewayConnectMs = c.timeouts.gatewayTransferMs = c.timeouts.bannerMs = 5000;
    });
}

void ShellServer::startServer(const QStringList& args, const QString& dbPath) {
    server = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--files"), filesDir.path()} + args, dbPath);
    ASSERT_TRUE(server->started());
    // The address is read only after the start was confirmed.
    useServers(server->baseUrl(), server->baseUrl());
}

void ShellServer::useServers(const QString& web, const QString& download) {
    TestSupport::configure([&](App::Config& c) {
        c.settings.webServer = web;
        c.settings.downloadServer = download;
        c.settings.gatewayKey = QStringLiteral("QUARTZBRIDGEFLOWN");
    });
}

void ShellServer::serveFile(const QString& urlPath, const QByteArray& content) {
    // The leading slash is dropped because QDir::filePath returns an absolute path unchanged,
    // which would lead outside filesDir.
    const QString path = filesDir.filePath(urlPath.mid(1));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

QByteArray jpegPicture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}
