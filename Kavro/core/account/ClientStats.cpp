/*
 * Turns the outcomes of REST requests into the published analytics and job records of the account.
 * A completion brings a body or an error; failures go to the injected log routine and leave the
 * published values as they were. A decoded record is posted to this object through MainPoster, and
 * the posted call assigns it and then emits its change signal. Status jobs have four destinations,
 * chosen as a slot of member pointers, and the reset walks the same slots.
 */
#include "core/account/ClientStats.h"

#include "core/network/RemoteGenWSocketManager.h"
#include "platform/MainPoster.h"

namespace Kavro {

ClientStats& ClientStats::shared()
{
    // Allocated once and not deleted here, so no destructor of this object runs during static
    // teardown.
    static auto* instance =
        new ClientStats([](const QString& line) { RemoteGenWSocketManager::shared().logRemoteEvent(line); });
    return *instance;
}

ClientStats::ClientStats(Log log, QObject* parent) : QObject(parent), log_(std::move(log)) {}

void ClientStats::handleAnalyticsResponse(const std::optional<QByteArray>& body, const std::optional<QString>& error,
                                          bool lifetime)
{
    if (error) {
        log_("Error getting Client Analytics: " + *error);
        return;
    }
    if (!body) {
        log_(QStringLiteral("ClientAnalytics: Received data is not valid data."));
        return;
    }
    try {
        auto record = RestCoding::decodeReply<ClientStatsData>(*body);
        // Assignment and signal share one posted call, so a directly connected slot reads the new
        // record. A decoding failure throws before this point and nothing is posted.
        MainPoster::post(this, [this, lifetime, record = std::move(record)] {
            if (lifetime) {
                stats_ = record;
                emit statsChanged();
            } else {
                statsDay_ = record;
                emit statsDayChanged();
            }
        });
    } catch (const JsonCodingError& decodeError) {
        log_("Error decoding JSON: " + QString::fromStdString(decodeError.what()));
    }
}

void ClientStats::handleStatusJobsResponse(const std::optional<QByteArray>& body, const std::optional<QString>& error,
                                           bool isWorker, bool allDevices)
{
    if (error) {
        log_("Error getting Status Jobs: " + *error);
        return;
    }
    if (!body) {
        log_(QStringLiteral("StatusJobs: Received data is not valid data."));
        return;
    }
    log_(QStringLiteral("Got statusJobs successfully"));
    StatusJobsData record;
    try {
        record = RestCoding::decodeReply<StatusJobsData>(*body);
    } catch (const JsonCodingError& decodeError) {
        log_("Error decoding StatusJobs JSON: " + QString::fromStdString(decodeError.what()));
        return;
    }
    // Jobs without an identifier are skipped, so positions in this list need not match positions
    // in the record: jobs with ids "a", none and "c" give ["a", "c"].
    QStringList ids;
    if (record.jobs)
        for (const auto& job : *record.jobs)
            if (job.id)
                ids.append(*job.id);
    // The closure is mutable so that the record and the list can be moved out of it instead of
    // copied.
    MainPoster::post(this, [this, slot = slotFor(isWorker, allDevices), record = std::move(record),
                            ids = std::move(ids)]() mutable {
        setJobs(slot, std::move(record));
        // The list is emptied and announced before it is filled, so a reply emits the identifier
        // signal twice and listeners pass through an empty list even when the identifiers are
        // unchanged.
        setIDs(slot, {});
        setIDs(slot, std::move(ids));
    });
}

void ClientStats::reset()
{
    MainPoster::post(this, [this] {
        stats_.reset();
        emit statsChanged();
        statsDay_.reset();
        emit statsDayChanged();
        for (const bool allDevices : {false, true}) {
            const JobsSlot worker = slotFor(true, allDevices);
            const JobsSlot artist = slotFor(false, allDevices);
            setJobs(worker, std::nullopt);
            setJobs(artist, std::nullopt);
            setIDs(worker, {});
            setIDs(artist, {});
        }
    });
}

// Maps the two flags to a record, its identifier list and their signals. An artist over all
// devices (false, true) passes all three tests and gets the last return.
ClientStats::JobsSlot ClientStats::slotFor(bool isWorker, bool allDevices)
{
    if (isWorker && !allDevices)
        return {&ClientStats::jobs_, &ClientStats::jobsIDs_, &ClientStats::jobsChanged, &ClientStats::jobsIDsChanged};
    if (!isWorker && !allDevices)
        return {&ClientStats::jobsArtist_, &ClientStats::jobsArtistIDs_, &ClientStats::jobsArtistChanged,
                &ClientStats::jobsArtistIDsChanged};
    if (isWorker)
        return {&ClientStats::jobsAllDevices_, &ClientStats::jobsIDsAllDevices_, &ClientStats::jobsAllDevicesChanged,
                &ClientStats::jobsIDsAllDevicesChanged};
    return {&ClientStats::jobsArtistAllDevices_, &ClientStats::jobsArtistIDsAllDevices_,
            &ClientStats::jobsArtistAllDevicesChanged, &ClientStats::jobsArtistIDsAllDevicesChanged};
}

void ClientStats::setJobs(const JobsSlot& slot, std::optional<StatusJobsData> record)
{
    this->*slot.record = std::move(record);
    emit(this->*slot.recordChanged)();
}

void ClientStats::setIDs(const JobsSlot& slot, QStringList ids)
{
    this->*slot.ids = std::move(ids);
    emit(this->*slot.idsChanged)();
}

}  // namespace Kavro
