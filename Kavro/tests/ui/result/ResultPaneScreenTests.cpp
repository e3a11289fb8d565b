// The result pane's views rendered offscreen, with pixel probes for what geometry cannot show.
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/PrecisionCheckWatch.h"
#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/AppObjects.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/main/GenerateAction.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/MainWindow.h"
#include "ui/result/ResultPaneSeams.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/kit/FileDialogPlaces.h"
#include "ScreenPaths.h"

#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/PipelineConfiguration.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QQmlContext>
#include <QQuickItem>
#include <QFontMetricsF>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace Kavro;
namespace GS = GenerationStates;

namespace {

// Renders the result pane offscreen in one state after another and compares each named screen with
// its reference, then looks at items and pixels for what a reference alone would not explain. A
// PaneStores holds the engine state a test sets up, its view model reads that state, and the QML
// page reaches the view model as the context property "testPane". Many tests go through checkPane,
// which takes a set-up step and a probe; those that need the stores after rendering, or another
// page, build the screen themselves. State is set before the screen is built, and the screen is
// destroyed before the stores it points into. The last test runs the real main window through a
// failing generation.
ImageHandle screenImage(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(color);
    return makeImageHandle(std::move(image));
}

// Everything the pane's view model reads, one set per screen, so no state carries over from one
// check to the next. The member order matters: `defaults` comes first because the stores after it
// are built from it, and `pane` comes last because it is given pointers to the others, so it is
// built after them and destroyed before them.
struct PaneStores {
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    std::unique_ptr<ToolState> tools = std::make_unique<ToolState>(*defaults);
    GenerationContext generation{*defaults, testsupport::fixedProfile(), nullptr, tools.get()};
    LastGeneration last{*defaults};
    ImageSlots imageSlots;
    BatchResults batch;
    PrecisionCheckWatch precisionCheck;
    // The upscaler passed here does nothing and never calls back, so an upscale cannot finish
    // during a test: the upscaling screens set the flag and the progress by hand.
    ResultPaneViewModel pane{{&generation, &imageSlots, &last, &batch, defaults.get(), nullptr, nullptr,
                              std::make_shared<LoggingReviewRequester>(),
                              [](ImageHandle, const QString&, StableDiffusion::CancellationToken, std::function<void(ImageHandle)>, QObject*,
                                 UpscaleProgress) {},
                              &precisionCheck}};
};

// Progress with an empty image list and a fixed prompt, for screens where just the counter and the
// bar matter. The step counts from zero, so 19 of 20 is the last step.
StableDiffusionProgress screenProgressAt(int step, int stepCount)
{
    StableDiffusion::PipelineProgress progress{nullptr, "a cat", step, stepCount, {},
                                               StableDiffusion::PipelineConfiguration("a cat")};
    return StableDiffusionProgress(progress, std::vector<ImageHandle>{});
}

// The point is in scene coordinates. It serves both as a click position in the window and as a
// pixel index into the grab, which works as long as the grab has one pixel per scene unit.
QPoint centreOf(QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Each channel may be off by up to 6, which absorbs rounding when a faded image is blended over
// the background. Alpha is not compared. A mismatch is recorded without stopping the test, so
// later probes still report.
void expectColor(const QImage& image, QPoint point, QColor expected, const std::string& what)
{
    const QColor actual = image.pixelColor(point);
    EXPECT_NEAR(actual.red(), expected.red(), 6) << what;
    EXPECT_NEAR(actual.green(), expected.green(), 6) << what;
    EXPECT_NEAR(actual.blue(), expected.blue(), 6) << what;
}

// Sets the stores up, shows the pane on the phone, checks it against `name` and runs `probe`.
// `window`, when given, resizes the window first (a desktop size other than the profile's).
void checkPane(const std::string& name, const std::function<void(PaneStores&)>& setUp,
               const std::function<void(testsupport::ScreenUnderTest&, const QImage&)>& probe = {},
               const std::vector<testsupport::PixelProbe>& probes = {}, DeviceIdiom idiom = DeviceIdiom::phone,
               QSize window = {})
{
    // The stores live outside the block below, so the screen and its QML engine go first. The
    // engine does not own the context property, and bindings still alive would otherwise read a
    // destroyed view model.
    PaneStores stores;
    setUp(stores);
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ResultPanePage.qml")), idiom,
            [&](QQmlEngine& engine, ScreenKit&) {
                engine.rootContext()->setContextProperty(QStringLiteral("testPane"), &stores.pane);
            });
        // A page with QML problems would make every later check meaningless, so this stops here.
        // The assertion leaves checkPane alone: a test that calls it several times goes on with
        // its next screen.
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        // A default QSize is invalid, which keeps the size that comes with the idiom. Otherwise
        // both the window and the root item are resized, so that the layout and the rendered area
        // agree.
        if (window.isValid()) {
            screen.window().resize(window);
            screen.root()->setSize(window);
        }
        const std::string differences = testsupport::checkScreen(screen, name, probes, screenPaths);
        EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
        // The grab is taken after the resize and the comparison, so the probe's item positions and
        // pixels belong to the same layout.
        if (probe)
            probe(screen, screen.grab());
    }
    // Objects released with deleteLater wait for an event loop, and none runs between tests.
    // Delivering their deletions here destroys them while the stores still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// A run about to make a 384 × 512 picture dims the last (square) result in the shape of the picture
// coming, cropped, never squashed: the square frame's corner beside it stays empty.
TEST(ResultPaneScreens, WaitingDimsTheLastImageInTheRunsShape)
{
    checkPane("pane-waiting-phone", [](PaneStores& s) {
        // The last image is one solid colour, so its opacity can be worked out from a single
        // pixel.
        s.imageSlots.setLastGeneratedImage(screenImage(512, 512, Qt::red));
        s.generation.setImageWidth(384);
        s.generation.setImageHeight(512);
        s.generation.setState(GS::Running{});
    }, [](testsupport::ScreenUnderTest& screen, const QImage& image) {
        QQuickItem* picture = screen.find(QStringLiteral("waitingImage"));
        ASSERT_TRUE(picture);
        // Red at 0.35 over white keeps red at 255 and leaves green and blue at 255 × 0.65, about
        // 166, which is within the tolerance of 167.
        expectColor(image, centreOf(picture), QColor(255, 167, 167), "centre: the picture at 0.35 over white");
        EXPECT_NEAR(picture->height(), picture->width(), 1) << "in a square frame";
        // A 384 × 512 shape fills three quarters of the square's width, leaving an eighth bare on
        // either side when centred. In a frame of 512 that is 64 pixels, so a point 4 pixels in
        // lies well inside the bare strip.
        const QPoint corner = picture->mapToScene(QPointF(4, 4)).toPoint();
        expectColor(image, corner, QColor(255, 255, 255), "the frame's corner beside the portrait shape");
        QQuickItem* painted = screen.find(QStringLiteral("squareImage"));
        ASSERT_TRUE(painted);
        // The source is 512 × 512, so a ratio of 0.75 can only come from the run's size, not from
        // the image itself.
        EXPECT_NEAR(painted->width() / painted->height(), 384.0 / 512.0, 0.01) << "the run's shape";
    });
}

// A first generation waiting on its model's check says so, with Cancel, at both desktop sizes.
TEST(ResultPaneScreens, WaitingOnTheModelsCheckSaysSoWithCancel)
{
    for (const QSize window : {QSize(1920, 1080), QSize(1366, 768)}) {
        // The width goes into the name, so each window size has its own reference.
        const std::string name = "pane-preparing-desktop-" + std::to_string(window.width());
        checkPane(name, [](PaneStores& s) {
            // The namer turns any model path into a fixed name, so the text on the screen does not
            // depend on how the path below is taken apart.
            s.precisionCheck.setModelNamer([](const std::filesystem::path&) { return QStringLiteral("Dreamy"); });
            s.generation.setState(GS::Running{});
            s.precisionCheck.report("/models/user-dreamy_original_compiled/Unet.mlmodelc",
                                    StableDiffusion::PrecisionCheckEvent::started);
            // The report reaches the watch's state through the main queue. Draining it here makes
            // the check visible to the pane before the screen is built; without this the reference
            // could be compared with the plain waiting view.
            testsupport::runMainQueueUntilIdle();
        }, [](testsupport::ScreenUnderTest& screen, const QImage&) {
            QQuickItem* cancel = screen.find(QStringLiteral("waitingCancel"));
            ASSERT_TRUE(cancel);
            EXPECT_TRUE(cancel->isVisible() && cancel->isEnabled());
            QQuickItem* picture = screen.find(QStringLiteral("waitingImage"));
            ASSERT_TRUE(picture);
            // The button's rectangle is mapped into the picture's own coordinates, so the
            // containment test holds wherever the picture stands in the window.
            const QRectF box = cancel->mapRectToItem(picture, QRectF(0, 0, cancel->width(), cancel->height()));
            EXPECT_TRUE(QRectF(0, 0, picture->width(), picture->height()).contains(box)) << "inside the picture";
        }, {}, DeviceIdiom::desktop, window);
    }
}

TEST(ResultPaneScreens, ProgressShowsCounterAndFilledBar)
{
    checkPane("pane-progress-phone", [](PaneStores& s) {
        s.generation.setState(GS::Running{screenProgressAt(9, 20)});
    }, [](testsupport::ScreenUnderTest& screen, const QImage& image) {
        QQuickItem* bar = screen.find(QStringLiteral("stepProgress"));
        ASSERT_TRUE(bar);
        // The probes sit at a quarter and three quarters of the bar, far from the edge of the
        // fill. Step 9 of 20 counted from zero is the tenth, so the fill ends near the middle and
        // small layout changes do not move a probe across it.
        const QPoint filled = bar->mapToScene(QPointF(bar->width() * 0.25, bar->height() / 2)).toPoint();
        const QPoint empty = bar->mapToScene(QPointF(bar->width() * 0.75, bar->height() / 2)).toPoint();
        expectColor(image, filled, QColor(0x2F, 0xA8, 0xE0), "the first half is filled");
        EXPECT_NE(image.pixelColor(empty), QColor(0x2F, 0xA8, 0xE0)) << "the second half is not";
    });
}

// The running step's preview is drawn as it comes, whole and opaque, in place of the faded last
// image; without one the last image shows faded.
TEST(ResultPaneScreens, ProgressDrawsTheStepsPreview)
{
    // The last image is red and the preview blue, so one pixel tells which of them is drawn and
    // whether the other shows through.
    const auto running = [](PaneStores& s) {
        s.imageSlots.setLastGeneratedImage(screenImage(512, 512, Qt::red));
        s.generation.setPreviews(5);
        s.generation.setState(GS::Running{screenProgressAt(9, 20)});
        s.generation.setPreviewImage(screenImage(512, 512, Qt::blue));
    };
    // Shared by the three layouts below. The point is taken relative to the picture, so it follows
    // the picture's place and width at each window size.
    const auto drawn = [](testsupport::ScreenUnderTest& screen, const QImage& image) {
        QQuickItem* picture = screen.find(QStringLiteral("progressImage"));
        ASSERT_TRUE(picture);
        expectColor(image, picture->mapToScene(QPointF(picture->width() / 2, 20)).toPoint(), QColor(Qt::blue),
                    "the preview, opaque");
    };
    checkPane("pane-progress-preview-phone", running, drawn);
    checkPane("pane-progress-preview-desktop", running, drawn, {}, DeviceIdiom::desktop);
    checkPane("pane-progress-preview-desktop-1366", running, drawn, {}, DeviceIdiom::desktop, QSize(1366, 768));
}

// The automatic upscale after a run: the progress box counts its windows in place of the last step.
TEST(ResultPaneScreens, TheAutomaticUpscaleCountsItsWindowsInTheProgressBox)
{
    checkPane("pane-upscale-progress-phone", [](PaneStores& s) {
        // The run is left on its last step, whose bar would be practically full. That makes the
        // quarter-full bar below proof that the upscale has taken over the display.
        s.generation.setState(GS::Running{screenProgressAt(19, 20)});
        s.generation.setImageUpscaleProgress(ImageUpscaleProgress{1, 4});
    }, [](testsupport::ScreenUnderTest& screen, const QImage& image) {
        EXPECT_EQ(screen.find(QStringLiteral("stepCounter"))->property("text").toString(), "Upscaling… 1 / 4");
        QQuickItem* bar = screen.find(QStringLiteral("stepProgress"));
        ASSERT_TRUE(bar);
        // One window of four fills the bar to 0.25. The probe at 0.125 is the middle of that part,
        // and the one at 0.5 lies beyond it but would be filled if the bar still showed step 19 of
        // 20.
        const QPoint filled = bar->mapToScene(QPointF(bar->width() * 0.125, bar->height() / 2)).toPoint();
        const QPoint empty = bar->mapToScene(QPointF(bar->width() * 0.5, bar->height() / 2)).toPoint();
        expectColor(image, filled, QColor(0x2F, 0xA8, 0xE0), "the first quarter is filled");
        EXPECT_NE(image.pixelColor(empty), QColor(0x2F, 0xA8, 0xE0)) << "not the last step's full bar";
        EXPECT_TRUE(screen.find(QStringLiteral("cancelButton"))->isEnabled());
    });
}

TEST(ResultPaneScreens, FailedPanelOverTheFaintLastImage)
{
    checkPane("pane-failed-phone", [](PaneStores& s) {
        s.imageSlots.setLastGeneratedImage(screenImage(64, 64, Qt::red));
        // The state carries the exception itself, so the pane picks its message by the exception's
        // type. The path and reason given here do not appear in the text expected below.
        s.generation.setState(GS::Failed{std::make_exception_ptr(
            SafetyFilterUnavailable("/opt/kavro/bundled-models/NSFW.mlmodelc", "no model.pt"))});
    }, [](testsupport::ScreenUnderTest& screen, const QImage& image) {
        QQuickItem* backdrop = screen.find(QStringLiteral("errorBackdrop"));
        ASSERT_TRUE(backdrop);
        // Red at 0.15 over white leaves green and blue at 255 × 0.85, about 217. The point is
        // close to the corner, away from the icon and the text.
        expectColor(image, backdrop->mapToScene(QPointF(6, 6)).toPoint(), QColor(255, 217, 217), "backdrop at 0.15");
        // The reason and what to do wrap inside the square, beside the icon.
        QQuickItem* message = screen.find(QStringLiteral("errorMessage"));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->property("text").toString(), QString::fromLatin1(ResultPane::filterUnavailableMessage));
        // Both rectangles are mapped to the scene because the message and the backdrop need not
        // share a parent. An overflow on any side then fails the containment check.
        const QRectF text = message->mapRectToScene(QRectF(0, 0, message->width(), message->height()));
        const QRectF square = backdrop->mapRectToScene(QRectF(0, 0, backdrop->width(), backdrop->height()));
        EXPECT_TRUE(square.contains(text)) << "the message stays inside the notice";
        EXPECT_GT(message->height(), 3 * 11) << "it wraps to more than its two lines";
    });
}

// The button's title is shown as written: an "&" is no shortcut mark that hides itself and
// underlines the next character.
TEST(ResultPaneScreens, GuideImageFailureButtonShowsItsAmpersand)
{
    // Built by hand instead of through checkPane, whose probe has no access to the stores: the
    // expected width is measured from the view model's own title. No reference is compared here.
    PaneStores stores;
    // With a guide image in place, this encoder error leads to the longer title that offers to
    // remove it.
    stores.generation.setStartingImage(screenImage(4, 4, Qt::blue));
    using StableDiffusion::Encoder;
    stores.generation.setState(
        GS::Failed{std::make_exception_ptr(Encoder::Error(Encoder::Error::Code::sampleInputShapeNotCorrect))});
    // The rest of the test depends on the title holding an "&", so a different title stops it here
    // instead of letting the width check pass for the wrong reason.
    ASSERT_EQ(stores.pane.dismissTitle(), "Dismiss & Remove Guide Image");
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ResultPanePage.qml")), DeviceIdiom::phone,
            [&](QQmlEngine& engine, ScreenKit&) {
                engine.rootContext()->setContextProperty(QStringLiteral("testPane"), &stores.pane);
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QQuickItem* button = screen.find(QStringLiteral("dismissButton"));
        ASSERT_TRUE(button);
        // The control's label is read through its property, which gives a plain QQuickItem and
        // needs no header of the concrete label type.
        auto* label = button->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(label);
        const QFontMetricsF metrics(button->property("font").value<QFont>());
        // The metrics measure the raw string, with the "&" counted as a character. Were it taken
        // as a shortcut mark, the label would be narrower by the width of that character, well
        // over the one pixel allowed for rounding.
        EXPECT_GE(label->implicitWidth(), metrics.horizontalAdvance(stores.pane.dismissTitle()) - 1)
            << "the whole title, its \"&\" included, is drawn";
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ResultPaneScreens, MissingImageShowsTheSafetyIcon)
{
    checkPane("pane-missing-phone", [](PaneStores& s) {
        // The flag is shared by the whole process. It is raised just while the state changes,
        // because the pane settles on the reason for the absent image at that moment, and it is
        // lowered at once so that other tests do not see it.
        sensitiveContentDetected().store(true);
        // A completed run with a null image is what brings up the notice in place of a result.
        s.generation.setState(GS::Complete{QStringLiteral("a cat "), nullptr, 3, 1.0, true});
        sensitiveContentDetected().store(false);
    }, [](testsupport::ScreenUnderTest& screen, const QImage& image) {
        QQuickItem* icon = screen.find(QStringLiteral("errorIcon"));
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->property("name").toString(), "eye.trianglebadge.exclamationmark");
        // The icon's strokes are thin and their edges blend with the background, so no single
        // pixel is sure to have the full colour. Counting exact matches over the icon's whole box
        // avoids depending on its outline.
        int red = 0;
        const QRectF box = icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height()));
        for (int y = int(box.top()); y < int(box.bottom()); ++y)
            for (int x = int(box.left()); x < int(box.right()); ++x)
                red += image.pixelColor(x, y) == QColor(0xD9, 0x3A, 0x3A) ? 1 : 0;
        EXPECT_GT(red, 10) << "drawn in errorRed";
    });
}

TEST(ResultPaneScreens, CancelledFirstRunShowsThePlaceholderAlone)
{
    // No last image is set, so there is nothing to caption or act on after the cancel. The
    // surrounding controls must still be visible.
    checkPane("pane-cancelled-first-phone", [](PaneStores& s) { s.generation.setState(GS::UserCanceled{}); },
              [](testsupport::ScreenUnderTest& screen, const QImage&) {
                  EXPECT_FALSE(screen.find(QStringLiteral("cancelledCaption"))->isVisible());
                  EXPECT_FALSE(screen.find(QStringLiteral("cancelledActions"))->isVisible());
                  EXPECT_TRUE(screen.find(QStringLiteral("cancelledControls"))->isVisible());
              });
}

namespace {

// Red grows from left to right and blue from top to bottom over a constant green, so a flipped,
// cropped or turned picture differs from its reference. At x = 256 of 512, red is 255 × 256 / 512
// = 127 in integer division; the last column reaches 254.
ImageHandle gradientImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(255 * x / width, 120, 255 * y / height));
    return makeImageHandle(std::move(image));
}

// Puts a finished run into the stores. The caption takes steps and guidance from `last` and the
// duration from the state, so the two must be set together. The seed exceeds the signed 32-bit
// range, which checks that it is carried as unsigned, and the setting of -1 asks for a random
// seed, which is what makes the seed toggle appear.
void showResult(PaneStores& s, ImageHandle image)
{
    s.last.setLastGeneratedSeed(3141592653u);
    s.last.setLastStepCount(25);
    s.last.setLastGuidanceScale(7.5f);
    s.generation.setSeed(-1);
    s.generation.setState(GS::Complete{QStringLiteral("a cat oil painting"), image, 3141592653u, 12.34, true});
}

// Reads the symbol's colour property instead of its pixels, so the pulsing opacity does not change
// the answer.
QColor symbolColor(testsupport::ScreenUnderTest& screen)
{
    return screen.find(QStringLiteral("upscaleSymbol"))->property("color").value<QColor>();
}

}  // namespace

TEST(ResultPaneScreens, ResultWithItsActionRow)
{
    checkPane("pane-result-phone", [](PaneStores& s) { showResult(s, gradientImage(512, 512)); },
              [](testsupport::ScreenUnderTest& screen, const QImage&) {
                  // The duration of 12.34 seconds is shown to one decimal, as 12.3.
                  EXPECT_EQ(screen.find(QStringLiteral("resultCaption"))->property("text").toString(),
                            "Generated in 12.3s | Steps: 25 | Guidance: 7.5");
                  EXPECT_TRUE(screen.find(QStringLiteral("resultSeedToggle"))->isVisible()) << "random seed: tinted toggle";
                  EXPECT_FALSE(screen.find(QStringLiteral("guideImageButton"))->isEnabled())
                      << "the loaded model takes no starting image";
              });
}

// "Save Image…" opens where the last save went, in both desktop sizes, with the image's whole name
// to save under: Enter saves it there.
TEST(ResultPaneScreens, SaveImageOpensWhereTheLastSaveWentReadyToSave)
{
    for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
        // A fresh folder for each window size: a file saved in the first round can neither satisfy
        // the second round's existence check nor raise a question about overwriting.
        QTemporaryDir folder;
        // This object is not handed to the page. The page finds the folder because places are
        // remembered under a name, here "save", beyond the life of one object. The name must be
        // chosen before `remember`, and the file need not exist, since it serves just to point at
        // its folder.
        FileDialogPlaces saves;
        saves.setPlace(QStringLiteral("save"));
        saves.remember(QUrl::fromLocalFile(folder.filePath(QStringLiteral("earlier.png"))));
        PaneStores stores;
        showResult(stores, gradientImage(512, 512));
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ResultPanePage.qml")), DeviceIdiom::desktop,
                [&](QQmlEngine& engine, ScreenKit&) {
                    engine.rootContext()->setContextProperty(QStringLiteral("testPane"), &stores.pane);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            screen.window().resize(size);
            screen.root()->setSize(size);
            // Rendering once applies the new size, so the button's centre is its final position
            // when the click is sent.
            screen.grab();
            QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, centreOf(screen.find(QStringLiteral("shareButton"))));
            // The menu opened by the click needs a layout pass before its entry has a place to
            // click on.
            screen.grab();
            QQuickItem* save = screen.find(QStringLiteral("shareSave"));
            ASSERT_TRUE(save && save->isVisible());
            QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, centreOf(save));
            // The dialog is a widget window, not an item of the page, so it is looked for among
            // the application's top-level widgets. It may take several rounds of events to appear;
            // the limit of 200 ends the search with a failure instead of a hang.
            QFileDialog* dialog = nullptr;
            for (int turn = 0; turn < 200 && !dialog; ++turn) {
                QCoreApplication::processEvents();
                for (QWidget* window : QApplication::topLevelWidgets())
                    if (auto* shown = qobject_cast<QFileDialog*>(window); shown && shown->isVisible())
                        dialog = shown;
            }
            ASSERT_NE(dialog, nullptr) << size.width();
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
            // Canonical paths resolve symbolic links, so a temporary folder reached through a link
            // still compares equal.
            EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(folder.path()).canonicalPath()) << size.width();
            // This is the object name of the name field in Qt's own file dialog, so the test
            // relies on that dialog being shown and not the platform's native one.
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_TRUE(field);
            // The name is copied before Enter is pressed, because accepting closes the dialog and
            // the field may go with it.
            const QString name = field->text();
            EXPECT_EQ(name, QStringLiteral("3141592653_a cat oil painting.png")) << "the seed and the whole prompt";
            QTest::keyClick(dialog, Qt::Key_Return);
            QCoreApplication::processEvents();
            // Checks the disk as well as the notice: the notice alone would not prove that a file
            // was written under the suggested name.
            EXPECT_TRUE(QFileInfo::exists(QDir(folder.path()).filePath(name))) << name.toStdString();
            EXPECT_EQ(stores.pane.shareNotice(), QStringLiteral("Image saved as ") + name);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(ResultPaneScreens, UpscaleButtonLooks)
{
    checkPane("pane-enlarged-phone", [](PaneStores& s) {
        // An image kept from before the upscale is what turns the button into an undo. The shown
        // result is four times its side, 2048 against 512.
        s.imageSlots.setImageBeforeUpscale(gradientImage(512, 512));
        showResult(s, gradientImage(2048, 2048));
    }, [](testsupport::ScreenUnderTest& screen, const QImage&) {
        EXPECT_EQ(symbolColor(screen), QColor(0x2E, 0x9E, 0x5B)) << "green undo";
    });
    checkPane("pane-upscaling-phone", [](PaneStores& s) {
        showResult(s, gradientImage(512, 512));
        // Here no earlier image is kept, so the colour comes from the running upscale alone.
        s.generation.setIsUpscalingImage(true);
    }, [](testsupport::ScreenUnderTest& screen, const QImage&) {
        EXPECT_EQ(symbolColor(screen), QColor(0xE0, 0xA8, 0x00)) << "yellow";
        EXPECT_NEAR(screen.find(QStringLiteral("upscaleSymbol"))->opacity(), 0.6, 0.01) << "the pulse's first flip";
    });
}

// On the desktop an upscale dims the image and says so over it with a spinner, at both window sizes.
TEST(ResultPaneScreens, TheDesktopShowsAnUpscaleOnTheImage)
{
    const auto upscaling = [](PaneStores& s) {
        showResult(s, gradientImage(512, 512));
        s.generation.setIsUpscalingImage(true);
        s.generation.setImageUpscaleProgress(ImageUpscaleProgress{2, 4});
    };
    const auto busy = [](testsupport::ScreenUnderTest& screen, const QImage& grab) {
        QQuickItem* text = screen.find(QStringLiteral("upscaleBusyText"));
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->isVisible());
        EXPECT_EQ(text->property("text").toString(), "Upscaling… 2 / 4");
        QQuickItem* bar = screen.find(QStringLiteral("upscaleProgress"));
        ASSERT_NE(bar, nullptr);
        // Two windows of four fill the bar to the middle, so the probes at a quarter and three
        // quarters fall clearly on either side of the edge.
        expectColor(grab, bar->mapToScene(QPointF(bar->width() * 0.25, bar->height() / 2)).toPoint(),
                    QColor(0x2F, 0xA8, 0xE0), "the first half of the bar is filled");
        EXPECT_NE(grab.pixelColor(bar->mapToScene(QPointF(bar->width() * 0.75, bar->height() / 2)).toPoint()),
                  QColor(0x2F, 0xA8, 0xE0)) << "the second half is not";
        QQuickItem* image = screen.find(QStringLiteral("resultImage"));
        const QRectF imageRect = image->mapRectToScene(QRectF(0, 0, image->width(), image->height()));
        // The text's whole rectangle must lie within the image's, both in scene coordinates, so a
        // notice placed above or below the picture fails.
        EXPECT_TRUE(imageRect.contains(text->mapRectToScene(QRectF(0, 0, text->width(), text->height()))))
            << "the notice sits on the image";
        EXPECT_NEAR(screen.find(QStringLiteral("squareImage"))->opacity(), 0.35, 0.01) << "dimmed";
    };
    checkPane("pane-upscaling-desktop", upscaling, busy, {}, DeviceIdiom::desktop);
    checkPane("pane-upscaling-desktop-1366", upscaling, busy, {}, DeviceIdiom::desktop, QSize(1366, 768));
    // The same result without an upscale, to show that the notice depends on the upscaling flag
    // and is not a fixed part of the desktop layout.
    checkPane("pane-result-desktop", [](PaneStores& s) { showResult(s, gradientImage(512, 512)); },
              [](testsupport::ScreenUnderTest& screen, const QImage&) {
                  EXPECT_FALSE(screen.find(QStringLiteral("upscaleBusy"))->isVisible()) << "no upscale, no notice";
              }, {}, DeviceIdiom::desktop);
}

// A desktop window lower than the main screen's column: the picture shrinks so that everything
// under it, the controls button last, stays in the window without scrolling.
TEST(ResultPaneScreens, TheDesktopMainScreenKeepsThePaneInTheWindow)
{
    struct Case {
        const char* name;  // null: geometry only
        QSize window;
        bool result;
    };
    const Case cases[] = {
        {"main-pane-result-desktop", {1280, 800}, true},
        {"main-pane-result-desktop-1366", {1366, 768}, true},
        {"main-pane-placeholder-desktop-1366", {1366, 768}, false},
        {nullptr, {1280, 656}, true},  // a 1366×768 laptop's window under its panel and title bar
        {nullptr, {1280, 656}, false},
    };
    for (const Case& c : cases) {
        PaneStores stores;
        if (c.result)
            showResult(stores, gradientImage(512, 512));
        {
            // No controls panel is installed in this engine, unlike in the docking test, which
            // also uses a 1366 × 768 window. The controls button is therefore in use here and is
            // the lowest item to measure.
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/MainWithPanePage.qml")), DeviceIdiom::desktop,
                [&](QQmlEngine& engine, ScreenKit&) {
                    engine.rootContext()->setContextProperty(QStringLiteral("testPane"), &stores.pane);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            screen.window().resize(c.window);
            screen.root()->setSize(c.window);
            const std::string what = c.name ? c.name : "1280×656";
            if (c.name) {
                const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
                EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
            } else {
                // The picture is discarded; rendering brings the layout up to date with the new
                // size before positions are read.
                screen.grab();
            }
            QQuickItem* button = screen.find(QStringLiteral("controlsButton"));
            ASSERT_NE(button, nullptr) << what;
            // The scene's origin is the window's top left corner, so the rectangle's bottom can be
            // compared directly with the window's height.
            const QRectF rect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            EXPECT_LE(rect.bottom(), c.window.height()) << what << ": the controls button is cut by the window's edge";
            QQuickItem* scroll = screen.find(QStringLiteral("mainScroll"));
            // A flickable area that is not interactive cannot be dragged, so this catches a column
            // that is too tall even when the button happens to be in view.
            EXPECT_FALSE(scroll->property("interactive").toBool()) << what << ": nothing to scroll to";
            QQuickItem* picture = screen.find(QString::fromLatin1(c.result ? "resultImage" : "placeholderImage"));
            // The picture gives up height to keep the column in the window, but it must stay
            // usable: between 256 and 512 wide in each case, result or placeholder.
            EXPECT_GE(picture->width(), 256) << what;
            EXPECT_LE(picture->width(), 512) << what;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A wide desktop window: the controls stand in a column beside the picture, which keeps its own
// aspect (an extended 640×512 canvas is not squashed into a square); no Controls bar is needed.
TEST(ResultPaneScreens, TheControlsDockBesideThePictureInAWideWindow)
{
    struct Case {
        const char* name;
        QSize window;
    };
    for (const Case& c : {Case{"main-docked-desktop-1920", {1920, 1080}}, Case{"main-docked-desktop-1366", {1366, 768}}}) {
        // Declared before the screen, as the stores are, so the panel's parts outlive the engine
        // that uses them.
        testsupport::ControlsPanelFixture panels;
        PaneStores stores;
        // The picture is deliberately not square: with a square one, a squashed image and a
        // correct one would look alike.
        showResult(stores, gradientImage(640, 512));
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/MainWithPanePage.qml")), DeviceIdiom::desktop,
                [&](QQmlEngine& engine, ScreenKit&) {
                    // Installed while the engine is being prepared, so the page can create the
                    // docked panel when it loads.
                    ControlsPanelFactory::install(engine, panels.parts());
                    engine.rootContext()->setContextProperty(QStringLiteral("testPane"), &stores.pane);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            screen.window().resize(c.window);
            screen.root()->setSize(c.window);
            const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
            QQuickItem* dock = screen.find(QStringLiteral("controlsDock"));
            ASSERT_TRUE(dock && dock->isVisible()) << c.name;
            // The expected width comes from the same function that defines the dock's rule, so
            // changing the proportion there needs no change here, though the references would
            // still have to follow.
            EXPECT_DOUBLE_EQ(dock->width(), MainScreen::dockedControlsWidth(c.window.width())) << c.name;
            EXPECT_DOUBLE_EQ(dock->height(), c.window.height()) << c.name;
            QQuickItem* scroll = screen.find(QStringLiteral("mainScroll"));
            EXPECT_GE(scroll->x(), dock->width()) << c.name << ": the picture's column beside the panel";
            EXPECT_FALSE(screen.find(QStringLiteral("controlsButton"))->isVisible()) << c.name;
            QQuickItem* picture = screen.find(QStringLiteral("squareImage"));
            ASSERT_NE(picture, nullptr);
            // The painted size leaves out empty margins around an image fitted into its item, so
            // it gives the visible shape: 640 / 512 = 1.25.
            EXPECT_NEAR(picture->property("paintedWidth").toDouble() / picture->property("paintedHeight").toDouble(), 1.25,
                        0.01)
                << c.name;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(ResultPaneScreens, UpscaleOptionsPopover)
{
    checkPane("pane-upscale-options-phone", [](PaneStores& s) {
        showResult(s, gradientImage(512, 512));
        // The tap happens before the page exists, so the page must open the popover from the state
        // it finds and not just on a change.
        s.pane.upscaleTapped();
    }, [](testsupport::ScreenUnderTest& screen, const QImage&) {
        EXPECT_TRUE(screen.find(QStringLiteral("upscaleOptionsTitle"))->isVisible());
    });
}

TEST(ResultPaneScreens, GuideImageAlert)
{
    checkPane("pane-guide-alert-phone", [](PaneStores& s) {
        showResult(s, gradientImage(512, 512));
        // The guide image button is disabled for a model without an encoder, as the action row
        // test shows, so support is switched on before the tap.
        s.pane.setStartupModelSupportsEncoder(true);
        s.pane.guideImageButtonTapped();
    }, [](testsupport::ScreenUnderTest& screen, const QImage&) {
        EXPECT_TRUE(screen.find(QStringLiteral("guideImageGotIt"))->isVisible());
    });
}

TEST(ResultPaneApp, TheMainWindowShowsThePaneAndAFailedRun)
{
    // Declared outermost because the app is built from its parts. The engine sits in the inner
    // block so that the window closes before the app and these objects go.
    testsupport::AppObjects objects;
    KavroApp app(objects.appParts());
    {
        QQmlApplicationEngine engine;
        ASSERT_TRUE(loadMainWindow(engine, app));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        ASSERT_NE(window, nullptr);
        // An item that does not exist counts as not shown, so the helper can be polled while views
        // come and go.
        const auto shown = [window](const char* name) {
            auto* object = window->findChild<QObject*>(QLatin1String(name));
            return object && object->property("visible").toBool();
        };
        // The test's own clock is moved on 3 seconds, which carries the app past its start-up view
        // without a real wait.
        objects.clock.advance(3);
        ASSERT_TRUE(shown("textToImage"));
        EXPECT_TRUE(shown("placeholderView"));

        // No model is loaded: a run fails and the pane shows the failed panel.
        app.generateAction()->generateTapped();
        // The run fails asynchronously, so events are processed until the panel appears. The 30
        // second bound is a limit for slow machines, not a delay: the loop ends as soon as the
        // panel shows.
        QElapsedTimer bound;
        bound.start();
        while (!shown("failedPanel") && bound.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(shown("failedPanel"));
        // The view model's reason is checked too, since another kind of failure would bring up the
        // same panel.
        EXPECT_EQ(app.resultPane()->noticeMessage(), QString::fromLatin1(ResultPane::noModelLoadedMessage));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
