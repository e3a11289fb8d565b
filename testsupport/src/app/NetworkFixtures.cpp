#include "testsupport/NetworkFixtures.h"

#include "core/NetworkEnvironment.h"

#include <fstream>

namespace testsupport {

LoopbackEndpoints::LoopbackEndpoints(quint16 port, quint16 securePort)
{
    const std::string local = "127.0.0.1:" + std::to_string(port);
    const std::string secure = "127.0.0.1:" + std::to_string(securePort);
    const auto file = folder_ / "endpoints.json";
    std::ofstream(file) << R"({"network": {)"
                        << R"("production": {"socket": "wss://)" << secure << R"(", "accountApi": "https://)" << secure
                        << R"("}, "staging": {"socket": "wss://)" << secure << R"(", "accountApi": "https://)"
                        << secure << R"("}, "local": {"socket": "ws://)" << local << R"(", "accountApi": "http://)"
                        << local << R"("}}})";
    Kavro::useEndpointsFile(file);
}

LoopbackEndpoints::~LoopbackEndpoints() { Kavro::useEndpointsFile(":/Kavro/resources/endpoints.json"); }

}  // namespace testsupport
