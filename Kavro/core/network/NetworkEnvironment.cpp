/*
 * Turns a JSON document into a checked table with one pair of endpoints per environment, and
 * serves copies of it under a mutex. The table loads on first use, from the file named by
 * KAVRO_NETWORK_ENDPOINTS or else from the bundled resource. Every source passes through readFile
 * and parse, so the same rules bind them all, and a table replaces the current one only after it
 * has parsed completely.
 */
#include "core/network/NetworkEnvironment.h"

#include "platform/ConsoleLog.h"
#include "platform/StoredFile.h"

#include <QFile>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace Kavro {

QString BEenvironment::rawValue(BEenvironmentOption option)
{
    switch (option) {
    case BEenvironmentOption::production: return QStringLiteral("production");
    case BEenvironmentOption::staging: return QStringLiteral("staging");
    case BEenvironmentOption::local: return QStringLiteral("local");
    }
    fatalError("Unknown BEenvironmentOption", "Kavro/core/NetworkEnvironment");
}

std::optional<BEenvironmentOption> BEenvironment::fromRawValue(const QString& raw)
{
    // Goes through rawValue, so the spelling of each name lives in one place for both directions.
    for (const BEenvironmentOption option : allCases)
        if (rawValue(option) == raw)
            return option;
    return std::nullopt;
}

namespace {

using Table = std::array<NetworkEndpoints, 3>;

QString endpointAt(const nlohmann::json& section, const std::string& environment, const std::string& key,
                   const QString& scheme)
{
    const std::string path = "network." + environment + "." + key;
    if (!section.is_object() || !section.contains(key) || !section.at(key).is_string())
        throw EndpointsError("endpoints: \"" + path + "\" must be a text");
    const QString text = QString::fromStdString(section.at(key).get<std::string>());
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != scheme || url.host().isEmpty() || !url.path().isEmpty()
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        throw EndpointsError("endpoints: \"" + path + "\" must be " + scheme.toStdString()
                             + "://host with an optional port and nothing else");
    return text;
}

Table parse(const QByteArray& bytes)
{
    // Nesting is checked before parsing, and text that is too deep becomes a discarded value, so
    // it ends in the same error as malformed JSON.
    const auto document = jsonNestedDeeperThan(std::string_view(bytes.constData(), std::size_t(bytes.size())))
        ? nlohmann::json(nlohmann::json::value_t::discarded)
        : nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("network")
        || !document.at("network").is_object())
        throw EndpointsError("endpoints: the file has no \"network\" object");
    const auto& network = document.at("network");
    Table table;
    for (const BEenvironmentOption option : BEenvironment::allCases) {
        const std::string name = BEenvironment::rawValue(option).toStdString();
        if (!network.contains(name))
            throw EndpointsError("endpoints: \"network." + name + "\" is missing");
        const bool secure = option != BEenvironmentOption::local;
        const auto& section = network.at(name);
        // The enumerator's value is the index, here and in endpointsFor, so staging lands in slot
        // 1. A new environment needs a larger Table.
        table[std::size_t(option)] = {endpointAt(section, name, "socket", secure ? "wss" : "ws"),
                                      endpointAt(section, name, "accountApi", secure ? "https" : "http")};
    }
    return table;
}

Table readFile(const QString& name)
{
    // The bundled table is a resource inside the program; only an override comes from the disk.
    if (name.startsWith(QStringLiteral(":/"))) {
        QFile resource(name);
        if (!resource.open(QIODevice::ReadOnly))
            throw EndpointsError("endpoints: cannot read " + name.toStdString());
        return parse(resource.readAll());
    }
    try {
        return parse(readStoredFile(name.toStdString(), 1024 * 1024));
    } catch (const StoredFileError& error) {
        // Storage errors are turned into EndpointsError, so table() has a single type to catch for
        // a bad override.
        throw EndpointsError("endpoints: cannot read " + std::string(error.what()));
    }
}

std::mutex tableMutex;

// Call with tableMutex held, since the reference is to the live table. If even the bundled
// resource fails, the exception leaves the static uninitialized and the next call loads again.
Table& table()
{
    static Table loaded = [] {
        if (const char* override = std::getenv("KAVRO_NETWORK_ENDPOINTS"); override && *override) {
            try {
                return readFile(QString::fromLocal8Bit(override));
            } catch (const EndpointsError& error) {
                consoleLog(std::string(error.what()) + "; using the bundled endpoints");
            }
        }
        return readFile(QStringLiteral(":/Kavro/resources/endpoints.json"));
    }();
    return loaded;
}

}  // namespace

NetworkEndpoints endpointsFor(BEenvironmentOption option)
{
    std::lock_guard lock(tableMutex);
    // The copy is made while the lock is held, so a later replacement cannot change what the
    // caller got.
    return table()[std::size_t(option)];
}

void useEndpointsFile(const std::filesystem::path& file)
{
    // Read before locking, so endpointsFor does not wait for the disk.
    Table replacement = readFile(QString::fromStdString(file.string()));
    std::lock_guard lock(tableMutex);
    // If nothing has asked for endpoints yet, table() first does its normal load, and this
    // assignment then overwrites it.
    table() = std::move(replacement);
}

}  // namespace Kavro
