#pragma once

// The back-end environment of the render network and the two endpoints of each: the socket
// service and the account API. Endpoints are configuration: the bundled
// ":/Kavro/resources/endpoints.json" holds them under "network", and the environment variable
// KAVRO_NETWORK_ENDPOINTS may name a file of the same form in its place (tests point every
// endpoint at 127.0.0.1 with a port that way, or through useEndpointsFile).

#include <QString>

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace Kavro {

enum class BEenvironmentOption { production, staging, local };

namespace BEenvironment {

// "production", "staging", "local"; also the option's id.
QString rawValue(BEenvironmentOption option);
inline QString id(BEenvironmentOption option) { return rawValue(option); }
// Exactly one of the three raw values, case-sensitive; anything else gives nothing.
std::optional<BEenvironmentOption> fromRawValue(const QString& raw);
inline constexpr std::array<BEenvironmentOption, 3> allCases{
    BEenvironmentOption::production, BEenvironmentOption::staging, BEenvironmentOption::local};

}  // namespace BEenvironment

class EndpointsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Scheme and host (and a port, where the configuration gives one), without a path.
struct NetworkEndpoints {
    QString socket;      // "wss://host"; "ws://host" for local
    QString accountApi;  // "https://host"; "http://host" for local
};

// The endpoints of an environment, from the configuration in force.
NetworkEndpoints endpointsFor(BEenvironmentOption option);

// Reads a configuration file ({"network": {"production": {"socket": ..., "accountApi": ...},
// "staging": ..., "local": ...}}) and puts it in force. Production and staging must use "wss"
// and "https", local "ws" and "http"; every endpoint is a scheme and a host with an optional
// port and nothing else. Throws EndpointsError naming the key at fault and keeps the old ones.
void useEndpointsFile(const std::filesystem::path& file);

}  // namespace Kavro
