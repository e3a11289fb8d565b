#include "ui/MainWindow.h"

#include "core/AppServices.h"
#include "core/GenerationContext.h"
#include "core/ModelsLibraryImagesModel.h"
#include "core/NetworkSettings.h"
#include "core/RunFlags.h"
#include "ui/ControlsPanelViewModel.h"
#include "core/FilteredModels.h"
#include "platform/PamOwnerAuthenticator.h"
#include "ui/ImagePicker.h"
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
    ScreenKit& screenKit = ScreenKit::install(engine, kit);
    // The owner's authentication and the photo picker live as long as the screens.
    auto* authenticator = new PamOwnerAuthenticator(&engine);
    auto* picker = new FileDialogImagePicker(&engine);
    // The controls panel's shared objects are gathered when the sheet first opens.
    ControlsPanelFactory::install(engine, [&services, &screenKit, authenticator, picker] {
        ControlsPanelParts parts;
        parts.defaults = &services.defaults();
        parts.generation = &services.generationContext();
        parts.settings = &services.settings();
        parts.catalogue = &services.catalogue();
        parts.pipeStates = &services.pipeStates();
        parts.filteredModels = &services.filteredModels();
        parts.genIsRunning = &GenIsRunning::shared();
        parts.lastGeneration = &LastGeneration::shared();
        parts.remoteGenSettings = &RemoteGenSettings::shared();
        parts.remoteWorkerSettings = &RemoteWorkerSettings::shared();
        parts.modelsLibraryImagesModel = &ModelsLibraryImagesModel::shared();
        parts.ownerAuthenticator = authenticator;
        parts.imagePicker = picker;
        parts.images = &screenKit.images();
        parts.isPadIdiom = services.profile().idiom() == DeviceIdiom::tablet;
        return parts;
    });
    engine.rootContext()->setContextProperty(QStringLiteral("filteredModels"), &services.filteredModels());
    engine.load(mainQmlUrl);
    return !engine.rootObjects().isEmpty();
}

}  // namespace Kavro
