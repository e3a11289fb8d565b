#include "ui/MainWindow.h"

#include "core/AppServices.h"

#include <QQmlApplicationEngine>

namespace Kavro {

bool loadMainWindow(QQmlApplicationEngine& engine, AppServices& services)
{
    (void)services;  // the screens' singletons are registered here as they arrive
    engine.load(mainQmlUrl);
    return !engine.rootObjects().isEmpty();
}

}  // namespace Kavro
