/*
 * Resolves the two service addresses, asking first the environment variable and then the bundled
 * JSON resource. The resource is parsed once and kept, while the environment is read again on each
 * call, and a closing slash is added to whatever address comes out.
 */
#include "core/catalogue/Endpoints.h"

#include "core/common/JsonCoding.h"

#include <QFile>

namespace Kavro::Endpoints {
namespace {

const OrderedJson& bundled()
{
    // A missing or broken file configures nothing; every address is then empty.
    static const OrderedJson endpoints = [] {
        QFile file(QStringLiteral(":/Kavro/resources/endpoints.json"));
        if (!file.open(QIODevice::ReadOnly))
            return OrderedJson::object();
        const QByteArray bytes = file.readAll();
        // With exceptions turned off, broken JSON gives a discarded value rather than a throw, and
        // the object check below turns that into an empty object.
        OrderedJson parsed = OrderedJson::parse(bytes.begin(), bytes.end(), nullptr, false);
        return parsed.is_object() ? parsed : OrderedJson::object();
    }();
    return endpoints;
}

std::string configured(const char* environmentVariable, const char* key)
{
    // A variable that is set but empty counts as unset.
    if (const QByteArray fromEnvironment = qgetenv(environmentVariable); !fromEnvironment.isEmpty())
        return fromEnvironment.toStdString();
    const auto found = bundled().find(key);
    return found != bundled().end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string withTrailingSlash(std::string address)
{
    if (!address.empty() && address.back() != '/')
        address += '/';
    return address;
}

}  // namespace

std::string modelBase() { return withTrailingSlash(configured("KAVRO_MODEL_BASE", "modelBase")); }

std::string libraryImageBase()
{
    return withTrailingSlash(configured("KAVRO_LIBRARY_IMAGE_BASE", "libraryImageBase"));
}

}  // namespace Kavro::Endpoints
