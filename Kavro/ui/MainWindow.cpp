#include "ui/MainWindow.h"

#include "core/AppServices.h"
#include "core/FilteredModels.h"
#include "ui/ScreenKit.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

namespace Kavro {

void useBasicControlsStyle()
{
    if (QQuickStyle::name() != QLatin1String("Basic"))
        QQuickStyle::setStyle(QStringLiteral("Basic"));
}

bool loadMainWindow(QQmlApplicationEngine& engine, AppServices& services)
{
    // the screens' singletons are registered here as they arrive
    useBasicControlsStyle();
    ScreenKitParts kit;
    kit.idiom = services.profile().idiom();
    ScreenKit::install(engine, kit);
    engine.rootContext()->setContextProperty(QStringLiteral("filteredModels"), &services.filteredModels());
    engine.load(mainQmlUrl);
    return !engine.rootObjects().isEmpty();
}

}  // namespace Kavro
