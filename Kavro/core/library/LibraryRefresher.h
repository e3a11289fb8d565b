#pragma once

// Runs library refreshes (groupLibraryItems) off the main thread and publishes them on it. Every
// refresh carries a sequence number: only the latest one started publishes, so a slow refresh
// for an older search text can never overwrite a newer result, and the busy flag stays up until
// the latest refresh has published.

#include "core/library/LibraryGrouping.h"

#include <QObject>

#include <cstdint>
#include <functional>

namespace Kavro {

class LibraryRefresher : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFetching READ isFetching NOTIFY isFetchingChanged)

public:
    // Runs a task on some worker; the default is the global pool.
    using Executor = std::function<void(std::function<void()> task)>;
    // The filtered catalogue, computed on the worker.
    using FilteredModelsSource = std::function<ModelList()>;
    using Completion = std::function<void(const LibraryGroupingResult&)>;

    explicit LibraryRefresher(FilteredModelsSource filteredModels, Executor executor = {}, QObject* parent = nullptr);

    // Main thread. The snapshot is the caller's copy; the completion runs on the main thread
    // only when this refresh is still the latest when it ends.
    void refresh(LibrarySnapshot snapshot, Completion completion);

    bool isFetching() const { return isFetching_; }
    std::uint64_t latestSequence() const { return latest_; }

signals:
    void isFetchingChanged();

private:
    void setFetching(bool fetching);

    FilteredModelsSource filteredModels_;
    Executor executor_;
    std::uint64_t latest_ = 0;
    bool isFetching_ = false;
};

}  // namespace Kavro
