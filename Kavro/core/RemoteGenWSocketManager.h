#pragma once

// The one client of the render network: it owns the WebSocket connection, builds the handshake
// (role, identity, timing and authorisation headers), keeps the per-install client identifier in
// the keychain, publishes the connection flags that views and the REST services read, switches
// role on "remoteWorkerModeDidChange", and offers the log routine the whole network side writes
// through. Published state lives on the main thread. Nothing in the app posts the notification,
// so the client stays idle unless a socket is prepared and opened.

#include "core/AppVersion.h"
#include "core/MainScheduler.h"
#include "core/WebSocketClient.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QTimer;

namespace Kavro {

class AccountAPIManager;
class AppServices;
class RemoteGenSettings;
class RemoteWorkerSettings;

class RemoteGenWSocketManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool socketIsConnecting READ socketIsConnecting WRITE setSocketIsConnecting
                   NOTIFY socketIsConnectingChanged)
    Q_PROPERTY(bool peerClosed READ peerClosed WRITE setPeerClosed NOTIFY peerClosedChanged)
    Q_PROPERTY(bool userDidDisconnect READ userDidDisconnect WRITE setUserDidDisconnect
                   NOTIFY userDidDisconnectChanged)
    Q_PROPERTY(QString appID READ appID NOTIFY appIDChanged)
    Q_PROPERTY(bool isAttemptingReconnect READ isAttemptingReconnect WRITE setIsAttemptingReconnect
                   NOTIFY isAttemptingReconnectChanged)
public:
    struct Dependencies {
        AppServices& services;  // keychain, notification centre
        RemoteGenSettings& genSettings;
        RemoteWorkerSettings& workerSettings;
        AccountAPIManager& account;
        WebSocketFactory makeSocket;
        MainScheduler& scheduler;
        AppVersion version;
        std::function<std::int64_t()> secondsSince1970;
    };

    static constexpr int maxReconnectionAttempts = 1441;
    static constexpr double initialReconnectionDelay = 8.0;
    static inline const QString appIDAccount = QStringLiteral("com.kavro.appSpecific");
    static inline const QString workerAppIDAccount = QStringLiteral("com.kavro.appSpecificW");

    static RemoteGenWSocketManager& shared();
    explicit RemoteGenWSocketManager(Dependencies dependencies, QObject* parent = nullptr);
    ~RemoteGenWSocketManager() override;

    // Published flags.
    bool isConnected() const { return isConnected_; }
    void setIsConnected(bool value);
    bool socketIsConnecting() const { return socketIsConnecting_; }
    void setSocketIsConnecting(bool value);
    bool peerClosed() const { return peerClosed_; }
    void setPeerClosed(bool value);
    bool userDidDisconnect() const { return userDidDisconnect_; }
    void setUserDidDisconnect(bool value);
    // The identifier last put in the "App-ID" header; the REST services send it too.
    QString appID() const { return appID_; }
    bool isAttemptingReconnect() const { return isAttemptingReconnect_; }
    void setIsAttemptingReconnect(bool value);

    WebSocketClient* socket() const { return socket_.get(); }
    std::int64_t sessionTimeStamp() const { return sessionTimeStamp_; }

    // Role switch on the worker-mode notification: closes, prepares a socket for the new role,
    // and reopens 1.0 s later only for a connected artist with remote generation on.
    void restartForRoleChange();
    // Prepares a fresh socket for the current settings (new session time, request, client). It
    // does not open it.
    void connect();
    // Builds the handshake request and hands it to `completion` on the main thread.
    void setupSocket(std::function<void(WebSocketRequest)> completion);
    // "Kavro/<version><build> (macOS)"; logs "User-Agent: " and the text.
    QString userAgent();
    // The client identifier: the cache, the keychain, or a new one stored there. Runs off the
    // main thread; reading, minting and storing happen under one lock, so concurrent first
    // calls agree on one identifier.
    QString keychainAppID();
    void setAppIDHeader(const QString& identifier, WebSocketRequest request,
                        const std::function<void(WebSocketRequest)>& completion);
    void createSocket(const WebSocketRequest& request);
    void clearAvailableNembaModels();
    void openSocket();
    // Closes by local decision with code 1000 and ends any reconnection series.
    void disconnect();
    void disconnectByUser();
    // Completion of a socket write: with `disconnectAfterSend`, closes 2.0 s later.
    void didWrite(bool disconnectAfterSend);

    // Prints the line at once and appends it to the worker console on the main thread, "‣ "
    // first, one line feed between lines. Callable from any thread.
    void logRemoteEvent(const QString& text);
    void appendToWorkerConsole(const QString& text);

    // The socket's events, on the main thread.
    void didReceive(const WebSocketEvent& event);

    // Fields the network's message handling works with.
    std::optional<QByteArray> queuedMessage;
    int reconnectionAttempts = 0;
    double reconnectionDelay = 1.0;
    bool lostWifiAndGotDisconnected = false;
    bool jobRequestIsQueued = false;
    QString kcAppIDW;  // a worker identifier of its own; nothing fills it
    bool isUpladingResult = false;
    bool isUpladingRequest = false;
    bool jobCompleteMessageIsQueued = false;

signals:
    void isConnectedChanged();
    void socketIsConnectingChanged();
    void peerClosedChanged();
    void userDidDisconnectChanged();
    void appIDChanged();
    void isAttemptingReconnectChanged();

private:
    void workerModeDidChange();
    void setAppID(const QString& value);

    Dependencies deps_;
    std::unique_ptr<WebSocketClient> socket_;
    bool isConnected_ = false;
    bool socketIsConnecting_ = false;
    bool peerClosed_ = false;
    bool userDidDisconnect_ = false;
    QString appID_;
    bool isAttemptingReconnect_ = false;
    std::mutex appIDMutex_;
    QString kcAppID_;  // guarded by appIDMutex_
    QTimer* pongTimeoutTimer_ = nullptr;
    std::int64_t sessionTimeStamp_;
};

}  // namespace Kavro
