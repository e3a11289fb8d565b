/*
 * Builds, opens and closes the network socket and keeps the published flags and the client
 * identifier. connect() only prepares: setupSocket fills in the headers, keychainAppID reads the
 * identifier on a pool thread, and setAppIDHeader and createSocket finish on the main thread.
 * openSocket() then opens whatever client socket_ holds at that moment, so it must come after that
 * chain has ended. Events of the socket go to didReceive, which shares the flags and the
 * reconnection counters with the methods here. Destruction waits for the identifier reads still on
 * the pool.
 */
#include "core/network/RemoteGenWSocketManager.h"

#include "core/account/APIManager.h"
#include "core/account/AccountAPIManager.h"
#include "core/shell/AppServices.h"
#include "core/account/ClientStats.h"
#include "core/account/JobEstimate.h"
#include "core/network/NetworkSettings.h"
#include "core/network/QWebSocketClient.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/account/UserLogin.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"
#include "platform/PrintableText.h"
#include "platform/MainPoster.h"
#include "platform/SecretStore.h"

#include <QDateTime>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace Kavro {

using namespace std::chrono_literals;

RemoteGenWSocketManager& RemoteGenWSocketManager::shared()
{
    static auto* instance = new RemoteGenWSocketManager(Dependencies{
        AppServices::shared(), RemoteGenSettings::shared(), RemoteWorkerSettings::shared(),
        AccountAPIManager::shared(), QWebSocketClient::factory(), MainScheduler::realTime(), AppVersion::current(),
        [] { return QDateTime::currentSecsSinceEpoch(); }});
    return *instance;
}

// deps_ is declared first in the class and so is initialised first; sessionTimeStamp_ relies on
// that when it calls the clock held there.
RemoteGenWSocketManager::RemoteGenWSocketManager(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), sessionTimeStamp_(deps_.secondsSince1970())
{
    deps_.services.notificationCenter().addObserver(QString::fromLatin1(remoteWorkerModeDidChange), this,
                                                    [this](const Notification&) { workerModeDidChange(); });
}

RemoteGenWSocketManager::~RemoteGenWSocketManager()
{
    // A keychain read in flight still uses this object; its posted result is dropped with it.
    std::unique_lock lock(keychainTasksMutex_);
    keychainTasksDone_.wait(lock, [this] { return keychainTasks_ == 0; });
    lock.unlock();
    deps_.services.notificationCenter().removeObservers(this);
    if (pongTimeoutTimer_)
        pongTimeoutTimer_->stop();
}

void RemoteGenWSocketManager::attach(Collaborators collaborators) { collaborators_.emplace(collaborators); }

RemoteGenWSocketManager::Collaborators& RemoteGenWSocketManager::collaborators()
{
    // The shared objects are looked up on first use, and an earlier attach() takes precedence.
    // Collaborators holds references and so cannot be assigned, hence emplace.
    if (!collaborators_)
        collaborators_.emplace(Collaborators{JobSettings::shared(), SocketError::shared(), GenIsRunning::shared(),
                                             BatchResults::shared(),
                                             [] { return WorkerModelManager::shared().availableWorkerModels(); },
                                             JobEstimate::shared(), APIManager::shared(), ClientStats::shared(),
                                             UserLogin::shared()});
    return *collaborators_;
}

bool RemoteGenWSocketManager::isWorker() const { return deps_.workerSettings.remoteWorkerModeIsOn(); }

// Like the setters below, emits on each call even when the value stays the same, so listeners must
// tolerate repeats.
void RemoteGenWSocketManager::setIsConnected(bool value)
{
    isConnected_ = value;
    emit isConnectedChanged();
}

void RemoteGenWSocketManager::setSocketIsConnecting(bool value)
{
    socketIsConnecting_ = value;
    emit socketIsConnectingChanged();
}

void RemoteGenWSocketManager::setPeerClosed(bool value)
{
    peerClosed_ = value;
    emit peerClosedChanged();
}

void RemoteGenWSocketManager::setUserDidDisconnect(bool value)
{
    userDidDisconnect_ = value;
    emit userDidDisconnectChanged();
}

void RemoteGenWSocketManager::setAppID(const QString& value)
{
    appID_ = value;
    emit appIDChanged();
}

void RemoteGenWSocketManager::setIsAttemptingReconnect(bool value)
{
    isAttemptingReconnect_ = value;
    emit isAttemptingReconnectChanged();
}

void RemoteGenWSocketManager::workerModeDidChange() { restartForRoleChange(); }

void RemoteGenWSocketManager::restartForRoleChange()
{
    // Kept from before the close, because the events that follow disconnect() clear the flag and
    // the delayed reopening below depends on it.
    const bool wasConnected = isConnected_;
    if (wasConnected) {
        // Set before closing so that the close counts as the user's own and starts no reconnection
        // series. This branch calls no connect(): the disconnected event prepares the socket for
        // the new role.
        setUserDidDisconnect(true);
        disconnect();
    } else {
        // A socket still opening carries the old role in its headers, so it is closed before the
        // new one is prepared.
        if (socketIsConnecting_) {
            setUserDidDisconnect(true);
            disconnect();
        }
        connect();
    }
    // Remembered so that the reopening is skipped if the setting changes within the second, as the
    // socket may have been built for the old value.
    const bool nembaPlusAtSwitch = deps_.genSettings.useNembaPlus();
    if (wasConnected && !deps_.workerSettings.remoteWorkerModeIsOn() && deps_.genSettings.useRemoteGen()) {
        deps_.scheduler.schedule(1000ms, this, [this, nembaPlusAtSwitch] {
            if (deps_.genSettings.useNembaPlus() == nembaPlusAtSwitch)
                openSocket();
        });
    }
}

void RemoteGenWSocketManager::connect()
{
    // Must precede setupSocket, which copies the stamp into a header.
    sessionTimeStamp_ = deps_.secondsSince1970();
    setupSocket([this](WebSocketRequest request) { createSocket(request); });
    MainPoster::post(this, [this] { clearAvailableNembaModels(); });
}

void RemoteGenWSocketManager::setupSocket(std::function<void(WebSocketRequest)> completion)
{
    RemoteWorkerSettings& worker = deps_.workerSettings;
    const QString endpoint = endpointsFor(worker.backEndEnvironment()).socket;
    logRemoteEvent(endpoint);
    // The endpoints hold only characters that a query allows, so this leaves the text as it is.
    const QByteArray encoded = QUrl::toPercentEncoding(endpoint, "!$&'()*+,-./:;=?@_~");

    WebSocketRequest request{QUrl(QString::fromLatin1(encoded)), {}, 5000ms};
    request.headers.emplace_back("Content-Type", "application/json");

    const bool isWorker = worker.remoteWorkerModeIsOn();
    const QString clientType = isWorker ? QStringLiteral("worker") : QStringLiteral("artist");
    logRemoteEvent("client-type: " + clientType);
    request.headers.emplace_back("client-type", clientType.toUtf8());

    // The fast tier stays chosen after this connect; turning it off later does not undo it.
    if (worker.forceWorkerID().isEmpty() && deps_.genSettings.useNembaPlus())
        worker.setForceWorkerID(QStringLiteral("fast"));
    // Sent by an artist only: a worker ID stored in the settings, including the fast one set
    // above, stays out of a worker's handshake.
    if (!isWorker && !worker.forceWorkerID().isEmpty()) {
        logRemoteEvent("force-worker-id: " + worker.forceWorkerID());
        request.headers.emplace_back("force-worker-id", worker.forceWorkerID().toUtf8());
    }

    const QString timeStamp = QString::number(sessionTimeStamp_);
    logRemoteEvent("session-timestamp: " + timeStamp);
    request.headers.emplace_back("session-timestamp", timeStamp.toUtf8());
    // Present even without a token; the token itself is never logged.
    request.headers.emplace_back("Authorization", deps_.account.authToken.value_or(QString()).toUtf8());
    request.headers.emplace_back("User-Agent", userAgent().toUtf8());

    {
        std::lock_guard lock(keychainTasksMutex_);
        // Counted before the task is queued, so the destructor cannot miss a read that has not
        // started yet.
        ++keychainTasks_;
    }
    globalPool().start([this, request = std::move(request), completion = std::move(completion)]() mutable {
        const QString identifier = keychainAppID();
        // Posted before the count goes down: until then the destructor waits, so the object is
        // still whole. The header and the socket are then made on the main thread.
        MainPoster::post(this, [this, identifier, request = std::move(request), completion = std::move(completion)] {
            setAppIDHeader(identifier, request, completion);
        });
        // Notified while the lock is held, so the destructor cannot wake and destroy the condition
        // variable before this task has finished with it.
        std::lock_guard lock(keychainTasksMutex_);
        if (--keychainTasks_ == 0)
            keychainTasksDone_.notify_all();
    });
}

QString RemoteGenWSocketManager::userAgent()
{
    const QString text = "Kavro/" + deps_.version.version.value_or(QStringLiteral("UnknownVersion"))
        + deps_.version.build.value_or(QStringLiteral("UnknownBuild")) + " (macOS)";
    logRemoteEvent("User-Agent: " + text);
    return text;
}

QString RemoteGenWSocketManager::keychainAppID()
{
    std::lock_guard lock(appIDMutex_);
    if (!kcAppID_.isEmpty())
        return kcAppID_;
    SecretStore& keychain = deps_.services.secrets();
    std::optional<QByteArray> stored;
    try {
        stored = keychain.readData(appIDAccount);
    } catch (const SecretStoreError&) {
        // The keyring could not be read (locked, missing, refused): whatever it holds stays as it
        // is, and the next connect asks again. Until then one identifier, kept out of the keyring.
        if (transientAppID_.isEmpty())
            transientAppID_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        return transientAppID_;
    }
    if (stored) {
        // Stateless makes a sequence cut off at the end count as an error. Data that is not UTF-8
        // falls through and is replaced by a new identifier below.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(*stored);
        if (!utf8.hasError()) {
            kcAppID_ = text;
            return kcAppID_;
        }
    }
    const QString minted = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        keychain.write(appIDAccount, minted);
    } catch (const SecretStoreError&) {
        // Not stored: the identifier lasts for this run only, and never falls back to plain storage.
    }
    // Cached even if the write failed, so further connects in this run agree on it. The transient
    // identifier above is kept out of this cache, which is why a later connect reads the keyring
    // again.
    kcAppID_ = minted;
    return kcAppID_;
}

void RemoteGenWSocketManager::setAppIDHeader(const QString& identifier, WebSocketRequest request,
                                             const std::function<void(WebSocketRequest)>& completion)
{
    setAppID(identifier);
    logRemoteEvent("App-ID: " + identifier);
    request.headers.emplace_back("App-ID", identifier.toUtf8());
    completion(std::move(request));
}

void RemoteGenWSocketManager::createSocket(const WebSocketRequest& request)
{
    // The old client goes first; the adapter guarantees none of its events arrive afterwards.
    socket_.reset();
    socket_ = deps_.makeSocket(request);
    // Set before the new client is opened, so no event is missed. The manager owns the client, so
    // the captured pointer does not outlive its target.
    socket_->setEventHandler([this](const WebSocketEvent& event) { didReceive(event); });
}

void RemoteGenWSocketManager::clearAvailableNembaModels() { deps_.workerSettings.setAvailableModelsInNemba({}); }

void RemoteGenWSocketManager::openSocket()
{
    setUserDidDisconnect(false);
    setSocketIsConnecting(true);
    if (socket_)
        socket_->connect();
}

void RemoteGenWSocketManager::disconnect()
{
    setSocketIsConnecting(false);
    if (socket_)
        socket_->disconnect(1000);
    // Steps already in the scheduler are not removed here; attemptReconnect stops by itself if the
    // user's disconnect flag is set.
    reconnectionAttempts = 0;
    reconnectionDelay = 1.0;
    setIsAttemptingReconnect(false);
}

void RemoteGenWSocketManager::disconnectByUser()
{
    // Set first, so that close events and waiting reconnection steps already see the user's
    // decision.
    setUserDidDisconnect(true);
    disconnect();
}

void RemoteGenWSocketManager::didWrite(bool disconnectAfterSend)
{
    if (disconnectAfterSend)
        deps_.scheduler.schedule(2000ms, this, [this] { disconnectByUser(); });
}

void RemoteGenWSocketManager::logRemoteEvent(const QString& text)
{
    // Lines carry the peer's words: bounded, and made printable once for both places they go.
    const std::string line = printableLine(shortenedForLogInCharacters(text, 2000).toStdString());
    consoleLog(line);
    // Any thread may log, so the settings are reached through the main thread, and the line is
    // copied to outlive this call.
    MainPoster::post(this, [this, line = QString::fromStdString(line)] { appendToWorkerConsole(line); });
}

void RemoteGenWSocketManager::appendToWorkerConsole(const QString& text)
{
    deps_.workerSettings.appendConsoleLine(QStringLiteral("‣ ") + text);
}

}  // namespace Kavro
