// The socket client's event side: what each event of the connection does, the follow-ups of a
// new connection, and the reconnection series with its back-off. Everything runs on the main
// thread; "enqueue" steps are posted so they run after the work already queued there.

#include "core/account/APIManager.h"
#include "core/account/ClientStats.h"
#include "core/account/JobEstimate.h"
#include "core/network/NetworkSettings.h"
#include "core/common/NumberText.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/engine/RunFlags.h"
#include "core/account/UserLogin.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/PrintableText.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace Kavro {

using namespace std::chrono_literals;

namespace {

// Each reconnection cycle spends this wait before it prepares a new socket, and the back-off delay
// comes on top of it.
constexpr auto lossToSchedulingWait = 4000ms;
// Multiplies the delay after an attempt. A server-initiated series waits 8 s, then 5, 15, 45 and
// 60 s; any other waits 1, 3, 9, 27 and 60 s, since only the first cycle uses the server factor.
constexpr double serverInitiatedDelayFactor = 5.0;
constexpr double otherDelayFactor = 3.0;
constexpr double maximumReconnectionDelay = 60.0;

std::chrono::milliseconds millisecondsOf(double seconds)
{
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The user's text for the close codes that have one of their own.
std::optional<QString> closeCodeText(std::uint16_t code)
{
    switch (code) {
    case 1001: return QStringLiteral("Network is restarting…");
    case 4000: return QStringLiteral("Error: App-ID header must be provided. Check your configuration.");
    case 4001: return QStringLiteral("Error: Client type must be provided as either 'artist' or 'worker'.");
    case 4002:
        return QStringLiteral(
            "The selected Worker ID could not be found on the Nemba. Make sure the worker is connected and try again.");
    default: return std::nullopt;
    }
}

}  // namespace

// Fields set directly here change at once, while posted steps run after this handler has returned.
// The cases that call connect() only prepare a new socket; opening it takes a later openSocket().
void RemoteGenWSocketManager::didReceive(const WebSocketEvent& event)
{
    using Kind = WebSocketEvent::Kind;
    switch (event.kind) {
    case Kind::connected:
        // Clearing the flag lets a later loss start a series again, as handleConnectionLoss
        // refuses one while the flag is set.
        setUserDidDisconnect(false);
        lostWifiAndGotDisconnected = false;
        logRemoteEvent(QStringLiteral("WebSocket is connected."));
        MainPoster::post(this, [this] { didConnect(); });
        // An open connection ends the series. A step still waiting in the scheduler finds
        // isConnected_ set and neither replaces nor reopens the socket.
        reconnectionAttempts = 0;
        reconnectionDelay = 1.0;
        setIsAttemptingReconnect(false);
        if (queuedMessage) {
            if (socket_)
                socket_->write(*queuedMessage, [self = QPointer(this)] {
                    if (self)
                        self->didWrite(false);
                });
            queuedMessage.reset();
            if (jobRequestIsQueued) {
                jobRequestIsQueued = false;
                MainPoster::post(this, [this] { markJobRequestSent(); });
            }
        }
        return;

    case Kind::disconnected: {
        logRemoteEvent("WebSocket is disconnected: " + event.reason + " with code: " + QString::number(event.code));
        MainPoster::post(this, [this] { markDisconnected(); });
        // The posted markDisconnected would come too late: for code 1001 handleConnectionLoss runs
        // below in this same call and schedules a cycle only when isConnected_ is already false.
        setIsConnected(false);
        // Within a series scheduleReconnect prepares the sockets itself, so a second connect()
        // here could replace one it is about to open.
        if (!isAttemptingReconnect_) {
            scheduleJobStateReset();
            connect();
        }
        const QString errorLine = "Error " + QString::number(event.code) + ": " + event.reason;
        if (event.code == 4021) {
            logRemoteEvent(errorLine);
            collaborators().login.logout();
            return;
        }
        const auto text = closeCodeText(event.code);
        collaborators().socketError.setErrorMessage(text.value_or(errorLine));
        // Of the close codes only 1001 starts a series; the others leave reopening to a later
        // openSocket().
        if (event.code == 1001 && !isAttemptingReconnect_) {
            handleConnectionLoss(true);
            consoleLog("reconnect: 1001");
        }
        logRemoteEvent(errorLine);
        return;
    }

    case Kind::text:
        // Whole when short, else its start and its length.
        logRemoteEvent("IN: text: " + shortenedForLogInCharacters(event.text, 200));
        return;

    case Kind::binary:
        handleMessage(event.data);
        return;

    case Kind::pong:
        logRemoteEvent(QStringLiteral("IN: Pong"));
        [[fallthrough]];
    case Kind::ping:
        if (pongTimeoutTimer_)
            pongTimeoutTimer_->stop();
        return;

    // When an attempt within a series fails, nothing here needs to restart it: attemptReconnect
    // scheduled the next cycle right after opening the socket.
    case Kind::error:
        consoleLog("IN - Error: " + event.errorMessage.value_or(QStringLiteral("no description")).toStdString());
        MainPoster::post(this, [this] { markDisconnected(); });
        if (!isAttemptingReconnect_)
            scheduleJobStateReset();
        handleError(event.errorMessage);
        return;

    case Kind::viabilityChanged:
        logRemoteEvent("Network viability changed. Is network viable: " + boolText(event.viable));
        if (event.viable)
            return;
        // isConnected_ is not cleared directly here, since markConnectionLost must still see
        // whether the connection was up when the network went.
        MainPoster::post(this, [this] { markConnectionLost(); });
        if (!isAttemptingReconnect_) {
            scheduleJobStateReset();
            connect();
        }
        logRemoteEvent(QStringLiteral("websocket encountered an error"));
        if (collaborators().genIsRunning.generationIsRunning())
            setPeerClosed(true);
        logRemoteEvent(QStringLiteral("Check your internet Connection"));
        return;

    case Kind::reconnectSuggested:
        logRemoteEvent("It is suggested to reconnect. Should reconnect: " + boolText(event.viable));
        if (!isAttemptingReconnect_) {
            handleConnectionLoss(false);
            consoleLog("reconnect: suggested");
        }
        return;

    case Kind::cancelled:
        logRemoteEvent(QStringLiteral("WebSocket connection cancelled"));
        MainPoster::post(this, [this] { markDisconnected(); });
        if (!isAttemptingReconnect_) {
            scheduleJobStateReset();
            connect();
        }
        return;

    case Kind::peerClosed:
        logRemoteEvent(QStringLiteral("peerClosed."));
        MainPoster::post(this, [this] { handlePeerClosed(); });
        return;
    }
}

// An artist asks for just the estimate; a worker also asks for its analytics, lifetime and not,
// and for completed jobs with the worker flag off and on.
void RemoteGenWSocketManager::didConnect()
{
    setIsConnected(true);
    setSocketIsConnecting(false);
    Collaborators& with = collaborators();
    with.estimate.requestEstimate();
    if (!isWorker())
        return;
    // Responses may arrive after the statistics object is destroyed; the guarded pointer then
    // drops them. The loop value is copied so that each response knows its request.
    const QPointer<ClientStats> stats(&with.stats);
    for (const bool lifetime : {true, false})
        with.api.getClientAnalytics(lifetime, false, [stats, lifetime](auto body, auto error) {
            if (stats)
                stats->handleAnalyticsResponse(body, error, lifetime);
        });
    for (const bool worker : {false, true})
        with.api.getStatusJobs(appID_, worker, StatusJobsType::completed, false, [stats, worker](auto body, auto error) {
            if (stats)
                stats->handleStatusJobsResponse(body, error, worker, false);
        });
}

void RemoteGenWSocketManager::markJobRequestSent() { collaborators().job.setSentJobRequest(true); }

void RemoteGenWSocketManager::markDisconnected()
{
    setIsConnected(false);
    setSocketIsConnecting(false);
}

void RemoteGenWSocketManager::markConnectionLost()
{
    // Read before the flag is cleared below: losing the network while already disconnected does
    // not count as a lost connection.
    if (isConnected_)
        lostWifiAndGotDisconnected = true;
    setIsConnected(false);
    setSocketIsConnecting(false);
}

// Decides what a loss without a close frame leads to. After the user's own disconnect a fresh
// socket is prepared at most and nothing is opened; a running series is left to go on; otherwise,
// with a model installed, a server-initiated series starts and its first attempt comes 4 + 8 = 12
// s later.
void RemoteGenWSocketManager::handlePeerClosed()
{
    setIsConnected(false);
    setSocketIsConnecting(false);
    if (userDidDisconnect_) {
        if (!isAttemptingReconnect_)
            connect();
        return;
    }
    setPeerClosed(true);
    if (isAttemptingReconnect_)
        return;
    // Without an installed model there is nothing to offer or ask for, in either role.
    if (collaborators().availableWorkerModels().isEmpty())
        return;
    connect();
    handleConnectionLoss(true);
    consoleLog("reconnect: peerClosed");
}

void RemoteGenWSocketManager::handleError(const std::optional<QString>& error)
{
    logRemoteEvent(error ? "websocket encountered an error: " + *error : QStringLiteral("websocket encountered an error"));
    if (collaborators().genIsRunning.generationIsRunning())
        setPeerClosed(true);
}

void RemoteGenWSocketManager::handlePongTimeout()
{
    consoleLog("No pong received - connection may be dead or unresponsive");
    disconnect();
    if (isWorker() && !isAttemptingReconnect_) {
        handleConnectionLoss(false);
        logRemoteEvent(QStringLiteral("reconnect: pong"));
    }
}

// A cycle runs from here through scheduleReconnect and attemptReconnect and back. The counters are
// reset only when no series is running, so later cycles keep their count and delay. With a 60 s
// delay a cycle takes 64 s, which makes the limit of 1441 attempts last about 25.5 hours.
void RemoteGenWSocketManager::handleConnectionLoss(bool serverInitiated)
{
    if (!isAttemptingReconnect_) {
        reconnectionAttempts = 0;
        reconnectionDelay = 1.0;
        setIsAttemptingReconnect(true);
    }
    if (!isConnected_ && reconnectionAttempts < maxReconnectionAttempts && !userDidDisconnect_) {
        deps_.scheduler.schedule(lossToSchedulingWait, this,
                                 [this, serverInitiated] { scheduleReconnect(serverInitiated); });
        return;
    }
    logRemoteEvent(QStringLiteral("Maximum reconnection attempts reached or user did disconnect."));
    scheduleJobStateReset();
    logRemoteEvent(QStringLiteral("websocket encountered an error"));
    if (collaborators().genIsRunning.generationIsRunning())
        setPeerClosed(true);
    connect();
    if (!isConnected_)
        setSocketIsConnecting(false);
    reconnectionAttempts = 0;
    reconnectionDelay = 1.0;
    setIsAttemptingReconnect(false);
}

void RemoteGenWSocketManager::scheduleReconnect(bool serverInitiated)
{
    // A connection made during the wait is kept. Otherwise each attempt gets a new client, and
    // because connect() finishes asynchronously, after the keychain read, the delay below also
    // gives it time to be ready.
    if (!isConnected_) {
        connect();
        setSocketIsConnecting(false);
    }
    const double wait =
        reconnectionAttempts == 0 && serverInitiated ? initialReconnectionDelay : reconnectionDelay;
    deps_.scheduler.schedule(millisecondsOf(wait), this, [this, serverInitiated] { attemptReconnect(serverInitiated); });
}

void RemoteGenWSocketManager::attemptReconnect(bool serverInitiated)
{
    // Checked again because the connection may have come up, or the user may have disconnected,
    // during the wait.
    if (!isConnected_ && reconnectionAttempts < maxReconnectionAttempts && !userDidDisconnect_) {
        openSocket();
        ++reconnectionAttempts;
        // Raised for the next cycle; the seconds logged below leave out the 4 s that cycle waits
        // first.
        reconnectionDelay = std::min(
            reconnectionDelay * (serverInitiated ? serverInitiatedDelayFactor : otherDelayFactor),
            maximumReconnectionDelay);
        logRemoteEvent("Attempting reconnect. Nr: " + QString::number(reconnectionAttempts) + ". Next in "
                       + doubleQText(reconnectionDelay) + " seconds.");
        // Only the first cycle of a series uses the server-initiated values.
        handleConnectionLoss(false);
        return;
    }
    logRemoteEvent(QStringLiteral("Stopping reconnection attempts."));
    // With a live connection only the counters are reset; without one the series has ended
    // unsuccessfully, and the job state is dropped too.
    if (!isConnected_) {
        scheduleJobStateReset();
        logRemoteEvent(QStringLiteral("websocket encountered an error"));
        if (collaborators().genIsRunning.generationIsRunning())
            setPeerClosed(true);
        connect();
        setSocketIsConnecting(false);
    }
    reconnectionAttempts = 0;
    reconnectionDelay = 1.0;
    setIsAttemptingReconnect(false);
}

void RemoteGenWSocketManager::scheduleJobStateReset()
{
    // Posted rather than called, so handlers already queued still see the job in hand.
    MainPoster::post(this, [this] { resetJobState(); });
}

}  // namespace Kavro
