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
