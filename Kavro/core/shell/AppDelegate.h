#pragma once

// Memory warnings. The delegate and the root view each report a warning on the console; neither
// frees anything, so one warning prints its line twice. The source's warnings reach both on the
// main thread: the delegate directly, the root through a notification.

#include "platform/MemoryPressureSource.h"
#include "platform/NotificationCenter.h"

#include <QObject>
#include <QString>

namespace Kavro {

// Posted for every low-memory warning.
inline const QString didReceiveMemoryWarningNotification =
    QStringLiteral("UIApplicationDidReceiveMemoryWarningNotification");

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Listens to `memoryPressure` until destroyed; the source and the centre must outlive it.
    AppDelegate(MemoryPressureSource& memoryPressure, NotificationCenter& notifications, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidReceiveMemoryWarning();

private:
    MemoryPressureSource& memoryPressure_;
    NotificationCenter& notifications_;
};

// The root view's receiver: prints the line for each warning while `context` lives.
void observeMemoryWarnings(NotificationCenter& notifications, QObject* context);

}  // namespace Kavro
