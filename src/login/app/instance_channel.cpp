#include "login/app/instance_channel.h"

#include <QLocalSocket>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qx {

QString InstanceSocketPath(const std::string& programFile, const std::string& folder)
{
    char real[PATH_MAX];
    const std::string key = ::realpath(programFile.c_str(), real) ? std::string(real) : programFile;
    std::uint64_t hash = 1469598103934665603ull; // FNV-1a of the real path, as the lock uses
    for (unsigned char c : key)
        hash = (hash ^ c) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "qxlogin-%016llx.sock", static_cast<unsigned long long>(hash));
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return QString::fromStdString(dir + name);
}

bool RaiseRunningInstance(const QString& socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(2000);
    socket.waitForReadyRead(2000); // the first instance answers once it raised its window
    return true;
}

InstanceListener::InstanceListener(const QString& socketPath, std::function<void()> raise)
    : server_(std::make_unique<QLocalServer>()), raise_(std::move(raise))
{
    // A socket left by a crashed instance; we hold the lock, so it is stale.
    QLocalServer::removeServer(socketPath);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath))
        return;
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
                client->readAll();
                raise_();
                client->write("ok\n");
                client->flush();
                client->disconnectFromServer();
            });
        }
    });
}

bool InstanceListener::Listening() const { return server_->isListening(); }

} // namespace qx
