// A session in the real main window: the controls panel, the model picker (its rows' context menu
// and delete alert, the explorer scrolled with the wheel, a sample's restore sheet scrolled with
// the wheel), the style presets menu scrolled with the
// wheel, a help popover, the guide image's file
// dialog, the upscale options and the guide-image alert are opened and closed the ways a user and
// the code do it, a model switch runs with the panel open, and the app logs no warning meanwhile.

#include "core/common/ImageHandle.h"
#include "core/engine/GenerationContext.h"
#include "core/shell/AppServices.h"
#include "ui/startup/StartupController.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/controls/ImagePicker.h"
#include "ui/controls/ModelSectionViewModel.h"
#include "ui/picker/ModelPickerViewModel.h"
#include "ui/controls/StartingImageViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/main/MainWindow.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/startup/KavroApp.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/AppObjects.h"
#include "testsupport/ScreenCheck.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <algorithm>

namespace {

void settle()
{
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Objects let go with deleteLater go now, as they would in the running event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace

TEST(MainWindowSession, PanelPickersAndSheetsOpenAndCloseWithoutWarnings)
{
    using namespace Kavro;
    // A copy with a download address, whose model picker lists variants not installed (nothing is
    // fetched).
    qputenv("KAVRO_MODEL_BASE", "https://models.invalid/");
    const auto unset = qScopeGuard([] { qunsetenv("KAVRO_MODEL_BASE"); });
    testsupport::AppObjects objects;
    // The switch below removes nothing, so it asks nothing first.
    objects.services.defaults().set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), false);
    KavroApp app(objects.appParts());

    QStringList sessionWarnings;
    {
        const testsupport::WarningCollector collector(sessionWarnings);
        QQmlApplicationEngine engine;
        QObject::connect(&engine, &QQmlApplicationEngine::warnings, [&](const QList<QQmlError>& warnings) {
            for (const auto& warning : warnings)
                sessionWarnings << warning.toString();
        });
        ASSERT_TRUE(loadMainWindow(engine, app));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        ASSERT_NE(window, nullptr);
        const auto shown = [window](const char* name) {
            auto* object = window->findChild<QObject*>(QLatin1String(name));
            return object && object->property("visible").toBool();
        };
        const auto item = [window](const char* name) {
            // Repeater rows and popup content are found through the visual tree.
            return testsupport::findVisualChild(window->contentItem(), QLatin1String(name));
        };
        const auto centre = [](QQuickItem* of) {
            return of->mapToScene(QPointF(of->width() / 2, of->height() / 2)).toPoint();
        };
        const auto wheelAt = [window](QPointF at, int angle) {
            QWheelEvent wheel(at, window->mapToGlobal(at), {}, QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            // After the clicks' times: a flickable ignores a wheel that seems older than its last event.
            QTest::lastMouseTimestamp += 16;
            wheel.setTimestamp(ulong(QTest::lastMouseTimestamp));
            QCoreApplication::sendEvent(window, &wheel);
        };
        const auto panel = [window]() -> ControlsPanelViewModel* {
            auto* item = window->findChild<QQuickItem*>(QStringLiteral("controlsPanel"));
            return item ? item->property("viewModel").value<ControlsPanelViewModel*>() : nullptr;
        };
        MainScreenViewModel& screen = *app.rootView().mainScreen;
        // Narrower than the width that docks the controls: the panel opens as a sheet.
        window->resize(1100, window->height());
        objects.clock.advance(3);
        ASSERT_TRUE(shown("textToImage"));

        // The panel, opened and closed from code three times.
        for (int round = 0; round < 3; ++round) {
            screen.settingsTapped();
            settle();
            ASSERT_TRUE(shown("controlsSheet"));
            screen.setShowControls(false);
            settle();
            EXPECT_FALSE(shown("controlsSheet"));
        }

        // The model picker inside it.
        screen.settingsTapped();
        settle();
        ASSERT_NE(panel(), nullptr);
        panel()->modelSection()->toggleModelsHelp();
        settle();
        EXPECT_TRUE(panel()->modelSection()->showModelsHelp());
        // Its family rows: the context menu of a model that is not installed offers no deletion;
        // the Delete key asks, Escape ends the refusal and the row has the keyboard again; then
        // the explorer with the library browser.
        ModelPickerViewModel& models = *panel()->modelSection()->picker();
        models.showSelectedModel();
        settle();
        QQuickItem* row = item("modelPicker.variantRow.0");
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(window, Qt::RightButton, {}, centre(row));
        settle();
        QQuickItem* menuDelete = item("modelPicker.rowMenuDelete");
        EXPECT_FALSE(menuDelete && menuDelete->isVisible());
        QQuickItem* menuImport = item("modelPicker.rowMenuImport");
        if (menuImport && menuImport->isVisible()) {
            QTest::keyClick(window, Qt::Key_Escape);
            settle();
        }
        EXPECT_TRUE(row->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_Delete);
        settle();
        EXPECT_EQ(models.deleteAlertName(), "cantDelete");
        QTest::keyClick(window, Qt::Key_Escape);
        testsupport::serveMainThreadUntil([&] { return models.deleteAlertName().isEmpty(); });
        EXPECT_EQ(models.deleteAlertName(), "") << "Escape dismissed the alert";
        settle();
        row = item("modelPicker.variantRow.0");
        EXPECT_TRUE(row && row->hasActiveFocus());
        EXPECT_TRUE(panel()->modelSection()->showModelsHelp()) << "Escape ended only the alert";
        // In a window low enough for the family to scroll.
        const int fullHeight = window->height();
        window->resize(window->width(), 480);
        settle();
        QQuickItem* pickerList = item("modelSection.scroll");
        ASSERT_NE(pickerList, nullptr);
        ASSERT_GT(pickerList->property("contentHeight").toDouble(), pickerList->height() + 20);
        // Over the family's title: the samples strip below it scrolls sideways on its own.
        QQuickItem* familyTitle = item("modelPicker.title");
        ASSERT_NE(familyTitle, nullptr);
        wheelAt(centre(familyTitle), -240);
        testsupport::serveMainThreadUntil([&] { return pickerList->property("contentY").toDouble() > 10; });
        EXPECT_GT(pickerList->property("contentY").toDouble(), 10) << "the wheel scrolls the picker above the panel";
        window->resize(window->width(), fullHeight);
        settle();
        models.setViewingdModelIDValue(QString());
        settle();
        EXPECT_TRUE(shown("modelPicker.explorer"));
        // A sample's restore sheet, a third popup above the picker and the panel, takes the wheel.
        QQuickItem* thumbnail = item("cell.thumbnail");
        ASSERT_TRUE(thumbnail && thumbnail->parentItem());
        auto* restoreSheet = thumbnail->parentItem()->findChild<QObject*>(QStringLiteral("cell.restoreSheet"));
        auto* sampleCell = thumbnail->parentItem()->property("cell").value<QObject*>();
        ASSERT_TRUE(restoreSheet && sampleCell);
        window->resize(window->width(), 480);
        sampleCell->setProperty("showItemSettingRestorePopup", true);
        settle();
        ASSERT_TRUE(restoreSheet->property("opened").toBool());
        auto* restoreScroll = restoreSheet->property("contentItem").value<QQuickItem*>();
        auto* restoreFlick = restoreScroll ? restoreScroll->property("contentItem").value<QQuickItem*>() : nullptr;
        ASSERT_NE(restoreFlick, nullptr);
        ASSERT_GT(restoreFlick->property("contentHeight").toDouble(), restoreFlick->height() + 20);
        wheelAt(centre(restoreScroll), -240);
        testsupport::serveMainThreadUntil([&] { return restoreFlick->property("contentY").toDouble() > 10; });
        EXPECT_GT(restoreFlick->property("contentY").toDouble(), 10) << "the wheel scrolls the restore sheet";
        sampleCell->setProperty("showItemSettingRestorePopup", false);
        window->resize(window->width(), fullHeight);
        settle();
        EXPECT_FALSE(restoreSheet->property("visible").toBool());
        panel()->modelSection()->toggleModelsHelp();
        settle();
        EXPECT_FALSE(shown("modelSection.sheet"));

        // The style presets menu takes the wheel over the panel's sheet and closes with Escape; the
        // style group's help opens and closes.
        QQuickItem* presets = item("presetPicker");
        ASSERT_NE(presets, nullptr);
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(presets));
        settle();
        auto* menu = presets->property("popup").value<QObject*>();
        ASSERT_TRUE(menu && menu->property("opened").toBool());
        auto* list = menu->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(list, nullptr);
        const double top = list->property("contentY").toDouble();
        wheelAt(centre(list), -360);
        testsupport::serveMainThreadUntil([&] { return list->property("contentY").toDouble() > top + 20; });
        EXPECT_GT(list->property("contentY").toDouble(), top + 20) << "the wheel scrolls the open menu";
        QTest::keyClick(window, Qt::Key_Escape);
        settle();
        EXPECT_FALSE(menu->property("visible").toBool());
        EXPECT_TRUE(shown("controlsSheet")) << "Escape closed only the menu";
        QQuickItem* help = item("styleGroup")->findChild<QQuickItem*>(QStringLiteral("helpButton"));
        ASSERT_NE(help, nullptr);
        auto* popover = help->findChild<QObject*>(QStringLiteral("helpPopover"));
        ASSERT_NE(popover, nullptr);
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(help));
        settle();
        EXPECT_TRUE(popover->property("visible").toBool());
        help->setProperty("showHelp", false);
        settle();
        EXPECT_FALSE(popover->property("visible").toBool());

        // The guide image's dialog, left open when the panel closes, stays closed afterwards.
        auto* picker = qobject_cast<FileDialogImagePicker*>(panel()->startingImage()->picker());
        ASSERT_NE(picker, nullptr);
        panel()->startingImage()->openPicker();
        settle();
        EXPECT_TRUE(picker->dialogShown());
        screen.setShowControls(false);
        settle();
        EXPECT_FALSE(picker->dialogShown());
        screen.settingsTapped();
        settle();
        EXPECT_FALSE(picker->dialogShown());

        // A model switch with the panel open ends on the main screen with the panel closed.
        screen.setCurrentView(int(MainScreen::CurrentView::switchingModel));
        settle();
        objects.clock.advance(1);
        // The preparation runs on a thread of its own; the main screen comes back when it ends.
        testsupport::serveMainThreadUntil([&] { return shown("textToImage"); });
        settle();
        ASSERT_TRUE(shown("textToImage"));
        EXPECT_FALSE(screen.showControls());
        EXPECT_FALSE(shown("controlsSheet"));

        // The result's upscale options and guide-image alert, closed from code.
        QImage image(64, 64, QImage::Format_RGBA8888);
        image.fill(Qt::red);
        app.sharedObjects().generation->setState(
            GenerationStates::Complete{QStringLiteral("a cat "), makeImageHandle(std::move(image)), 1, 1.0, true});
        settle();
        ResultPaneViewModel& pane = *app.resultPane();
        for (int round = 0; round < 2; ++round) {
            pane.upscaleTapped();
            settle();
            EXPECT_TRUE(shown("upscaleOptions"));
            pane.setShowUpscaleOptions(false);
            settle();
            EXPECT_FALSE(shown("upscaleOptions"));
            pane.guideImageButtonTapped();
            settle();
            pane.setShowStaringImageAlert(false);
            settle();
        }
    }
    EXPECT_TRUE(sessionWarnings.isEmpty()) << sessionWarnings.join('\n').toStdString();
}

// The keyboard alone: Tab and Shift+Tab walk the main screen, the controls panel and the model
// picker in order, each control the keyboard reaches framed and scrolled into view; Enter presses
// it; the prompt takes no tab characters and keeps Ctrl+Enter for the generate button.
TEST(MainWindowSession, TheKeyboardWalksEveryScreenAndEnterPresses)
{
    using namespace Kavro;
    // A copy with a download address: the model picker's variant rows are walked too (nothing is
    // fetched).
    qputenv("KAVRO_MODEL_BASE", "https://models.invalid/");
    const auto unset = qScopeGuard([] { qunsetenv("KAVRO_MODEL_BASE"); });
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    QStringList sessionWarnings;
    const testsupport::WarningCollector collector(sessionWarnings);
    QQmlApplicationEngine engine;
    ASSERT_TRUE(loadMainWindow(engine, app));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    // Narrower than the width that docks the controls: the panel opens as a sheet.
    window->resize(1100, 768);
    objects.clock.advance(3);
    settle();
    const auto item = [window](const char* name) {
        return testsupport::findVisualChild(window->contentItem(), QLatin1String(name));
    };
    const auto focused = [window] { return window->activeFocusItem(); };
    const auto name = [&] { return focused() ? focused()->objectName() : QString(); };
    const auto describe = [&] {
        QStringList chain;
        for (QQuickItem* at = focused(); at && chain.size() < 5; at = at->parentItem())
            chain << (at->objectName().isEmpty() ? QString::fromUtf8(at->metaObject()->className()) + QLatin1Char('/') + (at->parent() ? at->parent()->objectName() : QString()) : at->objectName());
        return chain.join(QStringLiteral(" < ")).toStdString();
    };
    const auto within = [](QQuickItem* at, QQuickItem* ancestor) {
        for (; at; at = at->parentItem())
            if (at == ancestor)
                return true;
        return false;
    };
    const auto sceneRect = [](QQuickItem* of) { return of->mapRectToScene(QRectF(0, 0, of->width(), of->height())); };
    // A control the keyboard reached wears the frame, and its scroller shows it whole.
    const auto framedAndShown = [&](QQuickItem* target, QQuickItem* clip) -> std::string {
        QQuickItem* frame = item("keyboardFocusFrame");
        if (!frame)
            return "no focus frame";
        if (target->property("visualFocus").toBool()) {
            if (!frame->isVisible())
                return "no frame on " + target->objectName().toStdString();
            if (!sceneRect(frame).contains(sceneRect(target)))
                return "the frame misses " + target->objectName().toStdString();
        }
        if (clip && !sceneRect(clip).adjusted(-1, -1, 1, 1).contains(sceneRect(target)))
            return target->objectName().toStdString() + " is out of view";
        return {};
    };
    // Tabs until `stop` has the focus again (or 60 steps), each step checked; the names in order.
    const auto walk = [&](Qt::Key key, QQuickItem* scope, QQuickItem* clip) {
        QStringList names;
        QQuickItem* start = focused();
        for (int step = 0; step < 60; ++step) {
            QTest::keyClick(window, key);
            settle();
            QQuickItem* now = focused();
            EXPECT_TRUE(now && within(now, scope)) << "left the screen for " << (now ? now->objectName().toStdString() : "nothing");
            if (!now || now == start)
                break;
            names << now->objectName();
            const std::string problem = framedAndShown(now, clip);
            EXPECT_TRUE(problem.empty()) << problem;
        }
        return names;
    };

    // The main screen: the prompt gives Tab on and takes no tab character.
    QQuickItem* prompt = item("promptField");
    ASSERT_NE(prompt, nullptr);
    app.sharedObjects().generation->setPositivePrompt(QString());
    settle();
    prompt->forceActiveFocus(Qt::MouseFocusReason);
    for (const char key : std::string("a cat"))
        QTest::keyClick(window, key);
    QTest::keyClick(window, Qt::Key_Tab);
    settle();
    EXPECT_EQ(name(), "clearPrompt");
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    settle();
    EXPECT_EQ(focused(), prompt) << "Shift+Tab comes back";
    QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
    settle();
    EXPECT_EQ(app.sharedObjects().generation->positivePrompt(), "a cat") << "no tab, no line break";
    QQuickItem* mainScreen = item("textToImage");
    const QStringList forward = walk(Qt::Key_Tab, mainScreen, item("mainScroll"));
    ASSERT_GE(forward.size(), 4) << forward.join(' ').toStdString();
    EXPECT_EQ(forward.mid(0, 2), (QStringList{"clearPrompt", "settingsButton"}));
    EXPECT_TRUE(forward.contains(QStringLiteral("controlsButton"))) << forward.join(' ').toStdString();
    QStringList backward = walk(Qt::Key_Backtab, mainScreen, item("mainScroll"));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward) << "Shift+Tab walks the same way back";

    // Enter on the style button opens the panel, which keeps the keyboard to itself.
    item("settingsButton")->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Return);
    settle();
    ASSERT_TRUE(app.rootView().mainScreen->showControls());
    QQuickItem* panel = item("controlsPanel");
    ASSERT_NE(panel, nullptr);
    item("chevron")->forceActiveFocus(Qt::TabFocusReason);
    const QStringList panelWalk = walk(Qt::Key_Tab, panel, item("panelScroll"));
    for (const char* control : {"field", "presetPicker", "slider", "shuffleButton", "upscalingPicker",
                                "modelSection.modelName", "processingUnitsPicker", "singleModelInstallRow.switch",
                                "rememberLastPromptRow.switch", "versionAndTerms.terms"})
        EXPECT_TRUE(panelWalk.contains(QLatin1String(control))) << control << " in " << panelWalk.join(' ').toStdString();
    EXPECT_LT(panelWalk.indexOf(QStringLiteral("slider")), panelWalk.indexOf(QStringLiteral("upscalingPicker")))
        << "top to bottom";

    // Enter on the model's name opens the picker, which takes the keyboard; its rows are framed.
    item("modelSection.modelName")->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Return);
    settle();
    auto* panelModel = panel->property("viewModel").value<ControlsPanelViewModel*>();
    ASSERT_TRUE(panelModel && panelModel->modelSection()->showModelsHelp());
    auto* sheet = window->findChild<QObject*>(QStringLiteral("modelSection.sheet"));
    ASSERT_NE(sheet, nullptr);
    auto* sheetItem = sheet->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(sheetItem, nullptr);
    EXPECT_TRUE(within(focused(), sheetItem->parentItem())) << "the picker has the keyboard, not the panel under it";
    const QStringList pickerWalk = walk(Qt::Key_Tab, sheetItem, item("modelSection.scroll"));
    EXPECT_TRUE(pickerWalk.contains(QStringLiteral("modelPicker.variantRow.0"))) << pickerWalk.join(' ').toStdString();
    EXPECT_TRUE(pickerWalk.contains(QStringLiteral("modelPicker.variantRow.1")));
    EXPECT_LT(pickerWalk.indexOf(QStringLiteral("modelPicker.variantRow.0")),
              pickerWalk.indexOf(QStringLiteral("modelPicker.variantRow.1")));
    QQuickItem* secondRow = item("modelPicker.variantRow.1");
    secondRow->forceActiveFocus(Qt::TabFocusReason);
    settle();
    QQuickItem* rowFrame = secondRow->findChild<QQuickItem*>(QStringLiteral("modelPicker.rowFocus"));
    ASSERT_NE(rowFrame, nullptr);
    EXPECT_TRUE(rowFrame->isVisible()) << describe();
    const QString before = panelModel->model();
    QTest::keyClick(window, Qt::Key_Return);
    settle();
    EXPECT_NE(panelModel->model(), before) << "Enter chose the row's model";
    // The model-change alert takes the keyboard; Escape cancels it and gives the keyboard back to
    // the picker.
    // The popup item that has the keyboard, or holds the control that has it, is the alert's.
    QObject* alert = nullptr;
    for (QQuickItem* at = focused(); at && !alert; at = at->parentItem())
        if (at->parent() && at->parent()->objectName() == QLatin1String("modelRow.alert"))
            alert = at->parent();
    ASSERT_NE(alert, nullptr) << "the model-change alert has the keyboard: " << describe();
    EXPECT_TRUE(alert->property("opened").toBool());
    QTest::keyClick(window, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(within(focused(), sheetItem->parentItem())) << describe();
    EXPECT_TRUE(panelModel->modelSection()->showModelsHelp()) << "Escape ended only the alert";

    // Escape closes the picker and gives the keyboard back to the panel.
    QTest::keyClick(window, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(panelModel->modelSection()->showModelsHelp());
    EXPECT_TRUE(within(focused(), panel)) << describe();
    EXPECT_TRUE(sessionWarnings.isEmpty()) << sessionWarnings.join('\n').toStdString();
}
