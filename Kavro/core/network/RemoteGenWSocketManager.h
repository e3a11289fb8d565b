#pragma once

// core/network: the render-network client. The socket client and its events and messages, the
// WebSocket adapter, the network and worker settings, job records, TLS settings and the delayed
// steps the client waits through.
//
// The one client of the render network: it owns the WebSocket connection, builds the handshake
// (role, identity, timing and authorisation headers), keeps the per-install client identifier in
// the keychain, publishes the connection flags that views and the REST services read, switches
// role on "remoteWorkerModeDidChange", and offers the log routine the whole network side writes
// through. Published state lives on the main thread. Nothing in the app posts the notification,
// so the client stays idle unless a socket is prepared and opened.

#include "core/shell/AppVersion.h"
#include "core/network/MainScheduler.h"
#include "core/network/WebSocketClient.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>

class QTimer;

namespace Kavro {

class APIManager;
class AccountAPIManager;
class AppServices;
class BatchResults;
class ClientStats;
class GenIsRunning;
class JobEstimate;
class JobSettings;
class RemoteGenSettings;
class RemoteWorkerSettings;
class SocketError;
class UserLogin;
struct JobError;
struct JobStateMessage;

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

    // The shared state and services the event and message handling work with. They are attached
    // after construction because several of them need the socket client themselves; the app's
    // instance attaches the shared ones on first need.
    struct Collaborators {
        JobSettings& job;
        SocketError& socketError;
        GenIsRunning& genIsRunning;
        BatchResults& batchResults;
        // The installed, valid models (WorkerModelManager's list).
        std::function<QStringList()> availableWorkerModels;
        JobEstimate& estimate;
        APIManager& api;
        ClientStats& stats;
        UserLogin& login;
    };

    static constexpr int maxReconnectionAttempts = 1441;
    static constexpr double initialReconnectionDelay = 8.0;
    static inline const QString appIDAccount = QStringLiteral("com.kavro.appSpecific");
    static inline const QString workerAppIDAccount = QStringLiteral("com.kavro.appSpecificW");

    static RemoteGenWSocketManager& shared();
    explicit RemoteGenWSocketManager(Dependencies dependencies, QObject* parent = nullptr);
    ~RemoteGenWSocketManager() override;
    void attach(Collaborators collaborators);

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

    // --- Events and reconnection (main thread) ------------------------------------------------
    void didReceive(const WebSocketEvent& event);
    // After a connection: the estimate, and in worker mode the statistics and job-status requests.
    void didConnect();
    void markJobRequestSent();
    void markDisconnected();
    void markConnectionLost();
    void handlePeerClosed();
    void handleError(const std::optional<QString>& error);
    // The pong watchdog's target. Nothing arms the watchdog.
    void handlePongTimeout();
    // Starts or continues a reconnection series; a server-initiated first cycle waits longer and
    // backs off faster.
    void handleConnectionLoss(bool serverInitiated);
    void scheduleReconnect(bool serverInitiated);
    void attemptReconnect(bool serverInitiated);
    void scheduleJobStateReset();

    // --- Messages -----------------------------------------------------------------------------
    // One inbound binary frame: the envelope, then the handler of its type.
    void handleMessage(const QByteArray& frame);
    void logUnknownMessage(const QByteArray& frame);
    void handleNembaModels(const QByteArray& data);
    void handleJobState(const QByteArray& data);
    void applyJobState(const JobStateMessage& message);
    void reportWrongJobState(const JobStateMessage& message);
    void handleJobError(const QByteArray& data);
    void applyJobError(const JobError& error);
    // The one outbound message. While disconnected the frame is queued (one at most) and the
    // socket asked to connect, unless `disconnectAfterSend`.
    void sendJobError(const JobError& error, bool disconnectAfterSend);
    void handleBalanceUpdate(const QByteArray& data);
    // Forgets the job in hand; the progress flags, the identifier lists and the error text stay.
    void resetJobState();

    static constexpr int maxRememberedJobIDs = 20;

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
    Collaborators& collaborators();
    bool isWorker() const;
    void workerModeDidChange();
    void setAppID(const QString& value);

    Dependencies deps_;
    std::optional<Collaborators> collaborators_;
    std::unique_ptr<WebSocketClient> socket_;
    bool isConnected_ = false;
    bool socketIsConnecting_ = false;
    bool peerClosed_ = false;
    bool userDidDisconnect_ = false;
    QString appID_;
    bool isAttemptingReconnect_ = false;
    std::mutex appIDMutex_;
    QString kcAppID_;  // guarded by appIDMutex_
    // The identifier of connects made while the keyring could not be read; guarded by appIDMutex_.
    QString transientAppID_;
    std::mutex keychainTasksMutex_;
    std::condition_variable keychainTasksDone_;
    int keychainTasks_ = 0;  // identifier reads on the pool not yet finished
    QTimer* pongTimeoutTimer_ = nullptr;
    std::int64_t sessionTimeStamp_;
};

}  // namespace Kavro
