// Flows through the whole main window with real clicks, keys and wheel turns, as a new user on
// the desktop meets them: the first start of a build without a download address (the import
// leads, a dismissed or refused import leads back, the main screen offers the import), and a
// wide window with the controls docked beside a result kept from the last session (its recipe and
// actions, the sampler changed, the model picker's wheel, "Inpaint This" docked and undocked), and
// a recipe dropped on the window that changes the sampler the next run uses, and a ControlNet added,
// set and deleted in the docked panel; a sampler picked by hand kept across restarts, the import
// sheet's buttons inside it at both desktop sizes, the wheel over the model library the picker
// opens, and Ctrl+Enter wherever the keyboard is; "Inpaint This" run on results of other sizes than
// the model's own, a ControlNet given to the model import sent to its section, and ControlNets in
// folders added side by side.

#include "FakeDiffusionPipeline.h"

#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/catalogue/Settings.h"
#include "core/preparation/PipeStates.h"
#include "core/preparation/PipelineFactory.h"
#include "core/preparation/PipelineLoader.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "core/shell/AppServices.h"
#include "ui/controls/ProcessingUnitsViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/main/MainWindow.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/startup/KavroApp.h"
#include "ui/startup/StartupController.h"
#include "ui/kit/WheelScroll.h"
#include "platform/UserDefaults.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/AppObjects.h"
#include "testsupport/ScreenCheck.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QDropEvent>
#include <QMimeData>
#include <QPromise>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <QLineEdit>

#include "testsupport/CheckpointFiles.h"
#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/PrecisionDecisions.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>

#include "WindowFlow.h"

TEST(MainWindowFlow, TheFirstStartWithoutADownloadAddressLeadsToTheImport)
{
    using namespace Kavro;
    qunsetenv("KAVRO_MODEL_BASE");
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        objects.clock.advance(1);
        flow::settle();

        // The sheet leads with the import and says why nothing can be downloaded.
        ASSERT_TRUE(w.shown("initialDownloadView"));
        EXPECT_TRUE(w.shown("importFirst"));
        EXPECT_TRUE(w.shown("noDownloadLine"));
        EXPECT_FALSE(w.shown("acceptDownload")) << "no dead-end download";

        // The import's file dialog, dismissed: the first-run sheet comes back.
        ASSERT_TRUE(w.click("importFirst"));
        EXPECT_FALSE(app.rootView().loadingView->initialDownloadSheetShown());
        ASSERT_NE(flow::openFileDialog(), nullptr) << "the import's file dialog opened";
        ASSERT_TRUE(flow::dismissFileDialog());
        EXPECT_TRUE(app.rootView().loadingView->initialDownloadSheetShown()) << "not stranded after a dismissal";

        // Escape closes the sheet (the window has the keyboard again once the dialog is gone): the
        // main screen offers the import itself, in one click.
        w.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(app.rootView().loadingView->showInitialDownloadView());
        EXPECT_EQ(app.rootView().mainScreen->statusElementName(), QStringLiteral("importButton"));
        ASSERT_TRUE(w.click("importButton"));
        ASSERT_NE(flow::openFileDialog(), nullptr);
        ASSERT_TRUE(flow::dismissFileDialog());
        // A file that is no checkpoint: the sheet offers another file; when that is dismissed too,
        // the first-run sheet is back.
        ModelImportViewModel* importer = app.modelImport();
        const QString junk = QString::fromStdString((objects.root.paths().applicationSupport() / "junk.safetensors").string());
        {
            QFile file(junk);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("this is not a checkpoint");
        }
        importer->choose(QUrl::fromLocalFile(junk));
        testsupport::serveMainThreadUntil([&] { return importer->stateName() == QStringLiteral("refused"); });
        flow::settle();
        ASSERT_EQ(importer->stateName(), QStringLiteral("refused"));
        ASSERT_TRUE(w.shown("modelImport.chooseAnother"));
        ASSERT_TRUE(w.click("modelImport.chooseAnother"));
        EXPECT_NE(flow::openFileDialog(), nullptr) << "another file can be chosen at once";
        ASSERT_TRUE(flow::dismissFileDialog());
        EXPECT_TRUE(app.rootView().loadingView->initialDownloadSheetShown());
    }
}

TEST(MainWindowFlow, AWideWindowDocksTheControlsBesideTheKeptResult)
{
    using namespace Kavro;
    // A copy with a download address, whose model picker lists every variant (nothing is fetched).
    qputenv("KAVRO_MODEL_BASE", "https://models.invalid/");
    const auto unset = qScopeGuard([] { qunsetenv("KAVRO_MODEL_BASE"); });
    testsupport::AppObjects objects;
    // What the last session left: a 640×512 result (an extended canvas) with its recipe.
    QImage picture(640, 512, QImage::Format_RGB888);
    picture.fill(Qt::darkCyan);
    picture.setText(parametersKey, QStringLiteral("a lighthouse at dusk\nSteps: 30, Sampler: DPM++ 2M, CFG scale: 6.5, "
                                                  "Seed: 77, Size: 640x512"));
    {
        std::filesystem::create_directories(objects.root.paths().applicationSupport());
        QFile file(QString::fromStdString((objects.root.paths().applicationSupport() / "LastResult.png").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*pngDataWithText(picture, parametersKey));
    }
    // The prompts are remembered: the one last typed comes back beside the kept result.
    objects.services.defaults().set(QStringLiteral("rememberLastPrompt"), true);
    objects.services.defaults().set(QStringLiteral("positivePrompt"), QStringLiteral("a lighthouse at dusk"));
    KavroApp app(objects.appParts());
    GenerationContext& generation = *app.sharedObjects().generation;
    MainScreenViewModel& screen = *app.rootView().mainScreen;
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        flow::settle();

        // Docked beside the picture; the kept result with its info line, seed, prompt and actions.
        ASSERT_TRUE(screen.controlsDocked());
        EXPECT_TRUE(w.shown("controlsDock"));
        EXPECT_FALSE(w.shown("controlsSheet"));
        ASSERT_TRUE(w.shown("resultView"));
        QQuickItem* seed = w.item("resultSeedText");
        ASSERT_NE(seed, nullptr);
        EXPECT_EQ(seed->property("text").toString(), QStringLiteral("Seed: 77"));
        EXPECT_EQ(generation.positivePrompt(), QStringLiteral("a lighthouse at dusk"));
        EXPECT_TRUE(w.shown("resultShare"));
        EXPECT_TRUE(w.shown("inpaintThisButton"));
        QQuickItem* image = w.item("squareImage");
        ASSERT_NE(image, nullptr);
        EXPECT_NEAR(image->property("paintedWidth").toDouble() / image->property("paintedHeight").toDouble(), 1.25, 0.01)
            << "drawn in its own aspect";
        // The style button gives the docked panel the keyboard rather than opening a sheet.
        ASSERT_TRUE(w.click("settingsButton"));
        EXPECT_FALSE(screen.showControls());

        // The sampler, chosen with the mouse and the keyboard in the docked panel.
        QQuickItem* sampler = w.item("samplerPicker");
        ASSERT_TRUE(sampler && sampler->isVisible());
        QQuickItem* panelScroll = w.item("panelScroll");
        ASSERT_NE(panelScroll, nullptr);
        EXPECT_LT(flow::Window::centre(sampler).x(), screen.dockedControlsWidth()) << "in the column beside the picture";
        ASSERT_TRUE(w.click("samplerPicker"));
        for (int down = 0; down < 5; ++down)
            w.key(Qt::Key_Down);
        w.key(Qt::Key_Return);
        EXPECT_EQ(generation.scheduler(), StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
        // The docked panel scrolls with the wheel on its own.
        auto* panelFlick = panelScroll->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(panelFlick, nullptr);
        w.wheel(flow::Window::centre(panelScroll), -360);
        testsupport::serveMainThreadUntil([&] { return panelFlick->property("contentY").toDouble() > 10; });
        EXPECT_GT(panelFlick->property("contentY").toDouble(), 10);

        // The model picker from the docked panel: the wheel over its View All Models bar scrolls
        // the list under the bar, not the panel.
        w.window->resize(1366, 440);
        flow::settle();
        // The wheel brings the model's name into sight in the panel.
        QQuickItem* modelName = w.item("modelSection.modelName");
        ASSERT_NE(modelName, nullptr);
        for (int click = 0; click < 40 && flow::Window::centre(modelName).y() > w.window->height() - 40; ++click)
            w.wheel(flow::Window::centre(panelScroll), -120);
        ASSERT_TRUE(w.click("modelSection.modelName"));
        ASSERT_TRUE(w.shown("modelSection.sheet"));
        QQuickItem* pickerList = w.item("modelSection.scroll");
        QQuickItem* viewAll = w.item("modelSection.viewAll");
        ASSERT_TRUE(pickerList && viewAll && viewAll->isVisible());
        ASSERT_GT(pickerList->property("contentHeight").toDouble(), pickerList->height() + 20);
        const double panelAt = panelFlick->property("contentY").toDouble();
        for (int click = 0; click < 15; ++click)
            w.wheel(flow::Window::centre(viewAll), -120);
        EXPECT_GT(pickerList->property("contentY").toDouble(), 10) << "the wheel over the bar scrolls the picker";
        EXPECT_EQ(panelFlick->property("contentY").toDouble(), panelAt) << "and not the panel under it";
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(w.shown("modelSection.sheet"));
        w.window->resize(1366, 768);
        flow::settle();

        // "Inpaint This" opens the mask editor on the picture, docked and undocked alike.
        ASSERT_TRUE(w.click("inpaintThisButton"));
        EXPECT_TRUE(w.shown("maskEditorPopup"));
        EXPECT_TRUE(generation.startingImage());
        ASSERT_TRUE(w.click("maskEditor.cancel"));
        EXPECT_FALSE(w.shown("maskEditorPopup"));

        w.window->resize(1100, 768);
        flow::settle();
        EXPECT_FALSE(screen.controlsDocked());
        EXPECT_FALSE(w.shown("controlsDock"));
        ASSERT_TRUE(w.click("inpaintThisButton"));
        EXPECT_TRUE(screen.showControls());
        EXPECT_TRUE(w.shown("maskEditorPopup")) << "the editor, not just the guide image's icon";
        // A stroke on the picture, then Done.
        QQuickItem* canvas = w.item("maskEditor.canvas");
        ASSERT_NE(canvas, nullptr);
        const QPoint middle = flow::Window::centre(canvas);
        QTest::mousePress(w.window, Qt::LeftButton, {}, middle);
        QTest::mouseMove(w.window, middle + QPoint(30, 10));
        QTest::mouseRelease(w.window, Qt::LeftButton, {}, middle + QPoint(30, 10));
        ASSERT_TRUE(w.click("maskEditor.done"));
        EXPECT_FALSE(w.shown("maskEditorPopup"));
        EXPECT_FALSE(screen.showControls()) << "the sheet opened for the editor closes with it";
        ASSERT_TRUE(w.click("settingsButton"));
        EXPECT_TRUE(w.shown("controlsSheet")) << "a narrow window keeps the sheet";
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(w.shown("controlsSheet"));
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}

// A PNG dropped on the window gives its recipe to this window's controls (and to no other app's
// settings): the notice says the sampler changed, the sampler control shows it, and the next run
// records it in its own recipe.
TEST(MainWindowFlow, ARecipeDroppedOnTheWindowChangesTheSamplerOfTheNextRun)
{
    using namespace Kavro;
    testsupport::AppObjects objects;
    // A model accepted at an earlier start, prepared by a scripted pipeline.
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    generation.setScheduler(StableDiffusionScheduler::dpmSolverMultistepScheduler);

    // The recipe another tool wrote.
    const QString recipe = QString::fromStdString((objects.root.paths().applicationSupport() / "recipe.png").string());
    {
        std::filesystem::create_directories(objects.root.paths().applicationSupport());
        QImage picture(64, 64, QImage::Format_RGB888);
        picture.fill(Qt::darkGreen);
        picture.setText(parametersKey, QStringLiteral("a heron in the reeds\nSteps: 3, Sampler: Euler a, CFG scale: 6, Seed: 12"));
        QFile file(recipe);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*pngDataWithText(picture, parametersKey));
    }
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        flow::settle();
        // The scripted preparation sends no phases: its model is loaded once its pipeline is in.
        testsupport::serveMainThreadUntil([&] { return generation.pipeline() != nullptr; });
        ASSERT_TRUE(generation.pipeline());
        app.sharedObjects().pipeStates->setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::ready));
        flow::settle();
        ASSERT_TRUE(w.shown("generateButton")) << app.rootView().mainScreen->statusElementName().toStdString();
        QQuickItem* sampler = w.item("samplerPicker");
        ASSERT_TRUE(sampler && sampler->isVisible());
        EXPECT_EQ(sampler->property("currentText").toString(), QStringLiteral("DPM++ 2M (Kavro)"));

        QQuickItem* pane = w.item("resultPane");
        ASSERT_NE(pane, nullptr);
        flow::dropFile(w.window, recipe, flow::Window::centre(pane));
        testsupport::serveMainThreadUntil([&] { return w.shown("recipeNotice"); });
        ASSERT_TRUE(w.shown("recipeNotice"));
        EXPECT_EQ(generation.scheduler(), StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
        EXPECT_EQ(generation.positivePrompt(), QStringLiteral("a heron in the reeds"));
        QStringList shownTexts;
        for (const QQuickItem* child : w.item("recipeNotice")->findChildren<QQuickItem*>())
            if (child->isVisible() && !child->property("text").toString().isEmpty())
                shownTexts << child->property("text").toString();
        EXPECT_TRUE(shownTexts.join('\n').contains(QStringLiteral("The sampler is now Euler a"))) << shownTexts.join('\n').toStdString();
        EXPECT_EQ(sampler->property("currentText").toString(), QStringLiteral("Euler a")) << "the control shows it";
        ASSERT_TRUE(w.click("dismissRecipeNotice"));
        EXPECT_FALSE(w.shown("recipeNotice"));

        // Imagine: the run's own recipe names the sampler the dropped one chose.
        ASSERT_TRUE(w.click("generateButton"));
        testsupport::serveMainThreadUntil([&] { return std::holds_alternative<GenerationStates::Complete>(generation.state()); });
        const auto* complete = std::get_if<GenerationStates::Complete>(&generation.state());
        ASSERT_NE(complete, nullptr);
        ASSERT_TRUE(complete->image);
        const QString ran = complete->image->text(parametersKey);
        EXPECT_TRUE(ran.contains(QStringLiteral("Sampler: Euler a"))) << ran.toStdString();
        ASSERT_FALSE(library->recorded().empty());
        EXPECT_EQ(library->recorded().back().stepCount, 3);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}

// ControlNets in the docked panel: one added from a file through the file dialog, switched on, a
// control image chosen through the dialog and Canny picked with the keyboard, then deleted after
// the confirmation, all with real clicks and keys.
TEST(MainWindowFlow, AControlNetIsAddedSetAndDeletedInTheDockedPanel)
{
    using namespace Kavro;
    testsupport::AppObjects objects;
    const std::filesystem::path support = objects.root.paths().applicationSupport();
    std::filesystem::create_directories(support);
    {
        QImage picture(512, 512, QImage::Format_RGB888);
        picture.fill(Qt::darkCyan);
        picture.setText(parametersKey, QStringLiteral("a lighthouse\nSteps: 30, Seed: 77, Size: 512x512"));
        QFile file(QString::fromStdString((support / "LastResult.png").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*pngDataWithText(picture, parametersKey));
    }
    const testsupport::SDCheckpointSize& tiny = testsupport::tinySD1CheckpointSize;
    testsupport::writeControlNetFile(support / "flow_canny.safetensors", tiny, 4);
    QImage drawing(64, 64, QImage::Format_RGB32);
    drawing.fill(Qt::white);
    ASSERT_TRUE(drawing.save(QString::fromStdString((support / "drawing.png").string())));
    // The loaded model: an SD 1.x folder, as far as ControlNets ask.
    const std::filesystem::path model = support / "FlowModel";
    std::filesystem::create_directories(model);
    std::ofstream(model / "ImportedModel.json") << R"({"architecture": "Stable Diffusion 1.x"})";

    KavroApp app(objects.appParts());
    GenerationContext& generation = *app.sharedObjects().generation;
    ControlNetLibrary& library = objects.services.controlNetLibrary();
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        flow::settle();
        auto loaded = std::make_shared<Pipeline>(nullptr, 0xFFFFFFFFu, PipelineModelKind::sd);
        loaded->setWeightChanges(nullptr, model);
        generation.setPipeline(loaded);
        flow::settle();

        QQuickItem* panelScroll = w.item("panelScroll");
        ASSERT_NE(panelScroll, nullptr);
        const auto bringIntoSight = [&](const char* name) {
            QQuickItem* target = w.item(name);
            for (int turn = 0; turn < 60 && target && flow::Window::centre(target).y() > w.window->height() - 60; ++turn)
                w.wheel(flow::Window::centre(panelScroll), -120);
            return target != nullptr;
        };

        ASSERT_TRUE(bringIntoSight("addControlNetButton"));
        ASSERT_TRUE(w.click("addControlNetButton"));
        ASSERT_TRUE(flow::chooseInDialog(support / "flow_canny.safetensors"));
        testsupport::serveMainThreadUntil([&] { return library.entries().size() == 1 && !w.shown("controlNetAdding"); });
        flow::settle();
        ASSERT_EQ(library.entries().size(), 1u);
        EXPECT_FALSE(w.shown("controlNetAddError"));
        // The dialog opens again without the path typed the last time.
        ASSERT_TRUE(bringIntoSight("addControlNetButton"));
        ASSERT_TRUE(w.click("addControlNetButton"));
        QFileDialog* again = flow::openFileDialog();
        ASSERT_NE(again, nullptr);
        auto* typed = again->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(typed, nullptr);
        EXPECT_TRUE(typed->text().isEmpty()) << typed->text().toStdString();
        ASSERT_TRUE(flow::dismissFileDialog());
        w.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));

        ASSERT_TRUE(bringIntoSight("controlNetRow.flow_canny.switch"));
        ASSERT_TRUE(w.click("controlNetRow.flow_canny.switch"));
        EXPECT_TRUE(library.entries()[0].settings.enabled);

        ASSERT_TRUE(bringIntoSight("controlNetRow.flow_canny.chooseImage"));
        ASSERT_TRUE(w.click("controlNetRow.flow_canny.chooseImage"));
        ASSERT_TRUE(flow::chooseInDialog(support / "drawing.png"));
        EXPECT_EQ(library.controlImage(QStringLiteral("flow_canny")).size(), QSize(64, 64));
        // The window has the keyboard again once the dialog is gone.
        w.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));

        ASSERT_TRUE(w.click("controlNetRow.flow_canny.preprocessor"));
        w.key(Qt::Key_Up);
        w.key(Qt::Key_Up);
        w.key(Qt::Key_Return);
        EXPECT_EQ(library.entries()[0].settings.preprocessor, StableDiffusion::ControlPreprocessor::canny);
        // The run that would start now takes it, at its settings.
        const GenerationRequest request = generation.makeRequest();
        EXPECT_EQ(request.controlNetNames, std::vector<std::string>{"flow_canny"});
        ASSERT_EQ(request.controlNetRecipe.size(), 1u);
        EXPECT_TRUE(controlNetRecipeValue(request.controlNetRecipe[0]).startsWith(QStringLiteral("Module: canny, Model: flow_canny [")));

        // Deleting asks first: Cancel keeps it, Delete removes it.
        QQuickItem* row = w.item("controlNetRow.flow_canny");
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(w.window, Qt::RightButton, {}, flow::Window::centre(row));
        flow::settle();
        ASSERT_TRUE(w.click("controlNetRow.flow_canny.delete"));
        ASSERT_TRUE(w.shown("controlNetDeleteAlert"));
        ASSERT_TRUE(w.click("controlNetDeleteCancel"));
        EXPECT_FALSE(w.shown("controlNetDeleteAlert"));
        EXPECT_EQ(library.entries().size(), 1u) << "dismissed: kept";
        QTest::mouseClick(w.window, Qt::RightButton, {}, flow::Window::centre(row));
        flow::settle();
        ASSERT_TRUE(w.click("controlNetRow.flow_canny.delete"));
        ASSERT_TRUE(w.click("controlNetDeleteConfirm"));
        EXPECT_TRUE(library.entries().empty());
        EXPECT_FALSE(w.item("controlNetRow.flow_canny") && w.shown("controlNetRow.flow_canny"));
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}


// A sampler and schedule type picked in the panel are there at the next start while the model is
// of the same kind; a model of another kind starts with that kind's own.
TEST(MainWindowFlow, AHandPickedSamplerOutlastsARestartWithTheSameKindOfModel)
{
    using namespace Kavro;
    std::shared_ptr<UserDefaults> defaults;
    // One start of the app on the defaults the last one left; `act` works its window.
    const auto start = [&](const std::function<void(flow::Window&, GenerationContext&)>& act) {
        testsupport::AppObjects objects(testsupport::fixedProfile(), defaults);
        defaults = objects.defaults;
        const auto library = std::make_shared<enginetest::ScriptedPipeline>();
        KavroApp* running = nullptr;
        KavroApp app(flow::scriptedParts(objects, running, library));
        running = &app;
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
        ASSERT_TRUE(app.rootView().mainScreen->controlsDocked());
        act(w, *app.sharedObjects().generation);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    };
    const auto shownText = [](flow::Window& w, const char* name) {
        QQuickItem* picker = w.item(name);
        return picker && picker->isVisible() ? picker->property("currentText").toString() : QString();
    };

    start([&](flow::Window& w, GenerationContext& generation) {
        EXPECT_EQ(shownText(w, "samplerPicker"), QStringLiteral("DPM++ 2M (Kavro)"));
        // A second-order sampler, picked with the mouse from its section of the list.
        ASSERT_TRUE(w.click("samplerPicker"));
        ASSERT_TRUE(w.shown("samplerChoice13"));
        EXPECT_EQ(w.item("samplerChoice13")->property("text").toString(), QStringLiteral("Heun"));
        ASSERT_TRUE(w.click("samplerChoice13"));
        EXPECT_EQ(generation.scheduler(), StableDiffusionScheduler::heun);
        EXPECT_EQ(shownText(w, "samplerPicker"), QStringLiteral("Heun"));
        ASSERT_TRUE(w.click("samplerPicker"));
        for (int up = 0; up < 8; ++up)
            w.key(Qt::Key_Up);
        w.key(Qt::Key_Return);
        ASSERT_TRUE(w.click("scheduleTypePicker"));
        w.key(Qt::Key_Down);
        w.key(Qt::Key_Down);
        w.key(Qt::Key_Return);
        EXPECT_EQ(generation.scheduler(), StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
        EXPECT_EQ(generation.timeStepSpacing(), TimeStepSpacing::karras);
    });
    // The same model at the next start: the choice is there, in the controls too.
    start([&](flow::Window& w, GenerationContext& generation) {
        EXPECT_EQ(generation.scheduler(), StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
        EXPECT_EQ(generation.timeStepSpacing(), TimeStepSpacing::karras);
        EXPECT_EQ(shownText(w, "samplerPicker"), QStringLiteral("Euler a"));
        EXPECT_EQ(shownText(w, "scheduleTypePicker"), QStringLiteral("Karras"));
        EXPECT_TRUE(generation.samplerNotice().isEmpty());
    });
    // An LCM model chosen for the next start: LCM's own sampler.
    defaults->set(QLatin1String(Settings::modelKey), QStringLiteral("coreml-lcm-kavro_v1_768"));
    start([&](flow::Window& w, GenerationContext& generation) {
        EXPECT_EQ(generation.scheduler(), StableDiffusionScheduler::lcmScheduler);
        EXPECT_EQ(shownText(w, "samplerPicker"), QStringLiteral("LCM"));
    });
}

// Clip skip set with a click on its slider in the docked panel: the next run's request takes it (a
// model whose text encoder cannot skip says so beside the prompt), and the next start shows it.
TEST(MainWindowFlow, AClipSkipClickedInThePanelReachesTheRunAndOutlastsARestart)
{
    using namespace Kavro;
    std::shared_ptr<UserDefaults> defaults;
    const auto start = [&](const std::function<void(flow::Window&, KavroApp&, GenerationContext&)>& act) {
        testsupport::AppObjects objects(testsupport::fixedProfile(), defaults);
        defaults = objects.defaults;
        const auto library = std::make_shared<enginetest::ScriptedPipeline>();
        KavroApp* running = nullptr;
        KavroApp app(flow::scriptedParts(objects, running, library));
        running = &app;
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.endStatesAtOnce();
        flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
        ASSERT_TRUE(app.rootView().mainScreen->controlsDocked());
        ASSERT_TRUE(flow::bringIntoSight(w, w.item("clipSkipSlider"))) << "the wheel over the panel brings the row into sight";
        act(w, app, *app.sharedObjects().generation);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    };
    const auto shownValue = [](flow::Window& w) {
        QQuickItem* label = flow::itemIn(w.item("clipSkipSlider"), "valueLabel");
        return label ? label->property("text").toString() : QString();
    };

    start([&](flow::Window& w, KavroApp&, GenerationContext& generation) {
        EXPECT_EQ(shownValue(w), QStringLiteral("1"));
        QQuickItem* track = flow::itemIn(w.item("clipSkipSlider"), "slider");
        ASSERT_NE(track, nullptr);
        QTest::mouseClick(w.window, Qt::LeftButton, {}, track->mapToScene(QPointF(track->width() - 1, track->height() / 2)).toPoint());
        flow::settle();
        EXPECT_EQ(generation.clipSkip(), 12);
        EXPECT_EQ(shownValue(w), QStringLiteral("12"));
        ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
        testsupport::serveMainThreadUntil([&] { return std::holds_alternative<GenerationStates::Complete>(generation.state()); });
        flow::settle();
        EXPECT_TRUE(generation.promptNotice().contains(QStringLiteral("Clip skip 12 needs the model imported again")))
            << generation.promptNotice().toStdString();
    });
    start([&](flow::Window& w, KavroApp&, GenerationContext& generation) {
        EXPECT_EQ(generation.clipSkip(), 12);
        EXPECT_EQ(shownValue(w), QStringLiteral("12"));
    });
}

// On a processor without bfloat16 products, Processing Units in the docked panel says what the
// choice in force runs instead of mixed precision; another one picked there is applied and stored.
// The processor runs 8-bit products, which an earlier start turned off: their switch turns them
// on, and the choices say so.
TEST(MainWindowFlow, ProcessingUnitsSayWhatAProcessorWithoutBFloat16Runs)
{
    using namespace Kavro;
    const auto earlier = testsupport::inMemoryDefaults();
    earlier->set(QLatin1String(Settings::eightBitProductsKey), false);
    testsupport::AppObjects objects(testsupport::fixedProfile(), earlier, /*bfloat16Products=*/false,
                                    /*cpuRunsEightBitProducts=*/true);
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library));
    running = &app;
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    ASSERT_TRUE(app.rootView().mainScreen->controlsDocked());
    QQuickItem* scroll = w.item("panelScroll");
    QQuickItem* picker = w.item("processingUnitsPicker");
    ASSERT_TRUE(scroll && picker);
    // The wheel over the panel brings the option into the window.
    for (int turn = 0; turn < 80 && flow::sceneRect(picker).bottom() > w.window->height(); ++turn)
        w.wheel(flow::sceneRect(scroll).center(), -120);
    ASSERT_LE(flow::sceneRect(picker).bottom(), w.window->height());
    const auto runs = [](bool eightBitProducts) {
        const auto products = ProcessingUnits::float32Products(eightBitProducts);
        return QStringLiteral(" (") + ProcessingUnits::float32Mode(products) + QLatin1Char(')');
    };
    // The closed field shows the short name; what it runs is the line under it.
    QQuickItem* note = w.item("processingUnitsNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Mixed Precision")) << "the default";
    EXPECT_TRUE(note->property("text").toString().endsWith(runs(false).mid(2).chopped(1) + QLatin1Char('.')))
        << note->property("text").toString().toStdString();
    auto* shownName = picker->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(shownName, nullptr);
    const auto shownAt = [&] { return flow::sceneRect(shownName); };
    flow::laidOut(w);
    const QRectF mixedAt = shownAt();
    EXPECT_LE(shownName->implicitWidth(), shownName->width() + 0.5) << "the name is whole";

    ASSERT_TRUE(w.click("processingUnitsPicker"));
    w.key(Qt::Key_Up);
    w.key(Qt::Key_Up);
    w.key(Qt::Key_Return);
    EXPECT_EQ(app.sharedObjects().generation->computeUnits(), StableDiffusion::MLComputeUnits::cpuOnly);
    EXPECT_EQ(objects.services.defaults().integerForKey(QStringLiteral("computeUnits")), std::int64_t(0));
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Full Precision"));
    flow::laidOut(w);
    EXPECT_EQ(shownAt().left(), mixedAt.left()) << "each name stands where the last one stood";
    EXPECT_EQ(shownAt().width(), mixedAt.width());
    ASSERT_TRUE(w.click("processingUnitsPicker"));
    w.key(Qt::Key_Down);
    w.key(Qt::Key_Return);
    EXPECT_EQ(app.sharedObjects().generation->computeUnits(), StableDiffusion::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Mixed Precision, All Models"));

    QQuickItem* eightBit = w.item("eightBitProductsSwitch");
    ASSERT_NE(eightBit, nullptr);
    for (int turn = 0; turn < 20 && flow::sceneRect(eightBit).bottom() > w.window->height(); ++turn)
        w.wheel(flow::sceneRect(scroll).center(), -120);
    ASSERT_TRUE(w.click("eightBitProductsSwitch"));
    EXPECT_TRUE(app.sharedObjects().generation->eightBitProducts());
    EXPECT_EQ(objects.services.defaults().boolForKey(QStringLiteral("eightBitProducts")), true);
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Mixed Precision, All Models"));
    EXPECT_EQ(picker->property("model").toStringList().first(), QStringLiteral("Full Precision"));
    // The open list shows every entry whole: its name, and under it what it runs.
    ASSERT_TRUE(w.click("processingUnitsPicker"));
    flow::laidOut(w);
    for (int i = 0; i < 4; ++i) {
        QQuickItem* entry = w.item(("processingUnitsEntry" + std::to_string(i)).c_str());
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_TRUE(QRectF(0, 0, w.window->width(), w.window->height()).contains(flow::sceneRect(entry))) << i;
        for (const QQuickItem* text : entry->findChildren<QQuickItem*>())
            if (text->isVisible() && text->property("truncated").toBool())
                ADD_FAILURE() << "entry " << i << " cut short: " << text->property("text").toString().toStdString();
    }
    QQuickItem* detail = flow::itemIn(w.item("processingUnitsEntry0"), "detail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->property("text").toString(), runs(true).mid(2).chopped(1));
    EXPECT_TRUE(detail->isVisible());
    EXPECT_LE(flow::sceneRect(detail).right(), flow::sceneRect(w.item("processingUnitsEntry0")).right());
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("processing-units-list")).join(QLatin1Char('\n')).toStdString(), "");
    w.key(Qt::Key_Escape);

    // Its help button opens the switch's own help.
    QQuickItem* help = w.item("eightBitProductsHelp");
    ASSERT_NE(help, nullptr);
    auto* popover = help->findChild<QObject*>(QStringLiteral("helpPopover"));
    ASSERT_NE(popover, nullptr);
    // The button can reach lower than the switch beside it: the wheel brings all of it in.
    for (int turn = 0; turn < 20 && flow::sceneRect(help).bottom() >= w.window->height(); ++turn)
        w.wheel(flow::sceneRect(scroll).center(), -120);
    ASSERT_LT(flow::sceneRect(help).bottom(), w.window->height());
    ASSERT_TRUE(w.click("eightBitProductsHelp"));
    EXPECT_TRUE(popover->property("visible").toBool());
    auto* title = popover->findChild<QObject*>(QStringLiteral("helpPopover.title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("8-bit Products"));
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// Where Vulkan finds a GPU, Processing Units names it beside the CPU: picked with the keys in the
// docked panel, it is stored and applies with the next load, and the open list shows each device
// whole, the software one said to be slow.
TEST(MainWindowFlow, ProcessingUnitsChooseTheDeviceByItsName)
{
    using namespace Kavro;
    using StableDiffusion::ComputeDeviceKind;
    testsupport::AppObjects objects(testsupport::fixedProfile(), {}, true, false,
                                    {{"CPU", ComputeDeviceKind::cpu, 0, false},
                                     {"AMD Radeon RX 7800 XT", ComputeDeviceKind::discreteGPU, 16ull << 30, true},
                                     {"llvmpipe (LLVM 15.0.6, 256 bits)", ComputeDeviceKind::softwareGPU, 0, false}});
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library, PipelineModelKind::sd, /*recordPackage=*/true));
    running = &app;
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    QQuickItem* scroll = w.item("panelScroll");
    QQuickItem* picker = w.item("devicePicker");
    ASSERT_TRUE(scroll && picker);
    for (int turn = 0; turn < 80 && flow::sceneRect(picker).bottom() > w.window->height(); ++turn)
        w.wheel(flow::sceneRect(scroll).center(), -120);
    ASSERT_LE(flow::sceneRect(picker).bottom(), w.window->height());
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Automatic"));
    QQuickItem* inUse = w.item("deviceInUse");
    ASSERT_NE(inUse, nullptr);
    EXPECT_EQ(inUse->property("text").toString(), QStringLiteral("The model loaded computes on: Automatic"));

    ASSERT_TRUE(w.click("devicePicker"));
    w.key(Qt::Key_Down);
    w.key(Qt::Key_Down);
    w.key(Qt::Key_Return);
    EXPECT_EQ(app.sharedObjects().generation->computeDevice(), "AMD Radeon RX 7800 XT");
    EXPECT_EQ(objects.services.defaults().stringForKey(QStringLiteral("computeDevice")), QStringLiteral("AMD Radeon RX 7800 XT"));
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("AMD Radeon RX 7800 XT"));
    const auto shownTexts = w.item("processingUnitsSection")->findChildren<QQuickItem*>();
    EXPECT_TRUE(std::any_of(shownTexts.begin(), shownTexts.end(), [](const QQuickItem* item) {
        return item->isVisible() && item->property("text").toString() == QStringLiteral("Applies the next time a model loads.");
    })) << "the option says the device applies with the next load";
    EXPECT_EQ(inUse->property("text").toString(), QStringLiteral("The model loaded computes on: Automatic"))
        << "the loaded model stays where it loaded";

    ASSERT_TRUE(w.click("devicePicker"));
    flow::laidOut(w);
    for (int i = 0; i < 4; ++i) {
        QQuickItem* entry = w.item(("deviceEntry" + std::to_string(i)).c_str());
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_TRUE(QRectF(0, 0, w.window->width(), w.window->height()).contains(flow::sceneRect(entry))) << i;
        for (const QQuickItem* text : entry->findChildren<QQuickItem*>())
            if (text->isVisible() && text->property("truncated").toBool())
                ADD_FAILURE() << "entry " << i << " cut short: " << text->property("text").toString().toStdString();
    }
    QQuickItem* software = flow::itemIn(w.item("deviceEntry3"), "detail");
    ASSERT_NE(software, nullptr);
    EXPECT_TRUE(software->property("text").toString().startsWith(QStringLiteral("slow software device"))) << software->property("text").toString().toStdString();
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("processing-units-devices")).join(QLatin1Char('\n')).toStdString(), "");
    w.key(Qt::Key_Escape);
    EXPECT_EQ(app.sharedObjects().generation->computeDevice(), "AMD Radeon RX 7800 XT") << "closing the list keeps the choice";
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// A run that fails on the device (lost, or out of its memory) ends with the driver's words on screen;
// the prompt and the device chosen stay, and the next run makes its picture.
TEST(MainWindowFlow, ARunThatFailsOnTheDeviceEndsClearlyAndTheNextRuns)
{
    using namespace Kavro;
    using StableDiffusion::ComputeDeviceKind;
    using StableDiffusion::MLModelError;
    const auto stored = testsupport::inMemoryDefaults();
    stored->set(QLatin1String(Settings::computeDeviceKey), QStringLiteral("AMD Radeon RX 7800 XT"));
    testsupport::AppObjects objects(testsupport::fixedProfile(), stored, true, false,
                                    {{"CPU", ComputeDeviceKind::cpu, 0, false},
                                     {"AMD Radeon RX 7800 XT", ComputeDeviceKind::discreteGPU, 16ull << 30, true}});
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library, PipelineModelKind::sd, /*recordPackage=*/true));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    generation.setSteps(3);
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    ASSERT_TRUE(generation.pipeline() && generation.pipeline()->loadedPackage());
    EXPECT_EQ(generation.pipeline()->loadedPackage()->device, "AMD Radeon RX 7800 XT") << "the stored device loaded";
    const QString prompt = generation.positivePrompt();
    const auto runTillItEnds = [&] {
        ASSERT_TRUE(flow::clickLaidOut(w, "generateButton"));
        testsupport::serveMainThreadUntil([&] {
            return std::holds_alternative<GenerationStates::Complete>(generation.state()) ||
                   std::holds_alternative<GenerationStates::Failed>(generation.state());
        });
        flow::settle();
    };

    const struct {
        const char* why;
        MLModelError error;
        const char* says;
    } faults[] = {
        {"a lost device", MLModelError(MLModelError::Kind::predictionFailed, "Unet.mlmodelc",
                                       "The GPU stopped answering (VK_ERROR_DEVICE_LOST)"),
         "The GPU stopped answering (VK_ERROR_DEVICE_LOST)"},
        {"its memory exhausted", MLModelError(MLModelError::Kind::allocationFailed, "Unet.mlmodelc",
                                              "AMD Radeon RX 7800 XT has no room for 2 GB more"),
         ResultPane::insufficientMemoryMessage},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.why);
        library->beforeImage = [&](int) { throw fault.error; };
        runTillItEnds();
        ASSERT_TRUE(std::holds_alternative<GenerationStates::Failed>(generation.state()));
        EXPECT_TRUE(app.resultPane()->noticeMessage().contains(QString::fromUtf8(fault.says)))
            << app.resultPane()->noticeMessage().toStdString();
        EXPECT_TRUE(w.shown("errorMessage"));
        EXPECT_EQ(generation.positivePrompt(), prompt);
        EXPECT_EQ(generation.computeDevice(), "AMD Radeon RX 7800 XT");

        library->beforeImage = nullptr;
        runTillItEnds();
        const auto* complete = std::get_if<GenerationStates::Complete>(&generation.state());
        ASSERT_NE(complete, nullptr) << app.resultPane()->noticeMessage().toStdString();
        EXPECT_TRUE(complete->image);
        EXPECT_TRUE(w.shown("resultView"));
    }
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// The import sheet keeps its buttons and its progress line inside itself at both desktop window
// sizes, from the first-run sheet's import of a checkpoint to its "Use This Model".
TEST(MainWindowFlow, TheImportSheetKeepsItsTextInsideItselfAndItsModelIsReadyAtOnce)
{
    using namespace Kavro;
    qunsetenv("KAVRO_MODEL_BASE");
    testsupport::AppObjects objects;
    const std::filesystem::path support = objects.root.paths().applicationSupport();
    std::filesystem::create_directories(support);
    testsupport::writeSDCheckpoint(support / "tiny_model.safetensors", testsupport::tinySD1CheckpointSize, testsupport::WeightType::float16, 7);
    KavroApp app(objects.appParts());
    ModelImportViewModel* importer = app.modelImport();
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1920, 1080);
        objects.clock.advance(3);
        objects.clock.advance(1);
        flow::settle();
        ASSERT_TRUE(w.click("importFirst"));
        QFileDialog* dialog = flow::openFileDialog();
        ASSERT_NE(dialog, nullptr);
        auto* name = dialog->findChild<QLineEdit*>();
        ASSERT_NE(name, nullptr);
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, QString::fromStdString((support / "tiny_model.safetensors").string()));
        QTest::keyClick(name, Qt::Key_Return);
        testsupport::serveMainThreadUntil([&] { return importer->stateName() != QStringLiteral("reading")
                                                        && importer->stateName() != QStringLiteral("idle"); });
        flow::settle();
        ASSERT_EQ(importer->stateName(), QStringLiteral("found")) << importer->errorText().toStdString();
        w.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));

        auto* sheet = w.window->findChild<QObject*>(QStringLiteral("modelImport.sheet"));
        ASSERT_NE(sheet, nullptr);
        for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
            w.window->resize(size);
            flow::settle();
            const QRectF sheetRect(sheet->property("x").toDouble(), sheet->property("y").toDouble(),
                                   sheet->property("width").toDouble(), sheet->property("height").toDouble());
            for (const char* button : {"modelImport.start", "modelImport.close"}) {
                QQuickItem* item = w.item(button);
                ASSERT_TRUE(item && item->isVisible()) << button;
                EXPECT_TRUE(sheetRect.contains(flow::sceneRect(item)))
                    << button << " at " << size.width() << "x" << size.height();
            }
        }
        // The import's long progress line wraps inside the sheet at both sizes. The check's first
        // precision trial is held until the line is measured, so the line stays up meanwhile (on
        // a CPU without bfloat16 there is no trial to hold, and the line goes by too fast to see).
        std::promise<void> measured;
        const std::shared_future<void> release = measured.get_future().share();
        std::atomic<bool> held = false;
        StableDiffusion::setPrecisionCheckObserver([&](const std::filesystem::path&, StableDiffusion::PrecisionCheckEvent event) {
            if (event == StableDiffusion::PrecisionCheckEvent::started && !held.exchange(true))
                release.wait();
        });
        ASSERT_TRUE(w.click("modelImport.start"));
        testsupport::serveMainThreadUntil([&] { return held || importer->stateName() != QStringLiteral("converting"); });
        flow::settle();
        if (held) {
            EXPECT_TRUE(importer->checking());
            for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
                w.window->resize(size);
                flow::settle();
                const QRectF sheetRect(sheet->property("x").toDouble(), sheet->property("y").toDouble(),
                                       sheet->property("width").toDouble(), sheet->property("height").toDouble());
                QQuickItem* line = w.item("modelImport.progressText");
                ASSERT_TRUE(line && line->isVisible());
                EXPECT_TRUE(line->property("text").toString().contains(QStringLiteral("a test run of each part")));
                EXPECT_TRUE(sheetRect.contains(flow::sceneRect(line))) << "the line at " << size.width() << "x" << size.height();
                EXPECT_LE(line->property("contentWidth").toDouble(), line->width() + 0.5)
                    << "the line's text at " << size.width() << "x" << size.height();
            }
        }
        measured.set_value();
        testsupport::serveMainThreadUntil([&] { return importer->stateName() != QStringLiteral("converting"); });
        StableDiffusion::setPrecisionCheckObserver({});
        flow::settle();
        ASSERT_EQ(importer->stateName(), QStringLiteral("done")) << importer->errorText().toStdString();

        // "Use This Model": the model is ready as soon as it has loaded, while the safety filter's
        // first call (held here where it makes a precision trial) is still under way.
        std::promise<void> warmedUp;
        const std::shared_future<void> warmUpGoes = warmedUp.get_future().share();
        std::atomic<bool> warming = false;
        StableDiffusion::setPrecisionCheckObserver([&](const std::filesystem::path&, StableDiffusion::PrecisionCheckEvent event) {
            if (event == StableDiffusion::PrecisionCheckEvent::started && !warming.exchange(true))
                warmUpGoes.wait();
        });
        const auto ready = [&] { return app.sharedObjects().pipeStates->pipelineDownloaderState().kind() == PipelineState::Kind::ready; };
        ASSERT_TRUE(w.click("modelImport.use"));
        testsupport::serveMainThreadUntil(ready);
        EXPECT_TRUE(ready()) << "the model waited for the safety filter's warm-up";
        EXPECT_FALSE(importer->sheetShown());
        warmedUp.set_value();
        flow::settle();
        StableDiffusion::setPrecisionCheckObserver({});
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}

// The wheel scrolls the model library the picker opens (its SD3, SDXL ... sections), with the
// controls docked beside the picture and in a narrower window's sheet alike.
TEST(MainWindowFlow, TheWheelScrollsTheModelsSheet)
{
    using namespace Kavro;
    // A copy with a download address: the library lists every family (nothing is fetched).
    qputenv("KAVRO_MODEL_BASE", "https://models.invalid/");
    const auto unset = qScopeGuard([] { qunsetenv("KAVRO_MODEL_BASE"); });
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    MainScreenViewModel& screen = *app.rootView().mainScreen;
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.window->resize(1366, 768);
    objects.clock.advance(3);
    flow::settle();
    for (const int width : {1366, 1100}) {
        SCOPED_TRACE(width);
        w.window->resize(width, 768);
        flow::settle();
        if (!screen.controlsDocked()) {
            ASSERT_TRUE(w.click("settingsButton"));
            ASSERT_TRUE(w.shown("controlsSheet"));
        }
        QQuickItem* panelScroll = w.item("panelScroll");
        ASSERT_NE(panelScroll, nullptr);
        QQuickItem* modelName = w.item("modelSection.modelName");
        ASSERT_NE(modelName, nullptr);
        for (int click = 0; click < 40 && flow::Window::centre(modelName).y() > w.window->height() - 40; ++click)
            w.wheel(flow::Window::centre(panelScroll), -120);
        ASSERT_TRUE(w.click("modelSection.modelName"));
        ASSERT_TRUE(w.shown("modelSection.sheet"));
        ASSERT_TRUE(w.click("modelSection.viewAll"));
        testsupport::serveMainThreadUntil([&] { return w.item("library.sections") != nullptr; });
        flow::settle();
        QQuickItem* sections = w.item("library.sections");
        ASSERT_TRUE(sections && sections->isVisible());
        QQuickItem* sheetScroll = w.item("modelSection.scroll");
        ASSERT_NE(sheetScroll, nullptr);
        // How far the library has moved, in the sheet and in its own list.
        const auto scrolled = [&] {
            return sheetScroll->property("contentY").toDouble() + sections->property("contentY").toDouble();
        };
        const double before = scrolled();
        const QRectF list = flow::sceneRect(sections).intersected(QRectF(0, 0, w.window->width(), w.window->height()));
        for (int click = 0; click < 6; ++click)
            w.wheel(list.center(), -120);
        EXPECT_GE(scrolled(), before + 5 * WheelScroll::defaultStep) << "six clicks down";
        for (int click = 0; click < 30; ++click)
            w.wheel(list.center(), 120);
        EXPECT_EQ(scrolled(), before) << "and back to the top";
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(w.shown("modelSection.sheet"));
        if (w.shown("controlsSheet"))
            w.key(Qt::Key_Escape);
    }
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// Ctrl+Enter starts a run wherever the keyboard is: in the prompt, in the docked panel, on nothing
// in particular after a click on the picture, and in a narrower window's controls sheet.
TEST(MainWindowFlow, CtrlEnterStartsARunWhereverTheKeyboardIs)
{
    using namespace Kavro;
    testsupport::AppObjects objects;
    const auto library = std::make_shared<enginetest::ScriptedPipeline>();
    KavroApp* running = nullptr;
    KavroApp app(flow::scriptedParts(objects, running, library));
    running = &app;
    GenerationContext& generation = *app.sharedObjects().generation;
    generation.setSteps(3);
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    flow::reachReadyMainScreen(w, app, objects, QSize(1366, 768));
    ASSERT_TRUE(w.shown("generateButton"));
    const auto runs = [&] { return library->recorded().size(); };
    const auto ranOnce = [&](std::size_t before) {
        testsupport::serveMainThreadUntil([&] {
            return runs() > before && std::holds_alternative<GenerationStates::Complete>(generation.state());
        });
        flow::settle();
        return runs() == before + 1;
    };
    QQuickItem* prompt = w.item("promptField");
    ASSERT_NE(prompt, nullptr);
    const QString typed = generation.positivePrompt();

    // In the prompt, as before: a run, and no line break.
    ASSERT_TRUE(w.click("promptField"));
    ASSERT_TRUE(prompt->hasActiveFocus());
    w.key(Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(ranOnce(0)) << "from the prompt";
    EXPECT_EQ(generation.positivePrompt(), typed);

    // The docked panel has the keyboard (the style button gives it the panel).
    ASSERT_TRUE(w.click("settingsButton"));
    QQuickItem* dock = w.item("controlsDock");
    ASSERT_TRUE(dock && w.window->activeFocusItem() && dock->isAncestorOf(w.window->activeFocusItem()));
    w.key(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(ranOnce(1)) << "from the docked panel";

    // A click on the picture: the keyboard is on nothing that takes Enter.
    ASSERT_TRUE(w.click("resultView"));
    EXPECT_FALSE(prompt->hasActiveFocus());
    w.key(Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_TRUE(ranOnce(2)) << "from the result, with the keypad's Enter";

    // A narrower window: the controls open as a sheet, which has the keyboard.
    w.window->resize(1100, 768);
    flow::settle();
    ASSERT_TRUE(w.click("settingsButton"));
    ASSERT_TRUE(w.shown("controlsSheet"));
    w.key(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(ranOnce(3)) << "from the controls sheet";
    EXPECT_EQ(generation.positivePrompt(), typed) << "no line break was typed";
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}

// "Inpaint This" on a result of another size than the model's own (a 384 × 512 first pass, a kept
// 576 × 768 hires result), on a real pipeline of a 512-pixel model with its image encoder, while the
// size controls still say 512 × 512: the masked run takes the picture's size and makes a picture
// of it, with no guide image error.
TEST(MainWindowFlow, InpaintThisRepaintsAResultOfAnySize)
{
    using namespace Kavro;
    for (const QSize kept : {QSize(384, 512), QSize(576, 768)}) {
        SCOPED_TRACE(std::to_string(kept.width()) + "x" + std::to_string(kept.height()));
        testsupport::AppObjects objects;
        const std::filesystem::path support = objects.root.paths().applicationSupport();
        std::filesystem::create_directories(support);
        {
            QImage picture(kept, QImage::Format_RGB888);
            picture.fill(Qt::darkCyan);
            picture.setText(parametersKey, QStringLiteral("a lighthouse\nSteps: 3, Seed: 77, Size: %1x%2")
                                               .arg(kept.width())
                                               .arg(kept.height()));
            QFile file(QString::fromStdString((support / "LastResult.png").string()));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*pngDataWithText(picture, parametersKey));
        }
        const std::filesystem::path model = support / "Model512";
        sdfixture::writeFolder(model, {.encoder = true, .imageSide = 512});
        const auto library = LibraryPipelineFactory().makeSDPipeline(model, {}, StableDiffusion::MLModelConfiguration{}, true,
                                                                     false, false, std::nullopt);
        KavroApp* running = nullptr;
        KavroApp app(flow::scriptedParts(objects, running, library));
        running = &app;
        GenerationContext& generation = *app.sharedObjects().generation;
        generation.setSteps(3);
        generation.setImageWidth(512);
        generation.setImageHeight(512);
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        flow::settle();
        testsupport::serveMainThreadUntil([&] { return generation.pipeline() != nullptr; });
        ASSERT_TRUE(generation.pipeline());
        app.sharedObjects().pipeStates->setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::ready));
        flow::settle();
        ASSERT_TRUE(w.shown("resultView"));

        ASSERT_TRUE(w.click("inpaintThisButton"));
        ASSERT_TRUE(flow::paintMask(w));
        ASSERT_TRUE(generation.startingImage() && generation.maskImage());
        EXPECT_EQ(generation.startingImage()->size(), kept);

        ASSERT_TRUE(w.click("generateButton"));
        testsupport::serveMainThreadUntil([&] {
            return std::holds_alternative<GenerationStates::Complete>(generation.state()) ||
                   std::holds_alternative<GenerationStates::Failed>(generation.state());
        });
        flow::settle();
        const auto* complete = std::get_if<GenerationStates::Complete>(&generation.state());
        ASSERT_NE(complete, nullptr) << "the run failed: " << app.resultPane()->noticeMessage().toStdString();
        ASSERT_TRUE(complete->image);
        EXPECT_EQ(complete->image->size(), kept) << "the picture's own size";
        const QString recipe = complete->image->text(parametersKey);
        EXPECT_TRUE(recipe.contains(QStringLiteral("Size: %1x%2").arg(kept.width()).arg(kept.height()))) << recipe.toStdString();
        EXPECT_TRUE(recipe.contains(QStringLiteral("Mask blur"))) << "a masked run";
        EXPECT_TRUE(w.shown("resultView"));
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}

// A ControlNet chosen through "Import a model you have…" on the first start is no model: the sheet
// says where it belongs, one click adds it to the ControlNets, nothing joins the models, and the
// docked panel lists it.
TEST(MainWindowFlow, AControlNetGivenToTheModelImportGoesToTheControlNets)
{
    using namespace Kavro;
    qunsetenv("KAVRO_MODEL_BASE");
    testsupport::AppObjects objects;
    const std::filesystem::path downloads = objects.root.paths().applicationSupport() / "Downloads";
    std::filesystem::create_directories(downloads);
    testsupport::writeControlNetFile(downloads / "control_sd15_canny.safetensors", testsupport::tinySD1CheckpointSize, 4);
    KavroApp app(objects.appParts());
    ModelImportViewModel* importer = app.modelImport();
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        objects.clock.advance(1);
        flow::settle();
        ASSERT_TRUE(w.shown("initialDownloadView"));
        ASSERT_TRUE(w.click("importFirst"));
        ASSERT_TRUE(flow::chooseInDialog(downloads / "control_sd15_canny.safetensors"));
        testsupport::serveMainThreadUntil([&] { return importer->stateName() != QStringLiteral("reading"); });
        flow::settle();
        ASSERT_EQ(importer->stateName(), QStringLiteral("elsewhere")) << importer->errorText().toStdString();
        ASSERT_TRUE(w.shown("modelImport.start"));
        EXPECT_EQ(w.item("modelImport.start")->property("text").toString(), QStringLiteral("Add as ControlNet"))
            << "no import as a model";
        QQuickItem* message = w.item("modelImport.section");
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(message->property("text").toString().contains(QStringLiteral("It belongs under ControlNets")));

        ASSERT_TRUE(w.click("modelImport.start"));
        testsupport::serveMainThreadUntil([&] {
            return importer->stateName() == QStringLiteral("added") || importer->stateName() == QStringLiteral("failed");
        });
        flow::settle();
        ASSERT_EQ(importer->stateName(), QStringLiteral("added")) << importer->errorText().toStdString();
        EXPECT_TRUE(message->property("text").toString().contains(QStringLiteral("is ready under ControlNets")));
        EXPECT_FALSE(w.shown("modelImport.use")) << "no \"Use This Model\" for a ControlNet";
        ASSERT_EQ(objects.services.controlNetLibrary().entries().size(), 1u);
        EXPECT_EQ(objects.services.controlNetLibrary().entries()[0].name, QStringLiteral("control_sd15_canny"));
        EXPECT_TRUE(!objects.services.catalogue().userModels() || objects.services.catalogue().userModels()->empty())
            << "nothing joined the models";
        std::error_code error;
        EXPECT_TRUE(!std::filesystem::exists(objects.root.paths().sdModelsFolder(), error) ||
                    std::filesystem::is_empty(objects.root.paths().sdModelsFolder(), error))
            << "nothing half-imported among the models";

        ASSERT_TRUE(w.click("modelImport.close"));
        EXPECT_FALSE(importer->sheetShown());
        // Back on the first-run sheet; Escape leaves it for the main screen, whose docked panel
        // lists the ControlNet.
        w.window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));
        w.key(Qt::Key_Escape);
        EXPECT_FALSE(app.rootView().loadingView->showInitialDownloadView());
        EXPECT_NE(w.item("controlNetRow.control_sd15_canny"), nullptr);
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}

// ControlNets in the multi-folder layout all keep their weights in "diffusion_pytorch_model": each
// is named after its folder, chosen by its weight file or its config.json, and a second folder of
// a name in use gets a number rather than a refusal.
TEST(MainWindowFlow, ControlNetFoldersAreAddedSideBySideUnderTheirFoldersNames)
{
    using namespace Kavro;
    testsupport::AppObjects objects;
    const std::filesystem::path support = objects.root.paths().applicationSupport();
    const testsupport::SDCheckpointSize& tiny = testsupport::tinySD1CheckpointSize;
    testsupport::writeControlNetFolder(support / "canny", tiny, 4);
    testsupport::writeControlNetFolder(support / "depth", tiny, 5, true);
    testsupport::writeControlNetFolder(support / "more" / "depth", tiny, 6);
    KavroApp app(objects.appParts());
    ControlNetLibrary& library = objects.services.controlNetLibrary();
    {
        flow::Window w(app);
        ASSERT_TRUE(w.loaded);
        w.window->resize(1366, 768);
        objects.clock.advance(3);
        flow::settle();
        QQuickItem* panelScroll = w.item("panelScroll");
        ASSERT_NE(panelScroll, nullptr);
        const std::filesystem::path chosen[] = {support / "canny" / "diffusion_pytorch_model.safetensors",
                                                support / "depth" / "config.json", support / "more" / "depth" / "config.json"};
        std::size_t count = 0;
        for (const auto& file : chosen) {
            QQuickItem* add = w.item("addControlNetButton");
            ASSERT_NE(add, nullptr);
            for (int turn = 0; turn < 60 && flow::Window::centre(add).y() > w.window->height() - 60; ++turn)
                w.wheel(flow::Window::centre(panelScroll), -120);
            ASSERT_TRUE(w.click("addControlNetButton"));
            ASSERT_TRUE(flow::chooseInDialog(file)) << file;
            ++count;
            testsupport::serveMainThreadUntil([&] { return library.entries().size() == count && !w.shown("controlNetAdding"); });
            flow::settle();
            EXPECT_FALSE(w.shown("controlNetAddError")) << file;
            w.window->requestActivate();
            ASSERT_TRUE(QTest::qWaitForWindowActive(w.window));
        }
        QStringList names;
        for (const auto& entry : library.entries())
            names << entry.name;
        EXPECT_EQ(names, (QStringList{QStringLiteral("canny"), QStringLiteral("depth"), QStringLiteral("depth 2")}));
        for (const char* row : {"controlNetRow.canny", "controlNetRow.depth", "controlNetRow.depth 2"})
            EXPECT_NE(w.item(row), nullptr) << row;
        EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    }
}

// Without a download address the models sheet offers nothing that would have to be downloaded:
// the selected model's family lists none of its download variants and says why, View All Models
// says so too, and neither shows a link to the community chat.
TEST(MainWindowFlow, WithoutADownloadAddressTheModelsSheetOffersNoDownloads)
{
    using namespace Kavro;
    qunsetenv("KAVRO_MODEL_BASE");
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    flow::Window w(app);
    ASSERT_TRUE(w.loaded);
    w.endStatesAtOnce();
    w.window->resize(1366, 768);
    objects.clock.advance(3);
    flow::settle();
    ASSERT_TRUE(flow::bringIntoSight(w, w.item("modelSection.modelName")));
    // The model section offers no download that could only say it cannot be had.
    EXPECT_FALSE(w.item("modelSection.download") && w.shown("modelSection.download"));
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("model-section-no-downloads")).join(QLatin1Char('\n')).toStdString(), "");
    ASSERT_TRUE(flow::clickLaidOut(w, "modelSection.modelName"));
    ASSERT_TRUE(w.shown("modelSection.sheet"));
    flow::settle();

    EXPECT_TRUE(w.shown("modelPicker.downloadsOff"));
    QQuickItem* notice = w.item("modelPicker.downloadsOff");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->property("text").toString().contains(QStringLiteral("cannot be downloaded")));
    EXPECT_FALSE(w.item("modelPicker.variantRow.0") && w.shown("modelPicker.variantRow.0")) << "no download variant is offered";
    EXPECT_FALSE(w.shown("modelPicker.community"));
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("models-sheet-no-downloads")).join(QLatin1Char('\n')).toStdString(), "");

    ASSERT_TRUE(flow::clickLaidOut(w, "modelSection.viewAll"));
    testsupport::serveMainThreadUntil([&] { return w.shown("library.noItems") || w.shown("library.sections"); });
    flow::settle();
    EXPECT_TRUE(w.shown("modelPicker.explorerDownloadsOff"));
    // Nothing is installed: no family is offered that would open on an empty page.
    EXPECT_FALSE(w.item("library.sections") && w.shown("library.sections"));
    for (const char* header : {"library.header0", "library.header1", "library.header2", "library.header3", "library.header4"})
        EXPECT_FALSE(w.item(header) && w.shown(header)) << header;
    // The way back sits clear of the sheet's top edge.
    QQuickItem* back = w.item("modelPicker.selectedModel");
    QQuickItem* sheetScroll = w.item("modelSection.scroll");
    ASSERT_TRUE(back && sheetScroll);
    EXPECT_GE(flow::sceneRect(back).top() - flow::sceneRect(sheetScroll).top(), 8.0);
    EXPECT_FALSE(w.shown("modelPicker.community"));
    EXPECT_EQ(flow::pictureProblems(w, QStringLiteral("models-library-no-downloads")).join(QLatin1Char('\n')).toStdString(), "");
    w.key(Qt::Key_Escape);
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
}
