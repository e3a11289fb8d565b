/*
 * Keeps a list of observers under a mutex and delivers each posted notification through the main
 * thread's queue. A queued delivery reaches the centre through a shared cell that the destructor
 * sets to null, so it may safely run late.
 */
#include "platform/NotificationCenter.h"

#include "platform/MainPoster.h"

#include <algorithm>

namespace Kavro {

NotificationCenter::~NotificationCenter()
{
    std::lock_guard lock(mutex_);
    *self_ = nullptr;
}

void NotificationCenter::addObserver(const QString& name, QObject* context, Handler handler)
{
    std::lock_guard lock(mutex_);
    observers_.push_back(Observer{name, context, std::move(handler)});
}

void NotificationCenter::removeObservers(QObject* context)
{
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const Observer& observer) { return observer.context == context; });
}

void NotificationCenter::post(const QString& name, QVariantMap userInfo)
{
    std::weak_ptr<NotificationCenter*> center = self_;
    MainPoster::post(nullptr, [center, notification = Notification{name, std::move(userInfo)}] {
        const auto alive = center.lock();
        if (alive && *alive)
            (*alive)->deliver(notification);
    });
}

void NotificationCenter::deliver(const Notification& notification)
{
    // Working on copies means an observer added by a handler waits for the next notification,
    // while one removed meanwhile still gets this one if its context lives.
    std::vector<Observer> receivers;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(observers_, [](const Observer& observer) { return observer.context.isNull(); });
        for (const Observer& observer : observers_) {
            if (observer.name == notification.name)
                receivers.push_back(observer);
        }
    }
    // Called outside the lock: a handler may add or remove observers, or post again.
    for (const Observer& receiver : receivers) {
        // An earlier handler in this loop may have destroyed this context.
        if (!receiver.context.isNull())
            receiver.handler(notification);
    }
}

}  // namespace Kavro
