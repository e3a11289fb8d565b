#pragma once

// Named notifications inside the process. Posting works from any thread; observers are always
// called on the main thread, in the order the notifications were posted. An observer belongs to
// a context object and goes away with it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Kavro {

struct Notification {
    QString name;
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // `context` must live on the main thread; once it is destroyed the handler is never called.
    void addObserver(const QString& name, QObject* context, Handler handler);
    void removeObservers(QObject* context);

    // Queues delivery to the observers of `name` that are registered when it is delivered.
    void post(const QString& name, QVariantMap userInfo = {});

private:
    struct Observer {
        QString name;
        QPointer<QObject> context;
        Handler handler;
    };

    void deliver(const Notification& notification);

    std::mutex mutex_;
    std::vector<Observer> observers_;
    // Posted deliveries hold this; a centre destroyed first turns them into no-ops.
    std::shared_ptr<NotificationCenter*> self_ = std::make_shared<NotificationCenter*>(this);
};

}  // namespace Kavro
