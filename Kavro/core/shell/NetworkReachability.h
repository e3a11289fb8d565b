#pragma once

// Whether the device can reach the network right now, for the model picker and the library's
// grid cells. Follows the reachability source's changes and reads the source again each time the
// application becomes active. Published on the main thread.

#include "platform/ReachabilitySource.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace Kavro {

class NetworkReachability : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)

public:
    // `reachability` may be empty (the platform gave no handle): then nothing is monitored and
    // `isConnected` stays false. Construct on the main thread.
    explicit NetworkReachability(std::unique_ptr<ReachabilitySource> reachability, QObject* parent = nullptr);
    // The process's instance over the system's reachability, made on first use (on the main thread).
    static NetworkReachability& shared();

    bool isConnected() const { return isConnected_; }
    bool hasReachabilityHandle() const { return bool(reachability_); }

    void startMonitoring();
    // Publishes the flag derived from `flags` on the main queue, on every call.
    void updateConnectionStatus(std::uint32_t flags);
    Q_INVOKABLE void appBecameActive();
    Q_INVOKABLE void appWillResignActive();

signals:
    // Emitted on every update, also when the value stays the same.
    void isConnectedChanged();

private slots:
    void applicationStateChanged(Qt::ApplicationState state);

private:
    bool isConnected_ = false;
    std::unique_ptr<ReachabilitySource> reachability_;
    Qt::ApplicationState applicationState_ = Qt::ApplicationInactive;
};

}  // namespace Kavro
