/*
 * Stands in for the network and the clock in tests. Loopback endpoints redirect the configured
 * addresses through a temporary file, scripted sockets record writes and raise events on demand,
 * and a virtual scheduler runs delayed work when a test advances its time. Sockets hold a
 * reference to their factory, which must outlive them.
 */
#include "testsupport/NetworkFixtures.h"

#include "core/network/NetworkEnvironment.h"

#include <fstream>

namespace testsupport {

LoopbackEndpoints::LoopbackEndpoints(quint16 port, quint16 securePort)
{
    const std::string local = "127.0.0.1:" + std::to_string(port);
    const std::string secure = "127.0.0.1:" + std::to_string(securePort);
    const auto file = folder_ / "endpoints.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed over. Production and staging get the secure port with wss and https, local
    // the plain port with ws and http.
    std::ofstream(file) << R"({"network": {)"
                        << R"("production": {"socket": "wss://)" << secure << R"(", "accountApi": "https://)" << secure
                        << R"("}, "staging": {"socket": "wss://)" << secure << R"(", "accountApi": "https://)"
                        << secure << R"("}, "local": {"socket": "ws://)" << local << R"(", "accountApi": "http://)"
                        << local << R"("}}})";
    Kavro::useEndpointsFile(file);
}

LoopbackEndpoints::~LoopbackEndpoints() { Kavro::useEndpointsFile(":/Kavro/resources/endpoints.json"); }

}  // namespace testsupport

#include "platform/MainPoster.h"
#include "testsupport/AppFixtures.h"

#include <algorithm>

namespace testsupport {

ScriptedWebSocket::ScriptedWebSocket(Kavro::WebSocketRequest request, ScriptedSocketFactory& factory)
    : request(std::move(request)), factory_(factory)
{
    factory_.alive_.push_back(this);
    ++factory_.made_;
}

ScriptedWebSocket::~ScriptedWebSocket() { std::erase(factory_.alive_, this); }

void ScriptedWebSocket::write(const QByteArray& data, std::function<void()> completion)
{
    // The completion goes through the main poster rather than being called inside write, so the
    // caller is not re-entered.
    written.push_back(data);
    if (completion)
        Kavro::MainPoster::post(nullptr, std::move(completion));
}

void ScriptedWebSocket::deliver(const Kavro::WebSocketEvent& event)
{
    // Calls a copy, so a handler that replaces handler_ or destroys the socket does not destroy
    // the function being run.
    if (EventHandler handler = handler_)
        handler(event);
}

Kavro::WebSocketFactory ScriptedSocketFactory::factory()
{
    // The returned function captures this factory, which must outlive it.
    return [this](const Kavro::WebSocketRequest& request) { return std::make_unique<ScriptedWebSocket>(request, *this); };
}

void VirtualScheduler::schedule(std::chrono::milliseconds delay, QObject* context, std::function<void()> work)
{
    steps_.push_back(Step{now_ + delay, nextOrder_++, context != nullptr, context, std::move(work)});
}

// Runs due work in time order, then in scheduling order for ties. From 0, advance(20) with steps
// due at 10 and 30 runs the first with now_ at 10; if that schedules 5 more, the new step runs at
// 15. The step at 30 stays and now_ ends at 20.
void VirtualScheduler::advance(std::chrono::milliseconds by)
{
    const auto until = now_ + by;
    for (;;) {
        auto next = std::min_element(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == steps_.end() || next->due > until)
            break;
        // Taken out before it runs, because its work may call schedule and invalidate the
        // iterator.
        Step step = std::move(*next);
        steps_.erase(next);
        now_ = step.due;
        // The watched flag tells a step scheduled without a context, which runs, from one whose
        // context has since become null, which is dropped.
        if (!step.watched || step.context)
            step.work();
        runMainQueueUntilIdle();
    }
    now_ = until;
}

}  // namespace testsupport
