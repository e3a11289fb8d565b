#include "core/shell/AppDelegate.h"

#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

namespace Kavro {
namespace {

const char* const lowMemoryLine = "Low memory warning received!";

}  // namespace

AppDelegate::AppDelegate(MemoryPressureSource& memoryPressure, NotificationCenter& notifications, QObject* parent)
    : QObject(parent), memoryPressure_(memoryPressure), notifications_(notifications)
{
    // The source may warn from any thread.
    memoryPressure_.setWarningHandler([this] {
        MainPoster::post(this, [this] {
            applicationDidReceiveMemoryWarning();
            notifications_.post(didReceiveMemoryWarningNotification);
        });
    });
}

AppDelegate::~AppDelegate() { memoryPressure_.setWarningHandler(nullptr); }

void AppDelegate::applicationDidReceiveMemoryWarning() { consoleLog(lowMemoryLine); }

void observeMemoryWarnings(NotificationCenter& notifications, QObject* context)
{
    notifications.addObserver(didReceiveMemoryWarningNotification, context,
                              [](const Notification&) { consoleLog(lowMemoryLine); });
}

}  // namespace Kavro
