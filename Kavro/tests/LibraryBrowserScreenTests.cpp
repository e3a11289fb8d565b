#include "core/AppServices.h"
#include "core/FilteredModels.h"
#include "core/GalleryItem.h"
#include "core/ModelsLibraryImagesModel.h"
#include "core/NetworkReachability.h"
#include "core/NetworkSettings.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/ScreenCheck.h"
#include "testsupport/ShellFakes.h"
#include "ui/LibraryBrowserFactory.h"

#include <QCoreApplication>
#include <QImage>
#include <QQmlContext>
#include <QQuickItem>

#include <gtest/gtest.h>


namespace fs = std::filesystem;
using Kavro::DeviceIdiom;
using Kavro::Item;
using Kavro::ModelsGalleryViewModel;

namespace {

const testsupport::ScreenCheckPaths screenPaths{KAVRO_SCREEN_EXPECTATIONS_DIR, KAVRO_SCREENSHOT_DIR};

// The browser over the app's bundled catalogue, with a library of its own whose thumbnails come
// from a loopback server (or from the cache, where the test puts them).
class LibraryBrowserScreen : public ::testing::Test {
protected:
    void makeServices(DeviceIdiom idiom)
    {
        services = std::make_unique<Kavro::AppServices>(testsupport::appParts(root, testsupport::fixedProfile(idiom)));
        remoteWorker = std::make_unique<Kavro::RemoteWorkerSettings>(services->defaults());
        auto source = std::make_unique<testsupport::FakeReachabilitySource>();
        source->flags = Kavro::ReachabilityFlags::reachable;
        reachabilitySource = source.get();
        reachability = std::make_unique<Kavro::NetworkReachability>(std::move(source));
        testsupport::runMainQueueUntilIdle();
    }

    // `items` empty: the bundled samples.
    void makeLibrary(const std::vector<Item>& items = {})
    {
        Kavro::ModelsLibraryImagesModel::Parts parts;
        parts.defaults = testsupport::inMemoryDefaults();
        parts.documentsDirectory = root.paths().documentsFolder();
        if (!items.empty()) {
            const fs::path resource = root.root() / "items.json";
            testsupport::writeFile(resource, Kavro::encodeItems(items).toStdString());
            parts.itemsResource = QString::fromStdString(resource.string());
        }
        parts.s3BaseURL = server.url("/img/");
        library = std::make_unique<Kavro::ModelsLibraryImagesModel>(std::move(parts));
    }

    // Puts a small picture for every item into the thumbnail cache.
    void cacheThumbnails()
    {
        fs::create_directories(library->cacheDirectory());
        int hue = 0;
        for (const Item& item : library->items()) {
            if (!item.imageURL)
                continue;
            const auto name = Kavro::ModelsLibraryImagesModel::thumbnailFileName(*item.imageURL);
            QImage picture(64, 64, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv((hue += 37) % 360, 160, 220));
            picture.save(QString::fromStdString((library->cacheDirectory() / name->toStdString()).string()), "JPG");
        }
    }

    void makeFactory(DeviceIdiom idiom)
    {
        Kavro::LibraryBrowserServices parts;
        parts.app = services.get();
        parts.filteredModels = &services->filteredModels();
        parts.library = library.get();
        parts.remoteGen = &remoteGen;
        parts.remoteWorker = remoteWorker.get();
        parts.reachability = reachability.get();
        parts.idiom = idiom;
        factory = std::make_unique<Kavro::LibraryBrowserFactory>(std::move(parts));
    }

    std::unique_ptr<testsupport::ScreenUnderTest> show(ModelsGalleryViewModel& browser, DeviceIdiom idiom, bool dark = false)
    {
        auto screen = std::make_unique<testsupport::ScreenUnderTest>(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/LibraryBrowserPage.qml")), idiom,
            [&](QQmlEngine& engine, Kavro::ScreenKit& kit) {
                kit.colorScheme().setOverride(dark);
                engine.rootContext()->setContextProperty(QStringLiteral("testBrowser"), &browser);
                engine.rootContext()->setContextProperty(QStringLiteral("testFactory"), factory.get());
            });
        EXPECT_TRUE(screen->problems().isEmpty()) << screen->problems().toStdString();
        return screen;
    }

    void settle(ModelsGalleryViewModel& browser)
    {
        testsupport::serveMainThreadUntil([&] { return !browser.isFetchingFilteredItems(); });
    }

    void check(testsupport::ScreenUnderTest& screen, const std::string& name)
    {
        const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
    }

    testsupport::TemporaryAppRoot root;
    testsupport::LoopbackHttpServer server;
    std::unique_ptr<Kavro::AppServices> services;
    Kavro::RemoteGenSettings remoteGen;
    std::unique_ptr<Kavro::RemoteWorkerSettings> remoteWorker;
    testsupport::FakeReachabilitySource* reachabilitySource = nullptr;
    std::unique_ptr<Kavro::NetworkReachability> reachability;
    std::unique_ptr<Kavro::ModelsLibraryImagesModel> library;
    std::unique_ptr<Kavro::LibraryBrowserFactory> factory;
};

TEST_F(LibraryBrowserScreen, LibrarySectionsOnPhoneAndDesktop)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        makeServices(idiom);
        makeLibrary();
        cacheThumbnails();
        makeFactory(idiom);
        std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
        browser->setViewingdModelID(QString());
        {
            auto screen = show(*browser, idiom);
            settle(*browser);
            testsupport::runMainQueueUntilIdle();
            EXPECT_GT(browser->sections().size(), 0);
            check(*screen, std::string("library-sections-") + testsupport::profileName(idiom));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(LibraryBrowserScreen, StripPlaceholdersEmptyAndNoItems)
{
    const DeviceIdiom idiom = DeviceIdiom::desktop;
    makeServices(idiom);
    makeLibrary();
    cacheThumbnails();
    makeFactory(idiom);
    {
        // The strip of one family, its thumbnails with the restore badge.
        std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
        browser->setViewingdModelID(std::nullopt);
        QStringList ids;
        for (const Item& item : library->items())
            if (item.modelID)
                ids << *item.modelID;
        browser->setGroupModelIds(ids);
        auto screen = show(*browser, idiom);
        settle(*browser);
        testsupport::runMainQueueUntilIdle();
        check(*screen, "library-strip-desktop");
        // A search that matches nothing, in the library.
        browser->setViewingdModelID(QString());
        browser->setSearchText(QStringLiteral("no model is called this"));
        settle(*browser);
        testsupport::runMainQueueUntilIdle();
        ASSERT_TRUE(screen->find(QStringLiteral("library.noItems")));
        EXPECT_TRUE(screen->find(QStringLiteral("library.noItems"))->isVisible());
        check(*screen, "library-no-items-desktop");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(LibraryBrowserScreen, EmptyLibraryShowsThePlaceholder)
{
    const DeviceIdiom idiom = DeviceIdiom::phone;
    makeServices(idiom);
    Kavro::ModelsLibraryImagesModel::Parts parts;
    parts.defaults = testsupport::inMemoryDefaults();
    parts.documentsDirectory = root.paths().documentsFolder();
    parts.itemsResource = QString::fromStdString((root.root() / "missing.json").string());
    library = std::make_unique<Kavro::ModelsLibraryImagesModel>(std::move(parts));
    makeFactory(idiom);
    std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
    browser->setViewingdModelID(QString());
    {
        auto screen = show(*browser, idiom);
        EXPECT_FALSE(browser->isFetchingFilteredItems()) << "no refresh while the placeholder shows";
        EXPECT_TRUE(screen->find(QStringLiteral("library.placeholder"))->isVisible());
        check(*screen, "library-empty-phone");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

