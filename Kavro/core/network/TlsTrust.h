#pragma once

// The TLS settings of every connection the app makes: the system's trusted roots, full peer
// verification, and nothing that lets a certificate error through. Tests that run a TLS server
// on loopback add their own root here; nothing in the app does.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace Kavro {

// The configuration to put on a request or a socket. Safe from any thread.
QSslConfiguration tlsConfiguration();

// Test hook: trusts `root` as well as the system's roots, for the rest of the process.
void addTrustedRootForTesting(const QSslCertificate& root);

}  // namespace Kavro
