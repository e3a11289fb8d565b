#include "testsupport/ShellFakes.h"

#include <algorithm>

namespace testsupport {

std::shared_ptr<Kavro::ScheduledWork> ManualMainClock::schedule(double seconds, QObject* context,
                                                                std::function<void()> work)
{
    auto item = std::make_shared<Kavro::ScheduledWork>();
    entries_.push_back(Entry{now_ + std::max(0.0, seconds), nextOrder_++, item, context, context != nullptr,
                             std::move(work)});
    return item;
}

void ManualMainClock::advance(double seconds)
{
    const double target = now_ + seconds;
    for (;;) {
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == entries_.end() || next->due > target)
            break;
        Entry entry = std::move(*next);
        entries_.erase(next);
        now_ = std::max(now_, entry.due);
        if (entry.item->isCancelled() || (entry.watched && !entry.context))
            continue;
        entry.work();
    }
    now_ = target;
}

int ManualMainClock::pendingCount() const
{
    return int(std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
        return !entry.item->isCancelled() && (!entry.watched || entry.context);
    }));
}

}  // namespace testsupport
