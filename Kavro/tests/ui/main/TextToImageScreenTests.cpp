#include "core/preparation/PipeStates.h"
#include "core/engine/RunFlags.h"
#include "platform/UserDefaults.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace Kavro;
using namespace Kavro::MainScreen;
using Kind = PipelineState::Kind;

TEST(MainScreenStatusRow, HeatWinsThenTheRulesInOrder)
{
    const Kind kinds[] = {Kind::downloading, Kind::failed, Kind::uncompressing, Kind::loading, Kind::ready};
    const CurrentView views[] = {CurrentView::error, CurrentView::switchingModel, CurrentView::loading,
                                 CurrentView::textToImage};
    for (const Kind kind : kinds)
        for (const CurrentView view : views)
            for (const bool accepted : {false, true}) {
                EXPECT_EQ(statusRowElement({true, 0, kind, view, accepted}), StatusElement::heatNotice);
                EXPECT_EQ(statusRowElement({false, criticalHeatLevel, kind, view, accepted}), StatusElement::heatNotice);
                EXPECT_NE(statusRowElement({false, 2, kind, view, accepted}), StatusElement::heatNotice)
                    << "serious alone is not yet too hot";
            }

    struct Row {
        Kind kind;
        CurrentView view;
        bool accepted;
        StatusElement expected;
        // No download can work and a checkpoint can be imported.
        bool importLeads = false;
    };
    const Row rows[] = {
        // Without a download address the import takes the place of every button that would download.
        {Kind::downloading, CurrentView::loading, false, StatusElement::importButton, true},
        {Kind::downloading, CurrentView::loading, true, StatusElement::downloadBar, true},
        {Kind::downloading, CurrentView::error, true, StatusElement::importButton, true},
        {Kind::failed, CurrentView::loading, true, StatusElement::importButton, true},
        {Kind::uncompressing, CurrentView::error, true, StatusElement::importButton, true},
        {Kind::ready, CurrentView::textToImage, true, StatusElement::generateButton, true},
        {Kind::downloading, CurrentView::switchingModel, false, StatusElement::switchingNotice},
        {Kind::downloading, CurrentView::loading, true, StatusElement::downloadBar},
        {Kind::downloading, CurrentView::loading, false, StatusElement::downloadButton},
        {Kind::downloading, CurrentView::textToImage, true, StatusElement::nothing},
        {Kind::downloading, CurrentView::error, false, StatusElement::retryButton},
        {Kind::failed, CurrentView::loading, true, StatusElement::retryButton},
        {Kind::failed, CurrentView::textToImage, false, StatusElement::retryButton},
        {Kind::uncompressing, CurrentView::error, true, StatusElement::retryButton},
        {Kind::uncompressing, CurrentView::switchingModel, false, StatusElement::uncompressingBar},
        {Kind::uncompressing, CurrentView::loading, true, StatusElement::uncompressingBar},
        {Kind::uncompressing, CurrentView::textToImage, true, StatusElement::uncompressingBar},
        {Kind::loading, CurrentView::error, false, StatusElement::initiatingButton},
        {Kind::loading, CurrentView::textToImage, true, StatusElement::initiatingButton},
        {Kind::ready, CurrentView::error, false, StatusElement::generateButton},
        {Kind::ready, CurrentView::switchingModel, true, StatusElement::generateButton},
    };
    for (const auto& row : rows)
        EXPECT_EQ(statusElementName(statusRowElement({false, 1, row.kind, row.view, row.accepted, row.importLeads})),
                  statusElementName(row.expected))
            << pipeStateText(row.kind).toStdString() << " view " << int(row.view) << " import leads " << row.importLeads;
}

// A wide desktop window docks the controls beside the picture: the sheet is not used, the style
// button asks the docked panel to show itself, and docking closes an open sheet. "Inpaint This"
// opens an undocked panel for the mask editor and closes it with the editor.
TEST(MainScreenLayout, WideDesktopWindowsDockTheControls)
{
    struct Row {
        bool desktop;
        double width;
        bool docked;
    };
    for (const Row& row : {Row{true, 1920, true}, Row{true, 1366, true}, Row{true, 1200, true}, Row{true, 1199, false},
                           Row{true, 900, false}, Row{false, 1366, false}, Row{false, 2048, false}})
        EXPECT_EQ(MainScreen::controlsDocked(row.desktop, row.width), row.docked) << row.desktop << " " << row.width;
    EXPECT_DOUBLE_EQ(MainScreen::dockedControlsWidth(1366), 409.8);
    EXPECT_DOUBLE_EQ(MainScreen::dockedControlsWidth(1200), 380);
    EXPECT_DOUBLE_EQ(MainScreen::dockedControlsWidth(2560), 480);

    MainScreenViewModel model({nullptr, nullptr, nullptr, nullptr, false, {}});
    model.screenWidthReported(1000, true);
    EXPECT_FALSE(model.controlsDocked());
    model.settingsTapped();
    EXPECT_TRUE(model.showControls()) << "a narrow window opens the sheet";
    QSignalSpy revealed(&model, &MainScreenViewModel::revealControlsRequested);
    model.screenWidthReported(1366, true);
    EXPECT_TRUE(model.controlsDocked());
    EXPECT_FALSE(model.showControls()) << "docking closes the sheet";
    model.settingsTapped();
    EXPECT_FALSE(model.showControls());
    EXPECT_EQ(revealed.count(), 1);
    model.maskEditorRequested();
    EXPECT_FALSE(model.showControls()) << "the docked panel holds the editor already";

    model.screenWidthReported(1000, true);
    model.maskEditorRequested();
    EXPECT_TRUE(model.showControls());
    model.maskEditorClosed();
    EXPECT_FALSE(model.showControls()) << "opened for the editor, closed with it";
    model.settingsTapped();
    model.maskEditorRequested();
    model.maskEditorClosed();
    EXPECT_TRUE(model.showControls()) << "a panel the user opened stays open";
}

TEST(MainScreenStatusRow, Texts)
{
    EXPECT_EQ(downloadButtonText(2), "Download SD Model (2.0 GB)");
    EXPECT_EQ(downloadButtonText(0.9), "Download SD Model (0.9 GB)");
    EXPECT_EQ(downloadButtonText(1.2), "Download SD Model (1.2 GB)");

    const QString small = QStringLiteral("coreml-small-stable-diffusion-v0");
    EXPECT_EQ(downloadingLabel(small, QStringLiteral("Small SD"), small), "⇣ Downloading SD model…");
    EXPECT_EQ(downloadingLabel(QStringLiteral("coreml-kavro_artist_v1_6bit"), QStringLiteral("Kavro Artist"), small),
              "⇣ Downloading Kavro Artist")
        << "the default model names itself too";
    EXPECT_EQ(initiatingText(QStringLiteral("Kavro Artist")), "Initiating Kavro Artist");
}

TEST(MainScreenStatusRow, DownloadButtonAsksForTheSheetOrTheAlert)
{
    struct Row {
        bool bigMemory;
        bool seen;
        bool sheet;
    };
    for (const Row row : {Row{true, false, true}, Row{true, true, true}, Row{false, true, true}, Row{false, false, false}}) {
        auto defaults = UserDefaults::inMemory();
        if (row.seen)
            defaults->set(QStringLiteral("hasSeenMinimumRequirementsAlert"), true);
        MainScreenViewModel model({defaults.get(), nullptr, nullptr, nullptr, row.bigMemory, {}});
        for (int tap = 0; tap < 2; ++tap)  // asks again on every tap
            model.downloadModelTapped();
        EXPECT_EQ(model.showInitialDownloadView(), row.sheet) << row.bigMemory << row.seen;
        EXPECT_EQ(model.showMinimumRequirementsAlert(), !row.sheet) << row.bigMemory << row.seen;
    }
}

// The view model outlives the screens the start-up view builds (a model switch rebuilds the main
// screen): each new screen starts with its panel closed and reads its notices' flags again.
TEST(MainScreenRebuild, NewScreenClosesThePanelAndRereadsTheFlags)
{
    auto defaults = UserDefaults::inMemory();
    MainScreenViewModel model({defaults.get(), nullptr, nullptr, nullptr, false, {}});
    model.appeared(QString(), false);
    model.settingsTapped();
    ASSERT_TRUE(model.showControls());

    // Acknowledged meanwhile (the start-up view writes the key when its alert is confirmed).
    defaults->set(QStringLiteral("hasSeenMinimumRequirementsAlert"), true);
    model.downloadModelTapped();
    EXPECT_TRUE(model.showMinimumRequirementsAlert()) << "the screen on display keeps what it read";

    model.setShowMinimumRequirementsAlert(false);
    model.appeared(QString(), false);  // the switch ends on a new main screen
    EXPECT_FALSE(model.showControls()) << "the panel does not reopen by itself";
    model.downloadModelTapped();
    EXPECT_FALSE(model.showMinimumRequirementsAlert());
    EXPECT_TRUE(model.showInitialDownloadView()) << "the new screen read the flag again";
}

// The sheet's close handler writes false after a close from code; an equal value must not
// notify again, or the sheet's `visible` binding loops.
TEST(MainScreenRebuild, EqualPanelFlagDoesNotNotify)
{
    MainScreenViewModel model({nullptr, nullptr, nullptr, nullptr, false, {}});
    QSignalSpy changed(&model, &MainScreenViewModel::showControlsChanged);
    model.setShowControls(false);
    EXPECT_EQ(changed.count(), 0);
    model.setShowControls(true);
    model.setShowControls(true);
    EXPECT_EQ(changed.count(), 1);
}

TEST(MainScreenStatusRow, GenerateButtonFollowsTheRunningFlagAndTheOwnedState)
{
    PipeStates states;
    GenIsRunning running;
    MainScreenViewModel model({nullptr, &states, &running, nullptr, false, {}});
    EXPECT_EQ(model.statusElement(), StatusElement::downloadButton);
    EXPECT_FALSE(model.generateShortcutEnabled()) << "Ctrl+Enter starts nothing while the button is not shown";

    states.setPipelineDownloaderState(PipelineState::downloading(0.4));
    model.setModelDownloadAccepted(true);
    EXPECT_EQ(model.statusElement(), StatusElement::downloadBar);
    EXPECT_DOUBLE_EQ(model.downloadFraction(), 0.4);

    states.setPipelineDownloaderState(PipelineState::of(Kind::ready));
    EXPECT_EQ(model.statusElement(), StatusElement::generateButton);
    EXPECT_TRUE(model.generateShortcutEnabled());
    EXPECT_EQ(model.generateButtonTitle(), "Imagine");
    EXPECT_EQ(model.generateButtonTint(), "adb_grad3");
    QSignalSpy changed(&model, &MainScreenViewModel::statusChanged);
    running.setGenerationIsRunning(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.generateButtonTitle(), "Imagining");
    EXPECT_EQ(model.generateButtonTint(), "knobBack");
    EXPECT_TRUE(model.generateShortcutEnabled()) << "as the button, a press while running starts nothing new";
    running.setGenerationIsRunning(false);
    EXPECT_EQ(model.generateButtonTitle(), "Imagine");

    model.setShowInitialDownloadView(false);
    model.retryInstallTapped();
    EXPECT_TRUE(model.showInitialDownloadView());
}

TEST(MainScreenPipeState, OnlyACaseChangeCountsAndWithdrawsTheStartupAlert)
{
    PipeStates states;
    MainScreenViewModel model({nullptr, &states, nullptr, nullptr, false, {}});
    EXPECT_EQ(model.pipeStateStr(), "downloading");
    QSignalSpy textChanges(&model, &MainScreenViewModel::pipeStateStrChanged);

    model.initiatingTapped();
    states.setPipelineDownloaderState(PipelineState::downloading(0.5));
    EXPECT_EQ(textChanges.count(), 0) << "a fraction change is no change";
    EXPECT_TRUE(model.showStartupAlert());

    states.setPipelineDownloaderState(PipelineState::of(Kind::loading));
    EXPECT_EQ(model.pipeStateStr(), "loading");
    EXPECT_FALSE(model.showStartupAlert());
    model.initiatingTapped();
    model.initiatingTapped();
    model.initiatingTapped();
    EXPECT_TRUE(model.showStartupAlert()) << "three toggles";
    states.setPipelineDownloaderState(PipelineState::of(Kind::ready));
    EXPECT_EQ(model.pipeStateStr(), "ready");
    EXPECT_FALSE(model.showStartupAlert()) << "loading → ready clears it";
    EXPECT_EQ(textChanges.count(), 2);

    states.setPipelineDownloaderState(PipelineState::failed(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_EQ(model.pipeStateString(), "failed");
    states.setPipelineDownloaderState(PipelineState::of(Kind::uncompressing));
    EXPECT_EQ(model.pipeStateString(), "uncompressing");
}

TEST(MainScreenPrompt, ExampleSwapsOnlyWhenUntouched)
{
    const QString light = QString::fromUtf8(lightExamplePrompt);
    const QString dark = QString::fromUtf8(darkExamplePrompt);
    struct Row {
        QString prompt;
        bool dark;
        QString expected;
    };
    const Row rows[] = {
        {light, true, dark},
        {dark, false, light},
        {light, false, light},
        {dark, true, dark},
        {light + QLatin1Char('!'), true, light + QLatin1Char('!')},
        {QString(light).replace(0, 1, QLatin1Char('c')), true, QString(light).replace(0, 1, QLatin1Char('c'))},
        {QString(), true, QString()},
        {QString(), false, QString()},
    };
    MainScreenViewModel model;
    for (const auto& row : rows)
        EXPECT_EQ(model.appeared(row.prompt, row.dark), row.expected) << row.prompt.toStdString() << row.dark;
}

TEST(MainScreenNotices, UserDefaultsMissingOrWrongKindCountAsFalse)
{
    struct Row {
        std::optional<UserDefaults::Value> value;
        bool expected;
    };
    const Row rows[] = {
        {std::nullopt, false},
        {UserDefaults::Value(QStringLiteral("true")), false},
        {UserDefaults::Value(std::int64_t(1)), false},
        {UserDefaults::Value(1.0), false},
        {UserDefaults::Value(false), false},
        {UserDefaults::Value(true), true},
    };
    for (const auto& row : rows) {
        auto defaults = UserDefaults::inMemory();
        if (row.value) {
            defaults->set(QStringLiteral("alreadySeenHeatAlert"), *row.value);
            defaults->set(QStringLiteral("hasSeenMinimumRequirementsAlert"), *row.value);
        }
        MainScreenViewModel model({defaults.get(), nullptr, nullptr, nullptr, false, {}});
        EXPECT_EQ(model.alreadySeenHeatAlert(), row.expected);
        EXPECT_EQ(model.hasSeenMinimumRequirementsAlert(), row.expected);
    }
}

namespace {

// The start-up view's heat state and its check, reading a settable thermal state.
struct FakeHeat {
    int thermalState = 3;
    void check(MainScreenViewModel& model)
    {
        model.setHeatLevel(thermalState);
        model.setHeatSeriousForTooLong(thermalState >= criticalHeatLevel);
    }
};

}  // namespace

TEST(MainScreenNotices, HeatAlertOncePerInstallAndTapsRecheck)
{
    auto defaults = UserDefaults::inMemory();
    testsupport::CountingTextEditing editing;
    PipeStates states;
    states.setPipelineDownloaderState(PipelineState::of(Kind::ready));
    FakeHeat heat;
    {
        MainScreenViewModel model({defaults.get(), &states, nullptr, &editing, false, {}});
        QObject::connect(&model, &MainScreenViewModel::checkHeatLevelRequested, [&] { heat.check(model); });
        heat.check(model);
        EXPECT_EQ(model.statusElement(), StatusElement::heatNotice) << "critical hides the generate button";
        EXPECT_FALSE(model.heatAlertShown());
        model.heatNoticeTapped();
        EXPECT_EQ(editing.endEditingCalls, 1);
        EXPECT_TRUE(model.heatAlertShown()) << "first tap on a fresh install";
        model.heatAlertConfirmed();
        EXPECT_FALSE(model.heatAlertShown());
        EXPECT_EQ(defaults->boolForKey(QStringLiteral("alreadySeenHeatAlert")), true);
    }
    MainScreenViewModel model({defaults.get(), &states, nullptr, &editing, false, {}});
    QObject::connect(&model, &MainScreenViewModel::checkHeatLevelRequested, [&] { heat.check(model); });
    heat.check(model);
    model.heatNoticeTapped();
    EXPECT_FALSE(model.heatAlertShown()) << "confirmed holds for a new screen";
    EXPECT_EQ(model.statusElement(), StatusElement::heatNotice) << "still hot";

    heat.thermalState = 1;
    model.heatNoticeTapped();
    EXPECT_EQ(model.statusElement(), StatusElement::generateButton) << "cooled down: gone at once";
}

TEST(MainScreenNotices, PulseOnlyAfterTheGenerateButtonWasShown)
{
    MainScreenViewModel model;
    model.heatNoticeAppeared();
    EXPECT_TRUE(model.heatNoticePulsing()) << "first appearance pulses";

    model.heatNoticeAppeared();  // back again, e.g. after the initiating button
    EXPECT_TRUE(model.heatNoticeIsAnimating());
    EXPECT_FALSE(model.heatNoticePulsing()) << "steady red without the generate button in between";
    model.generateButtonAppeared();
    EXPECT_FALSE(model.heatNoticeIsAnimating());
    model.heatNoticeAppeared();
    EXPECT_TRUE(model.heatNoticePulsing()) << "pulses after the generate button was shown";
}

TEST(MainScreenLayout, ScrollingOnlyWhileTheContentIsTaller)
{
    MainScreenViewModel model;
    model.contentHeightReported(500, 800);
    EXPECT_TRUE(model.fitInScreen());
    model.contentHeightReported(800, 800);
    EXPECT_FALSE(model.fitInScreen());
    model.contentHeightReported(799.5, 800);
    EXPECT_TRUE(model.fitInScreen());
}

TEST(MainScreenScreens, StatusRowStatesOnPhoneAndDesktop)
{
    struct Case {
        const char* name;
        PipelineState state;
        int currentView;
        bool accepted;
        bool hot;
    };
    const Case cases[] = {
        {"ready", PipelineState::of(Kind::ready), int(CurrentView::textToImage), true, false},
        {"downloading", PipelineState::downloading(0.4), int(CurrentView::loading), true, false},
        {"heat", PipelineState::of(Kind::ready), int(CurrentView::textToImage), true, true},
        {"initiating", PipelineState::of(Kind::loading), int(CurrentView::loading), true, false},
        {"retry", PipelineState::of(Kind::uncompressing), int(CurrentView::error), true, false},
    };
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        for (const auto& c : cases) {
            PipeStates states;
            states.setPipelineDownloaderState(c.state);
            GenIsRunning running;
            auto defaults = UserDefaults::inMemory();
            MainScreenViewModel model({defaults.get(), &states, &running, nullptr, true, {}});
            model.setCurrentView(c.currentView);
            model.setModelDownloadAccepted(c.accepted);
            model.setStartupModelId(QStringLiteral("coreml-kavro_artist_v1_6bit"));
            model.setStartupModelShortName(QStringLiteral("Kavro Artist"));
            model.setStartupModelZipWeight(1.2);
            model.setHeatSeriousForTooLong(c.hot);
            {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/MainScreenPage.qml")), idiom,
                [&](QQmlEngine& engine, ScreenKit&) {
                    engine.rootContext()->setContextProperty(QStringLiteral("testViewModel"), &model);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            const std::string name = std::string("main-") + c.name + "-" + testsupport::profileName(idiom);
            const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
            EXPECT_TRUE(model.fitInScreen()) << name;
            }
            // The screen's items go with deferred deletes; let them go while the model lives.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

TEST(MainScreenScreens, KeyboardGeneratesAndClosesThePanel)
{
    testsupport::ControlsPanelFixture fixture;
    PipeStates states;
    states.setPipelineDownloaderState(PipelineState::of(Kind::ready));
    GenIsRunning running;
    auto defaults = UserDefaults::inMemory();
    MainScreenViewModel model({defaults.get(), &states, &running, nullptr, true, {}});
    model.setCurrentView(int(CurrentView::textToImage));
    model.setModelDownloadAccepted(true);
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/MainScreenPage.qml")), DeviceIdiom::desktop,
            [&](QQmlEngine& engine, ScreenKit&) {
                ControlsPanelFactory::install(engine, fixture.parts());
                engine.rootContext()->setContextProperty(QStringLiteral("testViewModel"), &model);
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QWindow* window = &screen.window();
        // Narrower than the width that docks the controls: the panel opens as a sheet.
        window->resize(1100, window->height());
        screen.root()->setSize(QSizeF(1100, window->height()));
        QSignalSpy generated(screen.root(), SIGNAL(generateTapped()));
        QQuickItem* field = screen.find(QStringLiteral("promptField"));
        ASSERT_TRUE(field);
        const QString prompt = field->property("text").toString();

        // Ctrl+Enter in the prompt field: the generate button's action, and no line break.
        field->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
        EXPECT_EQ(generated.count(), 2);
        EXPECT_EQ(field->property("text").toString(), prompt);
        // While the model loads there is no generate button, and the keys start nothing.
        states.setPipelineDownloaderState(PipelineState::of(Kind::loading));
        field->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(generated.count(), 2);
        EXPECT_EQ(field->property("text").toString(), prompt);
        states.setPipelineDownloaderState(PipelineState::of(Kind::ready));

        // The panel takes the keyboard: Escape closes it. Its close button does too.
        model.settingsTapped();
        ASSERT_TRUE(model.showControls());
        const std::string differences = testsupport::checkScreen(screen, "main-controls-open-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;
        QTest::keyClick(window, Qt::Key_Escape);
        EXPECT_FALSE(model.showControls()) << "Escape";

        model.settingsTapped();
        screen.grab();
        QQuickItem* close = screen.find(QStringLiteral("controlsClose"));
        ASSERT_TRUE(close && close->isVisible());
        QTest::mouseClick(window, Qt::LeftButton, {}, close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
        EXPECT_FALSE(model.showControls()) << "the close button";
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
