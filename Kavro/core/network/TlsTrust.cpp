#include "core/network/TlsTrust.h"

#include <mutex>

namespace Kavro {
namespace {

std::mutex rootsMutex;
QList<QSslCertificate> addedRoots;

}  // namespace

QSslConfiguration tlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    std::lock_guard lock(rootsMutex);
    if (!addedRoots.isEmpty())
        configuration.addCaCertificates(addedRoots);
    return configuration;
}

void addTrustedRootForTesting(const QSslCertificate& root)
{
    std::lock_guard lock(rootsMutex);
    addedRoots.append(root);
}

}  // namespace Kavro
