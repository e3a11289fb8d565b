/*
 * Condenses the kernel's thermal zones into one state and reports its changes. Each poll runs
 * Shared::read, which rates each zone against its own trip points, keeps the highest rating in an
 * atomic and calls the handler only when that differs from the last one. The poll's closure holds
 * Shared by shared pointer, so a read still running when the source goes away keeps valid data.
 * The handler is called with its mutex held, which makes replacing it wait for a call in progress.
 */
#include "platform/ThermalSource.h"

#include "platform/MainPoster.h"


#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace Kavro {
namespace {

std::optional<std::string> readLine(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    std::string line;
    if (!stream || !std::getline(stream, line))
        return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

// A whole decimal number of millidegrees, or nothing.
std::optional<long long> readMillidegrees(const std::filesystem::path& file)
{
    const auto line = readLine(file);
    if (!line || line->empty())
        return std::nullopt;
    long long value = 0;
    const char* end = line->data() + line->size();
    const auto [rest, error] = std::from_chars(line->data(), end, value);
    // The number must fill the line: "45000" gives 45000, while "45000 mC", "+45000" and a number
    // too large for the type give nothing.
    if (error != std::errc() || rest != end)
        return std::nullopt;
    return value;
}

ThermalState zoneState(const std::filesystem::path& zone)
{
    const auto temperature = readMillidegrees(zone / "temp");
    if (!temperature)
        return ThermalState::nominal;
    std::optional<long long> passive;
    std::optional<long long> hot;
    // Trip points are numbered from 0 without gaps.
    for (int index = 0;; ++index) {
        const std::string prefix = "trip_point_" + std::to_string(index) + "_";
        const auto type = readLine(zone / (prefix + "type"));
        if (!type)
            break;
        const auto trip = readMillidegrees(zone / (prefix + "temp"));
        // Zero or below marks a trip point the firmware leaves unused.
        if (!trip || *trip <= 0)
            continue;
        // The lowest trip point of a kind counts, whatever the order: passive points at 85000 and
        // 75000 leave 75000.
        if (*type == "passive")
            passive = std::min(passive.value_or(*trip), *trip);
        else if (*type == "hot" || *type == "critical")
            hot = std::min(hot.value_or(*trip), *trip);
    }
    // Tested from the worst state down, so the first match is the highest. With passive at 80000
    // and hot at 100000, 100000 is critical, 80000 serious, 70000 fair and 69999 nominal.
    if (hot && *temperature >= *hot)
        return ThermalState::critical;
    if (passive && *temperature >= *passive)
        return ThermalState::serious;
    if (passive && *temperature >= *passive - thermalFairMarginMillidegrees)
        return ThermalState::fair;
    return ThermalState::nominal;
}

}  // namespace

ThermalState readSysfsThermalState(const std::filesystem::path& thermalRoot)
{
    ThermalState hottest = ThermalState::nominal;
    std::error_code error;
    std::filesystem::directory_iterator entries(thermalRoot, error);
    if (error)
        return hottest;
    for (const auto& entry : entries) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) != 0)
            continue;
        // The enum's values rise with the heat, so the larger one is the worse state.
        hottest = std::max(hottest, zoneState(entry.path()));
    }
    return hottest;
}

// What a background read shares with the source; it outlives the source while a read runs.
struct SysfsThermalSource::Shared {
    explicit Shared(std::filesystem::path thermalRoot) : root(std::move(thermalRoot)) {}

    const std::filesystem::path root;
    std::atomic<int> state{int(ThermalState::nominal)};
    std::mutex handlerMutex;
    std::function<void(ThermalState)> handler;

    void read()
    {
        const ThermalState now = readSysfsThermalState(root);
        // The state starts as nominal, so a first read that finds nominal calls no handler.
        if (state.exchange(int(now)) == int(now))
            return;
        // Held during the call as well, so a handler must not call setChangeHandler: it would wait
        // for itself.
        std::lock_guard lock(handlerMutex);
        if (handler)
            handler(now);
    }
};

SysfsThermalSource::SysfsThermalSource(std::filesystem::path thermalRoot, int interval, QObject* parent)
    : QObject(parent),
      shared_(std::make_shared<Shared>(std::move(thermalRoot))),
      poller_(interval, [shared = shared_] { shared->read(); })
{
    poller_.poll();
}

// Waits for a running handler call; a read that finishes later finds no handler and only updates
// the shared state.
SysfsThermalSource::~SysfsThermalSource() { setChangeHandler(nullptr); }

ThermalState SysfsThermalSource::thermalState() const { return ThermalState(shared_->state.load()); }

void SysfsThermalSource::setChangeHandler(std::function<void(ThermalState)> handler)
{
    std::lock_guard lock(shared_->handlerMutex);
    shared_->handler = std::move(handler);
}

}  // namespace Kavro
