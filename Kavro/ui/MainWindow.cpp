#include "ui/MainWindow.h"

#include "core/AppServices.h"
#include "ui/ScreenKit.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>

namespace Kavro {

bool loadMainWindow(QQmlApplicationEngine& engine, AppServices& services)
{
    // the screens' singletons are registered here as they arrive
    // One look everywhere, not the desktop's native style.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    ScreenKitParts kit;
    kit.idiom = services.profile().idiom();
    ScreenKit::install(engine, kit);
    engine.load(mainQmlUrl);
    return !engine.rootObjects().isEmpty();
}

}  // namespace Kavro
