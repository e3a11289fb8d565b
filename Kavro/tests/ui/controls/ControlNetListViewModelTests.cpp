// The controls panel's ControlNets: adding a file off the main thread with its progress and a
// cancel, the rows a screen binds to, dimming those for another family, the settings' rules, the
// control image's sources and its preview, and deleting.

#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ControlNetListViewModel.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/kit/ScreenImages.h"
#include "ui/main/MainScreenViewModel.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QPainter>
#include <QQmlContext>
#include <QQuickItem>

#include "testsupport/CheckpointFiles.h"
#include "testsupport/ModelFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

using Role = ControlNetListViewModel::Role;

// Reads a row through data(), the same way a screen's delegate gets its values, so the tests check
// what would be shown.
QVariant controlNetRole(const ControlNetListViewModel& list, int row, Role r) { return list.data(list.index(row), r); }

// What an import leaves for a ControlNet, without its model.
void fakeControlNet(const fs::path& folder, const std::string& name, const std::string& family)
{
    // The folder holds a description and nothing else, which is enough for the library to list it:
    // "canny" becomes canny.mlmodelc/ImportedModel.json. The family is stored under
    // "architecture", the key that the loaded model's description uses too, and the two texts
    // decide whether a ControlNet fits.
    fs::create_directories(folder / (name + ".mlmodelc"));
    std::ofstream(folder / (name + ".mlmodelc") / "ImportedModel.json")
        << nlohmann::json{{"name", name}, {"architecture", family}, {"controlNet", true}, {"modelHash", "d14c016b"}}.dump();
}

// The loaded model: an imported SD 1.x folder's description.
void writeControlNetListModel(const fs::path& model)
{
    fs::create_directories(model);
    std::ofstream(model / "ImportedModel.json") << R"({"architecture": "Stable Diffusion 1.x"})";
}

// The black square covers the middle half: at 128 it runs from 32 to 95 in both directions. The
// centre is therefore black and the corners are white, and the pixel checks after an inversion
// rely on finding these swapped.
QImage drawnSquare(int size = 128)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(size / 4, size / 4, size / 2, size / 2, Qt::black);
    return image;
}

// A library folder with one ControlNet that fits the loaded model and one that does not. The order
// of the members matters: dir comes first, because library and loaded are initialised from it, and
// it is destroyed last. The folders are written in the constructor's body, after the library was
// built on a path that did not exist yet.
struct ControlNetListWorld {
    ControlNetListWorld()
    {
        writeControlNetListModel(dir / "Model");
        fakeControlNet(dir / "controlnet", "canny", "Stable Diffusion 1.x");
        fakeControlNet(dir / "controlnet", "depth21", "Stable Diffusion 2.x");
    }
    // The parts point into this world and capture it, so it must outlive the lists made from them;
    // the tests declare it first. Imports run at once on the calling thread unless a test replaces
    // startImport.
    ControlNetListViewModel::Parts parts()
    {
        ControlNetListViewModel::Parts p;
        p.library = &library;
        // Asked again at each call, so a test changes the loaded model by assigning the path and
        // refreshing the list.
        p.loadedModelFolder = [this] { return loaded; };
        p.images = &images;
        p.imageSlots = &slots_;
        p.clipboardImage = [this] { return clipboard; };
        p.startImport = [](std::function<void()> work) { work(); };
        return p;
    }
    testsupport::TemporaryDirectory dir;
    ControlNetLibrary library{dir / "controlnet"};
    fs::path loaded = dir / "Model";
    ImageHandleRegistry images;
    ImageSlots slots_;
    QImage clipboard;
};

TEST(ControlNetList, RowsAreDimmedWithTheReasonAndTheSettingsFollowTheirRules)
{
    ControlNetListWorld world;
    ControlNetListViewModel list(world.parts());
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(controlNetRole(list, 0, Role::NameRole).toString(), QStringLiteral("canny"));
    EXPECT_EQ(controlNetRole(list, 0, Role::FamilyRole).toString(), QStringLiteral("Stable Diffusion 1.x"));
    EXPECT_TRUE(controlNetRole(list, 0, Role::FitsRole).toBool());
    EXPECT_FALSE(controlNetRole(list, 1, Role::FitsRole).toBool());
    EXPECT_EQ(controlNetRole(list, 1, Role::ReasonRole).toString(), QStringLiteral("For Stable Diffusion 2.x models"));
    EXPECT_EQ(controlNetRole(list, 0, Role::PreprocessorRole).toString(), QStringLiteral("None"));
    EXPECT_EQ(ControlNetListViewModel::preprocessors(),
              (QStringList{QStringLiteral("Canny"), QStringLiteral("Invert"), QStringLiteral("None"), QStringLiteral("Tile")}));

    const QString canny = QStringLiteral("canny");
    // The role read back is not always the setting that was changed: several rows change one end
    // of a range and look at the other.
    struct Row {
        std::function<void()> change;
        Role role;
        QVariant shown;
        const char* why;
    };
    // The rows run in order on one list, and each starts from what the last one left. The end goes
    // to 0.5, a start of 0.8 takes it to 0.8, then an end of 0.3 brings the start down to 0.3. The
    // high threshold of 90 pulls the low one to 90; a low one of 400 stops at 255 and lifts the
    // high one from 90 to 255. Moving a row changes what the later ones prove.
    const std::vector<Row> rows{
        {[&] { list.setEnabled(canny, true); }, Role::EnabledRole, true, "switched on"},
        {[&] { list.setWeight(canny, 3.5); }, Role::WeightRole, 2.0, "the weight stops at 2"},
        {[&] { list.setWeight(canny, -1); }, Role::WeightRole, 0.0, "and at 0"},
        {[&] { list.setEnd(canny, 0.5); }, Role::EndRole, 0.5, "the end"},
        {[&] { list.setStart(canny, 0.8); }, Role::EndRole, 0.8, "a start past the end pushes it along"},
        {[&] { list.setEnd(canny, 0.3); }, Role::StartRole, 0.3, "an end before the start pulls it along"},
        {[&] { list.setPreprocessor(canny, QStringLiteral("Canny")); }, Role::PreprocessorRole, QStringLiteral("Canny"), "Canny"},
        {[&] { list.setPreprocessor(canny, QStringLiteral("Depth")); }, Role::PreprocessorRole, QStringLiteral("Canny"),
         "an unknown preprocessor changes nothing"},
        {[&] { list.setHighThreshold(canny, 90); }, Role::LowThresholdRole, 90, "a high threshold below the low one pulls it down"},
        {[&] { list.setLowThreshold(canny, 400); }, Role::LowThresholdRole, 255, "the low threshold stops at 255"},
        {[&] { list.setLowThreshold(canny, 400); }, Role::HighThresholdRole, 255, "and pushes the high one along"},
        {[&] { list.setResizeMode(canny, QStringLiteral("Resize and Fill")); }, Role::ResizeModeRole, QStringLiteral("Resize and Fill"),
         "the resize mode"},
    };
    for (const auto& row : rows) {
        row.change();
        EXPECT_EQ(controlNetRole(list, 0, row.role), row.shown) << row.why;
    }
    // Kept: a new list, as the next panel makes it, and the run's choice read the library.
    ControlNetListViewModel again(world.parts());
    EXPECT_EQ(controlNetRole(again, 0, Role::StartRole).toDouble(), 0.3);
    EXPECT_EQ(controlNetRole(again, 0, Role::PreprocessorRole).toString(), QStringLiteral("Canny"));
    // The run's choice leaves out depth21, which was never switched on and belongs to another
    // family.
    EXPECT_EQ(world.library.choose(QStringLiteral("Stable Diffusion 1.x")).names, std::vector<std::string>{"canny"});

    // An empty path means that no model is loaded. Even canny, which fitted until now, then gives
    // a reason, once refresh() has made the list ask again.
    world.loaded.clear();
    list.refresh();
    EXPECT_EQ(controlNetRole(list, 0, Role::ReasonRole).toString(), QStringLiteral("No model is loaded"));
}

TEST(ControlNetList, TheControlImageComesFromAFileTheClipboardOrTheResultSwitchesTheUnitOnAndIsPreviewedAsARunTakesIt)
{
    ControlNetListWorld world;
    ControlNetListViewModel list(world.parts());
    const QString canny = QStringLiteral("canny");
    drawnSquare().save(QString::fromStdString((world.dir / "drawing.png").string()));
    // The name ends in .png but the content is text, so the refusal has to come from reading the
    // file and not from its extension.
    std::ofstream(world.dir / "notes.png") << "not an image";

    // The expected size also stands for success: a valid one means that the take returns true, the
    // unit is on and an image is held, and an invalid one means the opposite of all three.
    struct Row {
        std::function<bool()> take;
        QSize kept;  // the library's control image afterwards; invalid: none
        QString error;
        const char* why;
    };
    // The failing rows come first, while the library holds no image, so "none" is the right
    // expectation after them. The sources that work give 128, 64 and 32 pixels, so the size shows
    // that each image replaced the one before.
    const std::vector<Row> rows{
        {[&] { return list.chooseControlImage(canny, QUrl::fromLocalFile(QString::fromStdString((world.dir / "notes.png").string()))); },
         QSize(), QStringLiteral("notes.png is no image Kavro can read"), "a file that is no image"},
        {[&] { return list.pasteControlImage(canny); }, QSize(), QStringLiteral("The clipboard holds no image"), "an empty clipboard"},
        {[&] { return list.useResult(canny); }, QSize(), QStringLiteral("There is no result yet"), "no result"},
        {[&] { return list.chooseControlImage(canny, QUrl::fromLocalFile(QString::fromStdString((world.dir / "drawing.png").string()))); },
         QSize(128, 128), QString(), "a picked or dropped file"},
        {[&] {
             world.clipboard = drawnSquare(64);
             return list.pasteControlImage(canny);
         },
         QSize(64, 64), QString(), "the clipboard's image"},
        {[&] {
             world.slots_.setLastGeneratedImage(makeImageHandle(drawnSquare(32)));
             return list.useResult(canny);
         },
         QSize(32, 32), QString(), "the current result"},
    };
    for (const auto& row : rows) {
        // Switched off before each take, otherwise a unit that an earlier row switched on would
        // hide a take that fails to do so.
        list.setEnabled(canny, false);
        EXPECT_EQ(row.take(), row.kept.isValid()) << row.why;
        EXPECT_EQ(list.imageError(), row.error) << row.why;
        // An image given switches the unit on; a failed take leaves it as it was.
        EXPECT_EQ(controlNetRole(list, 0, Role::EnabledRole).toBool(), row.kept.isValid()) << row.why;
        EXPECT_EQ(controlNetRole(list, 0, Role::HasControlImageRole).toBool(), row.kept.isValid()) << row.why;
        // A null QImage reports a size of 0 × 0, while a default QSize is −1 × −1, so the invalid
        // marker has to be translated before comparing.
        EXPECT_EQ(world.library.controlImage(canny).size(), row.kept.isValid() ? row.kept : QSize(0, 0)) << row.why;
    }

    // The preview is the prepared image at the run's size: the drawing's lines inverted to white on black.
    list.setPreprocessor(canny, QStringLiteral("Invert"));
    // The order matters: the pool must finish preparing the preview before the main queue is run,
    // because the result is posted there. The other way round, the queue could be empty when it is
    // drained.
    QThreadPool::globalInstance()->waitForDone();
    testsupport::runMainQueueUntilIdle();
    const QUrl preview = controlNetRole(list, 0, Role::PreviewRole).toUrl();
    ASSERT_TRUE(preview.toString().startsWith(QStringLiteral("image://kavro/"))) << preview.toString().toStdString();
    // The path of the address starts with a slash, so section 1 is the number right after it: "/7"
    // gives 7. That number finds the image in the registry.
    const ImageHandle shown = world.images.find(preview.path().section(QLatin1Char('/'), 1, 1).toInt());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size(), QSize(512, 512)) << "no model says its size: 512 × 512";
    // The image now held is the 32-pixel result, with its black square from 8 to 23. Scaled 16
    // times to 512 it covers about 128 to 383, so the centre was black and turns white, and the
    // corner at 4, 4 was white and turns black.
    EXPECT_EQ(shown->pixel(256, 256), qRgb(255, 255, 255));
    EXPECT_EQ(shown->pixel(4, 4), qRgb(0, 0, 0));

    list.clearControlImage(canny);
    EXPECT_FALSE(controlNetRole(list, 0, Role::HasControlImageRole).toBool());
    EXPECT_TRUE(world.library.controlImage(canny).isNull());
}

// A preview is made off the window's thread, whatever the image: a sliver of 10000 x 8 in "Crop and
// Resize" once cost gigabytes there. A preview that arrives after a newer one was asked for is dropped.
TEST(ControlNetList, PreviewsAreMadeOffTheWindowsThread)
{
    ControlNetListWorld world;
    std::vector<std::function<void()>> jobs;
    ControlNetListViewModel::Parts parts = world.parts();
    // Jobs are collected instead of run, so the test decides when, on which thread and in what
    // order the previews are made.
    parts.startPreview = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
    ControlNetListViewModel list(parts);
    const QString canny = QStringLiteral("canny");
    const auto runJobs = [&] {
        // The queue is emptied before the loop, so a job that asks for another preview would add
        // it to the next round and not to the vector being walked. Each thread is joined before
        // the next starts, which keeps the order of the queue and makes the flag safe to read. The
        // flag starts as true, so it has to be cleared by the thread itself.
        for (auto& job : std::exchange(jobs, {})) {
            bool onWindowsThread = true;
            std::thread([&] {
                onWindowsThread = QThread::currentThread() == QCoreApplication::instance()->thread();
                job();
            }).join();
            EXPECT_FALSE(onWindowsThread);
        }
        testsupport::runMainQueueUntilIdle();
    };
    const auto shownPreview = [&]() -> ImageHandle {
        const QUrl preview = controlNetRole(list, 0, Role::PreviewRole).toUrl();
        return preview.isEmpty() ? nullptr : world.images.find(preview.path().section(QLatin1Char('/'), 1, 1).toInt());
    };

    // "Crop and Resize" to 512 × 512 scales the height of 8 by 64, so it keeps a piece 8 pixels
    // wide from the centre, columns 4996 to 5003. The white band covers 4990 to 5009, so that
    // piece is white throughout, while a cut from elsewhere would be black.
    QImage sliver(10000, 8, QImage::Format_RGB32);
    sliver.fill(Qt::black);
    // The painter is a temporary that ends with this statement, so the image is no longer being
    // painted on when it is copied to the clipboard.
    QPainter(&sliver).fillRect(4990, 0, 20, 8, Qt::white);  // a white band across its centre
    world.clipboard = sliver;
    ASSERT_TRUE(list.pasteControlImage(canny));
    EXPECT_FALSE(shownPreview()) << "nothing is prepared on the window's thread";
    ASSERT_EQ(jobs.size(), 1u);
    // A second preview is asked for while the first still waits, so both jobs run in the next
    // round and the later one is shown.
    list.setResizeMode(canny, QStringLiteral("Crop and Resize"));
    ASSERT_EQ(jobs.size(), 2u);
    runJobs();
    const ImageHandle shown = shownPreview();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size(), QSize(512, 512));
    EXPECT_EQ(shown->pixel(256, 256), qRgb(255, 255, 255)) << "the centre of the sliver, cut then scaled";

    // The first of two asked for arrives last: the newer stays.
    list.setPreprocessor(canny, QStringLiteral("Invert"));
    list.setPreprocessor(canny, QStringLiteral("None"));
    ASSERT_EQ(jobs.size(), 2u);
    // The job for "None" now runs first and the outdated "Invert" last. If the last arrival won,
    // the white centre would turn black.
    std::swap(jobs[0], jobs[1]);
    runJobs();
    EXPECT_EQ(shownPreview()->pixel(256, 256), qRgb(255, 255, 255)) << "not inverted";
}

TEST(ControlNetList, AddingImportsOffTheMainThreadWithProgressRefusalsAndACancel)
{
    ControlNetListWorld world;
    const testsupport::SDCheckpointSize& tiny = testsupport::tinySD1CheckpointSize;
    testsupport::writeControlNetFile(world.dir / "control_sd15_scribble.fp16.safetensors", tiny, 4);
    // The one tensor in this file carries a LoRA's key, so the file is well formed but is no
    // ControlNet: the refusal further down is about its content.
    testsupport::writeFilledSafeTensors(world.dir / "style.safetensors",
                                        {{"lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", {4, 4}, 0.0f, testsupport::WeightType::float16}});

    // The import runs where it is started; its outcome comes back through the main queue.
    std::vector<std::function<void()>> started;
    ControlNetListViewModel::Parts parts = world.parts();
    // The work is held back until the test calls it, which leaves time to look at the state during
    // an import, to cancel it or to destroy the list.
    parts.startImport = [&](std::function<void()> work) { started.push_back(std::move(work)); };
    ControlNetListViewModel list(parts);
    std::vector<double> progress;
    QObject::connect(&list, &ControlNetListViewModel::addingChanged, [&] {
        // The signal also comes when an import ends, so values are taken only while one is going
        // on.
        if (list.adding())
            progress.push_back(list.addProgress());
    });

    const QUrl scribble = QUrl::fromLocalFile(QString::fromStdString((world.dir / "control_sd15_scribble.fp16.safetensors").string()));
    ASSERT_TRUE(list.add(scribble));
    EXPECT_TRUE(list.adding());
    // The name is the file's name without .safetensors and without the .fp16 before it.
    EXPECT_EQ(list.addingName(), QStringLiteral("control_sd15_scribble"));
    EXPECT_FALSE(list.add(scribble)) << "one import at a time";
    // The refused second add must not have queued any work either.
    ASSERT_EQ(started.size(), 1u);
    started[0]();
    // The outcome is posted, so adding() falls back to false when the main queue runs and not when
    // the work returns.
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(list.adding());
    EXPECT_EQ(list.addError(), QString());
    EXPECT_GT(progress.size(), 1u) << "the progress was shown as it went";
    ASSERT_EQ(list.count(), 3);
    // The new row stands between canny and depth21, in the order of the names.
    EXPECT_EQ(controlNetRole(list, 1, Role::NameRole).toString(), QStringLiteral("control_sd15_scribble"));
    EXPECT_EQ(controlNetRole(list, 1, Role::FamilyRole).toString(), QStringLiteral("Stable Diffusion 1.x"));
    EXPECT_FALSE(controlNetRole(list, 1, Role::EnabledRole).toBool());

    // The list of started work is cleared first, so started[0] belongs to this add. A cancel comes
    // after the add but before its work runs, so the work begins on an import that is already
    // cancelled. The add itself must be accepted in both cases: refusals made by the import show
    // up later, in addError().
    const auto addNow = [&](const QUrl& file, bool cancel) {
        started.clear();
        EXPECT_TRUE(list.add(file));
        if (cancel)
            list.cancelAdd();
        ASSERT_EQ(started.size(), 1u);
        started[0]();
        testsupport::runMainQueueUntilIdle();
        EXPECT_FALSE(list.adding());
    };
    addNow(QUrl::fromLocalFile(QString::fromStdString((world.dir / "style.safetensors").string())), false);
    EXPECT_FALSE(list.addError().isEmpty()) << "a LoRA is refused";
    addNow(scribble, false);
    EXPECT_EQ(list.addError(), QString()) << "a name in use gets a number, not a refusal";
    ASSERT_EQ(list.count(), 4);
    EXPECT_EQ(controlNetRole(list, 2, Role::NameRole).toString(), QStringLiteral("control_sd15_scribble 2"));
    // Both copies are removed so that the count is back at 2, canny and depth21, before the
    // cancelled import; a leftover would be seen at once.
    list.remove(QStringLiteral("control_sd15_scribble"));
    list.remove(QStringLiteral("control_sd15_scribble 2"));
    addNow(scribble, true);
    EXPECT_EQ(list.addError(), QString()) << "a cancel is no error";
    EXPECT_EQ(list.count(), 2) << "nothing was added";
    // An address that is not a local file is refused by add() itself: it returns false and sets
    // the error without waiting for the main queue.
    EXPECT_FALSE(list.add(QUrl(QStringLiteral("https://example.invalid/canny.safetensors"))));
    EXPECT_EQ(list.addError(), QStringLiteral("Only a file on this computer can be added"));

    list.remove(QStringLiteral("canny"));
    EXPECT_EQ(list.count(), 1);
    EXPECT_FALSE(fs::exists(world.dir / "controlnet" / "canny.mlmodelc"));

    // A phone's sheet closes with its section while the import goes on: the import still ends in
    // the library, and its outcome, posted to the section that is gone, is dropped.
    started.clear();
    {
        // Destroyed with its import still waiting, so the work called below runs without the list
        // that asked for it and must not reach back into it. The library belongs to the world and
        // is still there.
        ControlNetListViewModel closing(parts);
        ASSERT_TRUE(closing.add(scribble));
    }
    ASSERT_EQ(started.size(), 1u);
    started[0]();
    testsupport::runMainQueueUntilIdle();
    // Checked on disk, as the section that would have shown the new row no longer exists.
    EXPECT_TRUE(std::filesystem::exists(world.library.folder() / "control_sd15_scribble.mlmodelc"));
}

// The section in the panel, scrolled into view: phone and desktop panels, and a 1920 × 1080 window.
TEST(ControlNetList, TheSectionIsShownInThePanel)
{
    // One world serves the three cases, with the settings written straight to the library, so each
    // panel opens on a ControlNet that is already set up.
    ControlNetListWorld world;
    world.library.setControlImage(QStringLiteral("canny"), drawnSquare());
    ControlNetLibrary::Settings settings;
    settings.enabled = true;
    settings.weight = 0.8;
    settings.preprocessor = StableDiffusion::ControlPreprocessor::canny;
    world.library.setSettings(QStringLiteral("canny"), settings);

    struct Case {
        const char* name;
        DeviceIdiom idiom;
        const char* page;
        // Left at the default, the size is invalid and the page keeps its own.
        QSize window;
    };
    const Case cases[] = {
        {"controls-controlnets-phone", DeviceIdiom::phone, "/ControlsPanelPage.qml", {}},
        {"controls-controlnets-desktop", DeviceIdiom::desktop, "/ControlsPanelPage.qml", {}},
        {"controls-controlnets-desktop-1920", DeviceIdiom::desktop, "/ControlsPanelPage.qml", {1920, 1080}},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case, so that nothing changed in one panel carries over to the
        // next picture.
        testsupport::ControlsPanelFixture fixture;
        fixture.generation().setStylePrompt(GenerationContext::defaultStylePrompt);
        MainScreenViewModel presenter;
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR) + QString::fromLatin1(c.page)), c.idiom,
                [&](QQmlEngine& engine, ScreenKit& kit) {
                    ControlsPanelParts parts = fixture.parts();
                    parts.idiom = c.idiom;
                    // The previews go into the screen's own registry instead of world.images, so
                    // that the engine showing the page can find them by their number.
                    parts.images = &kit.images();
                    parts.controlNetLibrary = &world.library;
                    parts.loadedModelFolder = [&] { return world.dir / "Model"; };
                    ControlsPanelFactory::install(engine, parts);
                    engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            if (c.window.isValid()) {
                // The window and the page's root item are both given the size, so the layout is
                // measured at 1920 × 1080 and not just framed by it.
                screen.window().resize(c.window);
                screen.root()->setSize(c.window);
            }
            QQuickItem* section = screen.find(QStringLiteral("controlNetSection"));
            ASSERT_NE(section, nullptr) << c.name;
            ASSERT_TRUE(screen.scrollTo(section, 0));
            // The picture is compared further down, so the preview has to be ready by then: first
            // the pool finishes, then the main queue delivers the result, then the events let the
            // page take it in.
            QThreadPool::globalInstance()->waitForDone();  // the preview, made off the window's thread
            testsupport::runMainQueueUntilIdle();
            QCoreApplication::processEvents();
            EXPECT_TRUE(screen.find(QStringLiteral("controlNetRow.canny"))->isVisible()) << c.name;
            EXPECT_LT(screen.find(QStringLiteral("controlNetRow.depth21"))->opacity(), 1.0) << c.name << ": another family, dimmed";
            const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
        }
        // Run inside the loop, after the screen is gone and before this case's fixture and
        // presenter are, so that deferred deletions do not outlast what they may refer to.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
