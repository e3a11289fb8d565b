#pragma once

// What the render network's REST interface reports about this account and this install: the
// analytics of the account's whole life and of the day, and the completed jobs as a worker and
// as an artist with their job identifiers. Filled by the completions of the REST requests the
// socket client sends in worker mode, emptied at logout. Every write of published state is
// queued to the main thread again, so it lands on a later turn than the completion itself.

#include "core/account/RestReplies.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Kavro {

class ClientStats : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList jobsIDs READ jobsIDs NOTIFY jobsIDsChanged)
    Q_PROPERTY(QStringList jobsArtistIDs READ jobsArtistIDs NOTIFY jobsArtistIDsChanged)
    Q_PROPERTY(QStringList jobsIDsAllDevices READ jobsIDsAllDevices NOTIFY jobsIDsAllDevicesChanged)
    Q_PROPERTY(QStringList jobsArtistIDsAllDevices READ jobsArtistIDsAllDevices NOTIFY jobsArtistIDsAllDevicesChanged)
public:
    // `log` is the render-network log routine.
    using Log = std::function<void(const QString&)>;

    static ClientStats& shared();
    explicit ClientStats(Log log, QObject* parent = nullptr);

    // The records are announced by their change signals; the identifier lists are properties too.
    const std::optional<ClientStatsData>& stats() const { return stats_; }
    const std::optional<ClientStatsData>& statsDay() const { return statsDay_; }
    const std::optional<StatusJobsData>& jobs() const { return jobs_; }
    const std::optional<StatusJobsData>& jobsArtist() const { return jobsArtist_; }
    QStringList jobsIDs() const { return jobsIDs_; }
    QStringList jobsArtistIDs() const { return jobsArtistIDs_; }
    const std::optional<StatusJobsData>& jobsAllDevices() const { return jobsAllDevices_; }
    const std::optional<StatusJobsData>& jobsArtistAllDevices() const { return jobsArtistAllDevices_; }
    QStringList jobsIDsAllDevices() const { return jobsIDsAllDevices_; }
    QStringList jobsArtistIDsAllDevices() const { return jobsArtistIDsAllDevices_; }

    // Completion of an analytics request: the whole-life figures when `lifetime`, else the day's.
    void handleAnalyticsResponse(const std::optional<QByteArray>& body, const std::optional<QString>& error,
                                 bool lifetime);
    // Completion of a status-jobs request for the side and device scope it was sent with.
    void handleStatusJobsResponse(const std::optional<QByteArray>& body, const std::optional<QString>& error,
                                  bool isWorker, bool allDevices);
    // Empties every property, on a later turn of the main thread.
    void reset();

signals:
    void statsChanged();
    void statsDayChanged();
    void jobsChanged();
    void jobsArtistChanged();
    void jobsIDsChanged();
    void jobsArtistIDsChanged();
    void jobsAllDevicesChanged();
    void jobsArtistAllDevicesChanged();
    void jobsIDsAllDevicesChanged();
    void jobsArtistIDsAllDevicesChanged();

private:
    // One record with its identifier list and their signals.
    struct JobsSlot {
        std::optional<StatusJobsData> ClientStats::*record;
        QStringList ClientStats::*ids;
        void (ClientStats::*recordChanged)();
        void (ClientStats::*idsChanged)();
    };
    static JobsSlot slotFor(bool isWorker, bool allDevices);
    void setJobs(const JobsSlot& slot, std::optional<StatusJobsData> record);
    void setIDs(const JobsSlot& slot, QStringList ids);

    Log log_;
    std::optional<ClientStatsData> stats_;
    std::optional<ClientStatsData> statsDay_;
    std::optional<StatusJobsData> jobs_;
    std::optional<StatusJobsData> jobsArtist_;
    QStringList jobsIDs_;
    QStringList jobsArtistIDs_;
    std::optional<StatusJobsData> jobsAllDevices_;
    std::optional<StatusJobsData> jobsArtistAllDevices_;
    QStringList jobsIDsAllDevices_;
    QStringList jobsArtistIDsAllDevices_;
};

}  // namespace Kavro
