#include "platform/BackgroundPoller.h"

#include "platform/MainPoster.h"

namespace Kavro {

BackgroundPoller::BackgroundPoller(int interval, std::function<void()> read, QObject* parent)
    : QObject(parent), read_(std::move(read))
{
    timer_.setInterval(interval);
    connect(&timer_, &QTimer::timeout, this, &BackgroundPoller::poll);
    timer_.start();
}

void BackgroundPoller::poll()
{
    if (reading_->exchange(true))
        return;
    globalPool().start([reading = reading_, read = read_] {
        read();
        *reading = false;
    });
}

}  // namespace Kavro
