#pragma once

// Shared observable objects belong to the main thread. When one is created on first use from
// another thread, it is handed to the application's thread so its signals and queued work run
// where its readers are.

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace Kavro {

template <class T>
T* onMainThread(T* object)
{
    if (auto* application = QCoreApplication::instance(); application && object->thread() != application->thread())
        object->moveToThread(application->thread());
    return object;
}

}  // namespace Kavro
