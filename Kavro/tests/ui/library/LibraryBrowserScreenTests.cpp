/*
 * Drives the library browser through its view model, factory and QML pages, and checks pictures,
 * scrolling, clicks and thumbnail downloads. Each test makes the services, then the library, then
 * the factory, because the factory is handed pointers to what the earlier steps made. The browser
 * comes from the factory and is lent to the screen, so it is created first and outlives it.
 * Fetches finish on the main thread, which is why the tests wait for them before they read fetched
 * content.
 */
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/shell/GalleryItem.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/shell/NetworkReachability.h"
#include "core/network/NetworkSettings.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/ScreenCheck.h"
#include "testsupport/ShellFakes.h"
#include "ui/library/LibraryBrowserFactory.h"
#include "ui/library/ModelsGridItemViewModel.h"
#include "ui/kit/WheelScroll.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QImage>
#include <QNetworkReply>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>


namespace fs = std::filesystem;
using Kavro::DeviceIdiom;
using Kavro::Item;
using Kavro::ModelsGalleryViewModel;

namespace {

// The browser over the app's bundled catalogue, with a library of its own whose thumbnails come
// from a loopback server (or from the cache, where the test puts them).
class LibraryBrowserScreen : public ::testing::Test {
protected:
    // First step of the setup. A second call in the same test replaces the objects of the round
    // before, so the library and the factory have to be made again after it.
    void makeServices(DeviceIdiom idiom)
    {
        services = std::make_unique<Kavro::AppServices>(testsupport::appParts(root, testsupport::fixedProfile(idiom)));
        remoteWorker = std::make_unique<Kavro::RemoteWorkerSettings>(services->defaults());
        auto source = std::make_unique<testsupport::FakeReachabilitySource>();
        // Set before the source is moved away, so the reachability object never reads it without a
        // reachable network.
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
            // A given list travels through a file: it is encoded, written under the root and named
            // in itemsResource. The file has to exist before the library is constructed from these
            // parts.
            const fs::path resource = root.root() / "items.json";
            testsupport::writeFile(resource, Kavro::encodeItems(items).toStdString());
            parts.itemsResource = QString::fromStdString(resource.string());
        }
        parts.s3BaseURL = server.url("/img/");
        library = std::make_unique<Kavro::ModelsLibraryImagesModel>(std::move(parts));
    }

    // Puts a small picture for every item into the thumbnail cache: square, landscape (640 × 512)
    // and portrait (512 × 768) in turn, each drawn in its own aspect.
    void cacheThumbnails()
    {
        // Needs the library, which names the directory, and has to run before a screen asks for
        // thumbnails. A directory that already exists is accepted.
        fs::create_directories(library->cacheDirectory());
        int hue = 0;
        const QSize sizes[] = {{64, 64}, {80, 64}, {64, 96}};
        int index = 0;
        for (const Item& item : library->items()) {
            // An item without a picture is skipped before the counters move, so sizes and hues
            // advance only over items that have one.
            if (!item.imageURL)
                continue;
            const auto name = Kavro::ModelsLibraryImagesModel::thumbnailFileName(*item.imageURL);
            // Pictures 0, 3, 6 are square, 1, 4, 7 are 80 × 64 (5:4, like 640 × 512) and 2, 5, 8
            // are 64 × 96 (2:3, like 512 × 768).
            QImage picture(sizes[index++ % 3], QImage::Format_RGB32);
            // The hue grows before use: 37, 74, and so on, with the tenth at 370 % 360 = 10. The
            // modulo keeps it in the range QColor accepts, and neighbours stay far enough apart to
            // tell swapped tiles in a picture.
            picture.fill(QColor::fromHsv((hue += 37) % 360, 160, 220));
            // The format is named, so it does not depend on the ending of the cache file name.
            picture.save(QString::fromStdString((library->cacheDirectory() / name->toStdString()).string()), "JPG");
        }
    }

    // Has to follow the services and the library: get() takes the addresses of this moment, and
    // replacing one of those objects later calls for a new factory.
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

    // The page only borrows the browser and the factory, so the caller must destroy the returned
    // screen before either. Load problems are recorded with EXPECT because a function that returns
    // a value cannot use ASSERT; the caller gets the screen even then.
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

    // Waits for the end of the fetch only. Tests that go on to read the view also drain the main
    // queue or grab a frame, so that the result has reached the items.
    void settle(ModelsGalleryViewModel& browser)
    {
        testsupport::serveMainThreadUntil([&] { return !browser.isFetchingFilteredItems(); });
    }

    // Passes no named points to sample. An empty text from checkScreen means no differences, and
    // the name tells the pictures of the tests apart.
    void check(testsupport::ScreenUnderTest& screen, const std::string& name)
    {
        const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
    }

    // Members are destroyed in reverse order, so the factory goes first, then the library, the
    // reachability, the worker settings and the services it was given, and the server and the root
    // last.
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
        // An empty ID stands for the whole library, while std::nullopt, as in the strip test,
        // gives the strip of a group. The two are not interchangeable.
        browser->setViewingdModelID(QString());
        {
            auto screen = show(*browser, idiom);
            settle(*browser);
            testsupport::runMainQueueUntilIdle();
            EXPECT_GT(browser->sections().size(), 0);
            // The library's own height follows the window (the main screen) less 64.
            QQuickItem* view = screen->find(QStringLiteral("libraryBrowser"));
            ASSERT_TRUE(view);
            EXPECT_EQ(view->implicitHeight(), screen->window().height() - 64);
            check(*screen, std::string("library-sections-") + testsupport::profileName(idiom));
        }
        // The screen is gone and the browser still alive here, so objects left to deleteLater() go
        // before the browser does and before the next idiom replaces the services.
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
        // Collects the model IDs of all items, repeats included, so the strip has every sample
        // with a model to show.
        QStringList ids;
        for (const Item& item : library->items())
            if (item.modelID)
                ids << *item.modelID;
        browser->setGroupModelIds(ids);
        auto screen = show(*browser, idiom);
        settle(*browser);
        testsupport::runMainQueueUntilIdle();
        check(*screen, "library-strip-desktop");
        // A family with no sample: nothing under its title, no line and no empty band.
        browser->setGroupModelIds({QStringLiteral("no-model-has-this-id")});
        // The group changed under a live screen, so this call follows to filter again, and
        // settle() waits for the result. The first group was set before the screen was shown and
        // is not followed by one.
        browser->filterOptionChanged();
        settle(*browser);
        testsupport::runMainQueueUntilIdle();
        // The message item has to exist even in the strip, where it is hidden; what differs
        // between strip and library is its visibility, checked again below.
        ASSERT_TRUE(screen->find(QStringLiteral("library.noItems")));
        EXPECT_FALSE(screen->find(QStringLiteral("library.noItems"))->isVisible());
        EXPECT_EQ(screen->find(QStringLiteral("libraryBrowser"))->implicitHeight(), 0);
        // Restores the full group first, so that the empty result further down comes from the
        // search text and not from the unknown ID.
        browser->setGroupModelIds(ids);
        browser->filterOptionChanged();
        settle(*browser);
        testsupport::runMainQueueUntilIdle();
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

// The wheel over a tile scrolls the library, at both desktop window sizes.
TEST_F(LibraryBrowserScreen, TheWheelScrollsTheLibrary)
{
    const DeviceIdiom idiom = DeviceIdiom::desktop;
    makeServices(idiom);
    makeLibrary();
    cacheThumbnails();
    makeFactory(idiom);
    // The library and its cached pictures serve both sizes; browser and screen are new in each
    // pass, so the second starts unscrolled.
    for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
        std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
        browser->setViewingdModelID(QString());
        {
            auto screen = show(*browser, idiom);
            // Window and root item get the same size, so that the layout and the scene point
            // computed below belong together.
            screen->window().resize(size);
            screen->root()->setSize(size);
            settle(*browser);
            testsupport::runMainQueueUntilIdle();
            // Rendering a frame lays the list out; its size and contentY are read only after that.
            screen->grab();
            QQuickItem* list = screen->find(QStringLiteral("library.sections"));
            ASSERT_TRUE(list);
            // Read and not taken as zero, since a Qt list can start elsewhere: a header, for one,
            // puts its top below zero.
            const double top = list->property("contentY").toDouble();

            const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
            for (int click = 0; click < 6; ++click) {
                // An angle delta of 120 is one notch of a common wheel, and the minus sign scrolls
                // down. The empty pixel delta and the missing scroll phase make it a mouse wheel
                // and not a touchpad.
                QWheelEvent wheel(over, screen->window().mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                // sendEvent delivers before it returns and no event loop runs between the clicks,
                // so a list that needed an animation to get there would fail the comparison below.
                QCoreApplication::sendEvent(&screen->window(), &wheel);
            }
            // Each click moves the list by its step at once, as a desktop list does (Qt's own
            // handling turned the first into a short flick and dropped the rest).
            EXPECT_EQ(list->property("contentY").toDouble(), top + 6 * Kavro::WheelScroll::defaultStep) << size.width();
            // Up to the top and no further.
            for (int click = 0; click < 12; ++click) {
                // Twelve clicks up answer six down: the first six lead back to the top, and the
                // other six have to leave the list there.
                QWheelEvent wheel(over, screen->window().mapToGlobal(over), QPoint(), QPoint(0, 120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(&screen->window(), &wheel);
            }
            EXPECT_EQ(list->property("contentY").toDouble(), top) << size.width();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A click on a tile opens its family and nothing else: the control under the tile stays untouched.
TEST_F(LibraryBrowserScreen, ATileTakesItsClickAlone)
{
    const DeviceIdiom idiom = DeviceIdiom::desktop;
    makeServices(idiom);
    makeLibrary();
    makeFactory(idiom);
    std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
    browser->setViewingdModelID(QString());
    // This test's page holds a single tile over a control and not the browser, so the test itself
    // tells the browser to appear and waits for its fetch before reading the lists.
    browser->appear();
    settle(*browser);
    const std::vector<Item>& shown = browser->sectionLists().standard;
    // The tile needs an item with a model, because opening the family is recognised by
    // viewingdModelID taking on that item's modelID.
    const auto withModel =
        std::find_if(shown.begin(), shown.end(), [](const Item& item) { return item.modelID.has_value(); });
    ASSERT_NE(withModel, shown.end());
    const Item tileItem = *withModel;  // the lists change once the tile opens its family
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/TileOverControlPage.qml")), idiom,
            [&](QQmlEngine& engine, Kavro::ScreenKit&) {
                engine.rootContext()->setContextProperty(QStringLiteral("testBrowser"), browser.get());
                engine.rootContext()->setContextProperty(QStringLiteral("testFactory"), factory.get());
                engine.rootContext()->setContextProperty(QStringLiteral("testItemId"),
                                                         tileItem.id.toString(QUuid::WithoutBraces));
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        // The fixed size makes the literal point (8, 8) of the first click fall beside the tile.
        screen.window().resize(400, 300);
        screen.root()->setSize(QSizeF(400, 300));
        screen.grab();
        QQuickItem* tile = screen.find(QStringLiteral("tileTest.tile"));
        QQuickItem* under = screen.find(QStringLiteral("tileTest.under"));
        ASSERT_TRUE(tile && under);

        // Beside the tile the control answers, so the click below would reach it.
        QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, QPoint(8, 8));
        // An ASSERT, because the final check means nothing if the control cannot be clicked at
        // all: the count goes to 1 here and has to be still 1 after the click on the tile.
        ASSERT_EQ(under->property("clicks").toInt(), 1);
        // The optional holds an empty string, so the browser still shows the whole library; the
        // click on the control has not changed that.
        ASSERT_EQ(browser->viewingdModelID(), std::optional<QString>(QString()));

        QTest::mouseClick(&screen.window(), Qt::LeftButton, {},
                          tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint());
        EXPECT_EQ(browser->viewingdModelID(), tileItem.modelID) << "the tile opened its family";
        EXPECT_EQ(under->property("clicks").toInt(), 1) << "the control under the tile did not fire";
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
    // Names a file that the test never writes, which leaves the library without items.
    // makeLibrary() cannot do this, as an empty list there means the bundled samples.
    parts.itemsResource = QString::fromStdString((root.root() / "missing.json").string());
    library = std::make_unique<Kavro::ModelsLibraryImagesModel>(std::move(parts));
    makeFactory(idiom);
    std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
    browser->setViewingdModelID(QString());
    {
        auto screen = show(*browser, idiom);
        // Asked straight after show(), with no settle() in between, so a refresh started by the
        // page would not be waited away.
        EXPECT_FALSE(browser->isFetchingFilteredItems()) << "no refresh while the placeholder shows";
        EXPECT_TRUE(screen->find(QStringLiteral("library.placeholder"))->isVisible());
        check(*screen, "library-empty-phone");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

namespace {

// Every cell the window holds now, by item id.
void collectCells(QQuickItem* item, std::set<std::string>& ids)
{
    // Walks the visual children depth first and goes on below a match too. Ids are added to the
    // set without clearing it, so a fresh count needs a fresh set.
    for (QQuickItem* child : item->childItems()) {
        // An item without a "cell" property yields a null pointer and is passed over. The object
        // name is tested as well, so another item that exposes the same view model does not count
        // as a cell.
        if (auto* cell = child->property("cell").value<Kavro::ModelsGridItemViewModel*>(); cell && child->objectName().startsWith(QStringLiteral("library.cell.")))
            ids.insert(cell->itemId().toStdString());
        collectCells(child, ids);
    }
}

// An entry whose reply is null does not count as running. The ids are written without braces
// because the result is compared with the sets from collectCells().
std::set<std::string> downloading(const Kavro::ModelsLibraryImagesModel& library)
{
    std::set<std::string> ids;
    for (const auto& [id, reply] : library.downloadTasks())
        if (reply)
            ids.insert(id.toString(QUuid::WithoutBraces).toStdString());
    return ids;
}

// std::includes needs sorted ranges, which std::set provides. An empty part is a subset of
// anything, so callers check separately that there is something to compare.
bool subsetOf(const std::set<std::string>& part, const std::set<std::string>& whole)
{
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

TEST_F(LibraryBrowserScreen, ScrollingLoadsOnlyCellsInViewAndCancelsThoseThatLeave)
{
    const DeviceIdiom idiom = DeviceIdiom::desktop;
    makeServices(idiom);
    // One sample per family of the desktop catalogue, each thumbnail on the loopback server,
    // which sends its headers and then holds the reply: every download stays running.
    std::vector<Item> items;
    std::set<std::string> families;
    for (const Kavro::ModelInfo& model : *services->catalogue().allModels()) {
        // insert() reports false for a family already met, so the first model of each family
        // supplies its only item.
        if (!families.insert(model.parentId).second)
            continue;
        Item item;
        item.id = QUuid::createUuid();
        // Dates lie one second apart, 1,700,000,000 for the first item and 1,700,000,005 for the
        // sixth, so no two items tie on their date.
        item.dateSaved = 1'700'000'000 + double(items.size());
        item.modelID = QString::fromStdString(model.modelId);
        // The size before push_back is the index of the new item: "/img/0.jpg", "/img/1.jpg" and
        // so on. Each path belongs to one item, which lets the requests be traced back at the end.
        const std::string path = "/img/" + std::to_string(items.size()) + ".jpg";
        item.imageURL = server.url(path);
        testsupport::HttpReply held;
        held.headers = {{"Content-Type", "image/jpeg"}};
        // The promised 4096 bytes tell the client that a body is still to come, so it keeps
        // waiting.
        held.declaredLength = 4096;
        held.silentAfterHeaders = true;
        server.route(path, held);
        items.push_back(item);
    }
    // Gives the check on the number of cells its weight: with 100 items, fewer than 100 / 4 = 25
    // may hold a cell, so at most 24.
    ASSERT_GE(items.size(), 100u);
    makeLibrary(items);
    makeFactory(idiom);
    std::unique_ptr<ModelsGalleryViewModel> browser(factory->create(nullptr));
    browser->setViewingdModelID(QString());
    {
        auto screen = show(*browser, idiom);
        settle(*browser);
        screen->grab();
        std::set<std::string> shown;
        collectCells(screen->root(), shown);
        ASSERT_FALSE(shown.empty());
        EXPECT_LT(shown.size(), items.size() / 4) << "only the rows in view hold cells";
        // The network layer opens at most six connections to one host, so the server sees the
        // first six; the rest wait in the queue as running downloads.
        testsupport::serveMainThreadUntil([&] { return !downloading(*library).empty() && !server.requests().empty(); });
        // A copy of the moment before scrolling; the library's own list changes as cells leave,
        // and the check at the end needs both states.
        const std::set<std::string> first = downloading(*library);
        EXPECT_TRUE(subsetOf(first, shown)) << "downloads only for cells in view";
        // Queued downloads have not reached the server yet, so it may have seen fewer requests
        // than there are downloads, but not more.
        EXPECT_LE(server.requests().size(), first.size());

        // Scroll well down: the first cells leave, others come.
        auto* list = screen->find(QStringLiteral("library.sections"));
        ASSERT_TRUE(list);
        // Moves the list in a single jump, without the wheel; the grab after it lets the cells be
        // laid out for the new position before they are collected.
        list->setProperty("contentY", list->property("contentY").toDouble() + 3000);
        screen->grab();
        std::set<std::string> now;
        collectCells(screen->root(), now);
        ASSERT_FALSE(now.empty());
        for (const std::string& id : shown)
            EXPECT_EQ(now.count(id), 0u) << "scrolled far enough that no first cell stays";
        // Cancelling and starting go on while the main thread is served. Waiting for a non-empty
        // set matters, as the moment between the last cancel and the first new download would
        // satisfy the subset test alone.
        testsupport::serveMainThreadUntil([&] {
            const auto running = downloading(*library);
            return !running.empty() && subsetOf(running, now);
        });
        const std::set<std::string> second = downloading(*library);
        EXPECT_TRUE(subsetOf(second, now)) << "the cells that left cancelled their downloads";
        // Every request the server saw was for a cell that was in view at the time.
        std::set<std::string> askedFor;
        // The request log spans both positions, so the allowed paths come from the downloads
        // running before the scroll and those running after it.
        for (const Item& item : items)
            if (first.count(item.id.toString(QUuid::WithoutBraces).toStdString()) ||
                second.count(item.id.toString(QUuid::WithoutBraces).toStdString()))
                askedFor.insert(item.imageURL->path().toStdString());
        for (const auto& request : server.requests())
            EXPECT_EQ(askedFor.count(request.path()), 1u) << request.path();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
