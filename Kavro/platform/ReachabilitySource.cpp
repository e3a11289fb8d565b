/*
 * Reports network reachability as flag bits, taken from Qt's network information object. make
 * yields a source only once a backend is loaded; after that, change signals and direct queries go
 * through the same mapping, so both give the same flags for the same state.
 */
#include "platform/ReachabilitySource.h"

#include <QNetworkInformation>

namespace Kavro {
namespace {

std::uint32_t flagsFor(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Site:
        return ReachabilityFlags::reachable;
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
        break;
    }
    return 0;
}

bool loadBackend()
{
    // The instance exists once any part of the process has loaded a backend, and that one is then
    // reused.
    if (QNetworkInformation::instance())
        return true;
    return QNetworkInformation::loadBackendByName(u"glib") || QNetworkInformation::loadBackendByName(u"networkmanager");
}

}  // namespace

std::unique_ptr<NetworkInformationReachability> NetworkInformationReachability::make()
{
    if (!loadBackend())
        return nullptr;
    return std::unique_ptr<NetworkInformationReachability>(new NetworkInformationReachability);
}

void NetworkInformationReachability::startMonitoring(std::function<void(std::uint32_t flags)> onChange)
{
    onChange_ = std::move(onChange);
    // The connected lambda reads `onChange_` at each signal, so a replaced handler takes effect
    // without reconnecting; a second connection would report every change twice.
    if (connection_)
        return;
    connection_ = connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                if (onChange_)
                    onChange_(flagsFor(reachability));
            });
}

std::optional<std::uint32_t> NetworkInformationReachability::currentFlags() const
{
    const auto* information = QNetworkInformation::instance();
    if (!information)
        return std::nullopt;
    return flagsFor(information->reachability());
}

}  // namespace Kavro
