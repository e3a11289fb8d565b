/*
 * Hands the snapshot to an executor, groups it there with the filtered models, and posts the
 * result back to the main thread. The number in latest_ decides there whether the result still
 * counts; the worker part does not touch it, so it needs no lock.
 */
#include "core/library/LibraryRefresher.h"

#include "platform/MainPoster.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace Kavro {

LibraryRefresher::LibraryRefresher(FilteredModelsSource filteredModels, Executor executor, QObject* parent)
    : QObject(parent), filteredModels_(std::move(filteredModels)), executor_(std::move(executor))
{
    if (!executor_)
        executor_ = [](std::function<void()> task) { (void)QtConcurrent::run(&globalPool(), std::move(task)); };
}

void LibraryRefresher::refresh(LibrarySnapshot snapshot, Completion completion)
{
    const std::uint64_t sequence = ++latest_;
    setFetching(true);
    QPointer<LibraryRefresher> self(this);
    executor_([self, sequence, filteredModels = filteredModels_, snapshot = std::move(snapshot),
               completion = std::move(completion)]() mutable {
        const ModelList models = filteredModels ? filteredModels() : ModelList();
        auto result = std::make_shared<LibraryGroupingResult>(groupLibraryItems(snapshot, models));
        MainPoster::post(self.data(), [self, sequence, result, completion = std::move(completion)] {
            if (!self || sequence != self->latest_)
                return;
            if (completion)
                completion(*result);
            // The completion may have started another refresh or destroyed this object, so both
            // are tested again: if the completion of refresh 1 starts refresh 2, latest_ is 2 and
            // the busy flag stays up.
            if (self && sequence == self->latest_)
                self->setFetching(false);
        });
    });
}

void LibraryRefresher::setFetching(bool fetching)
{
    if (isFetching_ == fetching)
        return;
    isFetching_ = fetching;
    emit isFetchingChanged();
}

}  // namespace Kavro
