#pragma once

// The render network's endpoints pointed at loopback for the length of a test: every environment
// gets the given socket and account-API origins (production and staging keep secure schemes);
// the bundled endpoints come back at scope end.

#include "testsupport/ModelFolder.h"

#include <QString>

namespace testsupport {

class LoopbackEndpoints {
public:
    // `port` serves the local environment: "ws://127.0.0.1:<port>" and "http://127.0.0.1:<port>".
    // `securePort` serves production and staging with "wss" and "https".
    explicit LoopbackEndpoints(quint16 port, quint16 securePort = 1);
    ~LoopbackEndpoints();
    LoopbackEndpoints(const LoopbackEndpoints&) = delete;
    LoopbackEndpoints& operator=(const LoopbackEndpoints&) = delete;

private:
    TemporaryDirectory folder_;
};

}  // namespace testsupport

#include "core/network/MainScheduler.h"
#include "core/network/WebSocketClient.h"

#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace testsupport {

class ScriptedSocketFactory;

// The WebSocket client's test double: it records what the network client asks of it, and the
// test delivers the events.
class ScriptedWebSocket final : public Kavro::WebSocketClient {
public:
    ScriptedWebSocket(Kavro::WebSocketRequest request, ScriptedSocketFactory& factory);
    ~ScriptedWebSocket() override;

    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void connect() override { ++connectCalls; }
    void disconnect(std::uint16_t closeCode) override { closeCodes.push_back(closeCode); }
    void write(const QByteArray& data, std::function<void()> completion) override;

    // Hands the event to the network client at once, as the adapter's queued delivery would.
    void deliver(const Kavro::WebSocketEvent& event);

    const Kavro::WebSocketRequest request;
    int connectCalls = 0;
    std::vector<std::uint16_t> closeCodes;
    std::vector<QByteArray> written;

private:
    ScriptedSocketFactory& factory_;
    EventHandler handler_;
};

class ScriptedSocketFactory {
public:
    Kavro::WebSocketFactory factory();
    // The clients made so far that still exist, oldest first.
    const std::vector<ScriptedWebSocket*>& alive() const { return alive_; }
    ScriptedWebSocket* latest() const { return alive_.empty() ? nullptr : alive_.back(); }
    int made() const { return made_; }

private:
    friend class ScriptedWebSocket;
    std::vector<ScriptedWebSocket*> alive_;
    int made_ = 0;
};

// Main-thread delays in virtual time: nothing runs until the test advances the clock.
class VirtualScheduler final : public Kavro::MainScheduler {
public:
    void schedule(std::chrono::milliseconds delay, QObject* context, std::function<void()> work) override;
    // Moves the clock forward, running each step that falls due in time order (and the main
    // queue after each).
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending() const { return steps_.size(); }

private:
    struct Step {
        std::chrono::milliseconds due;
        std::uint64_t order;
        bool watched;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    std::vector<Step> steps_;
    std::chrono::milliseconds now_{0};
    std::uint64_t nextOrder_ = 0;
};

}  // namespace testsupport
