// Qt Quick Test entry: every engine gets the screen kit with counting doubles, reachable from the
// tests as `testDoubles.haptics`, `testDoubles.textEditing` and `testDoubles.urlOpener`; the
// profile is the phone's. `ControlsPanels` makes panels on a fixture of their own per engine.
// `testCatalogue` holds a filtered catalogue over the fixture catalogue and network settings of
// its own (`filteredModels`, `remoteGenSettings`, `remoteWorkerSettings`). `testImport` holds a
// desktop import sheet's view model on an app root of its own with a tokenizer (`importer`) and
// the shared tiny checkpoint's address (`checkpoint`).
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/network/NetworkSettings.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/SDBenchFolder.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/kit/ScreenKit.h"
#include "ui/picker/ModelImportViewModel.h"

#include <QApplication>
#include <QFileInfo>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickStyle>
#include <QUrl>
#include <QtQuickTest>

#include <vector>

namespace {

struct CatalogueFixture {
    CatalogueFixture()
    {
        auto parts = testsupport::appParts(root);
        parts.builtInCatalogue = testsupport::fixtureCatalogue();
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
        remoteWorker = std::make_unique<Kavro::RemoteWorkerSettings>(services->defaults());
        services->filteredModels().observeNetworkSettings(remoteGen, *remoteWorker);
    }

    testsupport::TemporaryAppRoot root;
    std::unique_ptr<Kavro::AppServices> services;
    Kavro::RemoteGenSettings remoteGen;
    std::unique_ptr<Kavro::RemoteWorkerSettings> remoteWorker;
};

struct ImportFixture {
    ImportFixture()
    {
        auto parts = testsupport::appParts(root, testsupport::fixedProfile(Kavro::DeviceIdiom::desktop));
        parts.builtInCatalogue = testsupport::fixtureCatalogue();
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
        testsupport::writeSDBenchTokenizer(root.root() / "tokenizer");
        Kavro::ModelImportViewModel::Parts sheet;
        sheet.catalogue = &services->catalogue();
        sheet.sdModelsFolder = root.paths().sdModelsFolder();
        sheet.tokenizerFolder = root.root() / "tokenizer";
        sheet.isDesktop = true;
        importer = std::make_unique<Kavro::ModelImportViewModel>(sheet);
    }

    testsupport::TemporaryAppRoot root;
    std::unique_ptr<Kavro::AppServices> services;
    std::unique_ptr<Kavro::ModelImportViewModel> importer;
};

}  // namespace

class KitSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        const auto& doubles = doubles_.emplace_back(std::make_unique<testsupport::KitDoubles>());
        Kavro::ScreenKit::install(*engine, doubles->parts(Kavro::DeviceIdiom::phone));
        auto& panels = panels_.emplace_back(std::make_unique<testsupport::ControlsPanelFixture>());
        Kavro::ControlsPanelFactory::install(*engine, panels->parts());
        auto* map = new QQmlPropertyMap(engine);
        map->insert(QStringLiteral("haptics"), QVariant::fromValue(static_cast<QObject*>(doubles->haptics.get())));
        map->insert(QStringLiteral("textEditing"), QVariant::fromValue(static_cast<QObject*>(doubles->textEditing.get())));
        map->insert(QStringLiteral("urlOpener"), QVariant::fromValue(static_cast<QObject*>(doubles->urlOpener.get())));
        engine->rootContext()->setContextProperty(QStringLiteral("testDoubles"), map);

        const auto& catalogue = catalogues_.emplace_back(std::make_unique<CatalogueFixture>());
        auto* objects = new QQmlPropertyMap(engine);
        objects->insert(QStringLiteral("filteredModels"), QVariant::fromValue(static_cast<QObject*>(&catalogue->services->filteredModels())));
        objects->insert(QStringLiteral("remoteGenSettings"), QVariant::fromValue(static_cast<QObject*>(&catalogue->remoteGen)));
        objects->insert(QStringLiteral("remoteWorkerSettings"), QVariant::fromValue(static_cast<QObject*>(catalogue->remoteWorker.get())));
        engine->rootContext()->setContextProperty(QStringLiteral("testCatalogue"), objects);

        const auto& import = imports_.emplace_back(std::make_unique<ImportFixture>());
        auto* importObjects = new QQmlPropertyMap(engine);
        importObjects->insert(QStringLiteral("importer"), QVariant::fromValue(static_cast<QObject*>(import->importer.get())));
        const QString checkpoint = QStringLiteral(KAVRO_SHARED_FIXTURES "/checkpoint-sd15-tiny/sd15-tiny-f16.safetensors");
        importObjects->insert(QStringLiteral("checkpoint"), QUrl::fromLocalFile(checkpoint));
        // A clone without the fixtures beside it skips what needs them.
        importObjects->insert(QStringLiteral("checkpointMissing"),
                              QFileInfo::exists(checkpoint) ? QString() : QStringLiteral("the shared checkpoint fixture is not at ") + checkpoint);
        engine->rootContext()->setContextProperty(QStringLiteral("testImport"), importObjects);
    }

private:
    std::vector<std::unique_ptr<testsupport::KitDoubles>> doubles_;
    std::vector<std::unique_ptr<CatalogueFixture>> catalogues_;
    std::vector<std::unique_ptr<testsupport::ControlsPanelFixture>> panels_;
    std::vector<std::unique_ptr<ImportFixture>> imports_;
};

// A widget application, as the app's own: the file dialogs fall back to Qt's widget dialog.
int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    KitSetup setup;
    return quick_test_main_with_setup(argc, argv, "KavroQuick", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "QuickTestMain.moc"
