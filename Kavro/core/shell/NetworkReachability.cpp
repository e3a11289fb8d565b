#include "core/shell/NetworkReachability.h"

#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>

#include <utility>

namespace Kavro {

NetworkReachability::NetworkReachability(std::unique_ptr<ReachabilitySource> reachability, QObject* parent)
    : QObject(parent), reachability_(std::move(reachability))
{
    startMonitoring();
    // Activation comes from the GUI application, which core code does not link; connecting by
    // signature also leaves a plain QCoreApplication (tools, some tests) without it.
    if (auto* application = QCoreApplication::instance();
        application
        && application->metaObject()->indexOfSignal("applicationStateChanged(Qt::ApplicationState)") >= 0) {
        connect(application, SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
                SLOT(applicationStateChanged(Qt::ApplicationState)));
    }
    // Platforms without window activation (offscreen) never report it, so the start counts as
    // one activation.
    appBecameActive();
}

NetworkReachability& NetworkReachability::shared()
{
    static NetworkReachability* const instance = new NetworkReachability(NetworkInformationReachability::make());
    return *instance;
}

void NetworkReachability::startMonitoring()
{
    if (!reachability_)
        return;
    reachability_->startMonitoring([this](std::uint32_t flags) { updateConnectionStatus(flags); });
}

void NetworkReachability::updateConnectionStatus(std::uint32_t flags)
{
    MainPoster::post(this, [this, flags] {
        const std::uint32_t relevant = ReachabilityFlags::reachable | ReachabilityFlags::connectionRequired;
        isConnected_ = (flags & relevant) == ReachabilityFlags::reachable;
        emit isConnectedChanged();
        consoleLog(std::string("updated Connection Status WiFi:") + (isConnected_ ? "true" : "false"));
    });
}

void NetworkReachability::appBecameActive()
{
    consoleLog("appBecameActive");
    if (!reachability_)
        return;
    if (const auto flags = reachability_->currentFlags())
        updateConnectionStatus(*flags);
}

void NetworkReachability::appWillResignActive() { consoleLog("appWillResignActive"); }

void NetworkReachability::applicationStateChanged(Qt::ApplicationState state)
{
    const Qt::ApplicationState previous = std::exchange(applicationState_, state);
    if (state == Qt::ApplicationActive && previous != Qt::ApplicationActive)
        appBecameActive();
    else if (state != Qt::ApplicationActive && previous == Qt::ApplicationActive)
        appWillResignActive();
}

}  // namespace Kavro
