// Repainting part of the guide image: the mask editor's strokes, eraser, undo, clear and invert;
// the mask kept with the guide image in the hub; "Extend"; and both screens at both sizes.

#include "core/engine/GenerationContext.h"
#include "core/engine/InpaintSettings.h"
#include "core/engine/ResultStores.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/InpaintViewModel.h"
#include "ui/controls/PhotoLibraryModel.h"
#include "ui/controls/StartingImageViewModel.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <gtest/gtest.h>

using namespace Kavro;

namespace {

// The part of the application the mask lives in, with settings of its own for each test. Members
// are built in the order they are declared and destroyed in reverse, so the generation context,
// which is given the defaults and the tools, is made last and goes first. Keep that order when
// adding a member.
struct Hub {
    Hub()
        : defaults(testsupport::inMemoryDefaults()), tools(std::make_unique<ToolState>(*defaults)),
          generation(std::make_unique<GenerationContext>(*defaults, testsupport::fixedProfile(), nullptr, tools.get()))
    {
    }
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<ToolState> tools;
    std::unique_ptr<GenerationContext> generation;
};

// A gradient and not a flat colour: up to 64 × 64 no two pixels are alike, so a pixel that moved
// or changed can be told from its neighbours. Larger pictures repeat it every 64 pixels.
ImageHandle picture(int width = 64, int height = 64)
{
    // QImage leaves its pixels uninitialised, so the loops below must write each one.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 4 % 256, y * 4 % 256, 120));
    return makeImageHandle(std::move(image));
}

// How strongly a pixel is masked, from 0 for untouched to 255 for fully painted. For a grey pixel
// qGray gives back the grey value itself.
int level(const QImage& mask, int x, int y) { return qGray(mask.pixel(x, y)); }

// Counts the faint pixels of a soft edge too, since anything above 0 is painted.
int paintedCount(const QImage& mask)
{
    int count = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            count += level(mask, x, y) > 0;
    return count;
}

}  // namespace

// Positions are fractions of the picture and brush sizes are diameters in its pixels. On 64 × 64
// the first stroke therefore runs along row 32 from column 16 to 48 with a radius of 4.
TEST(MaskEditor, AStrokePaintsALineOfTheBrushsSizeAndTheEraserTakesItAway)
{
    Hub hub;
    // The guide image has to be set before open(), which sizes the blank mask after it.
    hub.generation->setStartingImage(picture());
    MaskEditorViewModel editor(*hub.generation);
    editor.open();
    ASSERT_EQ(editor.mask().size(), QSize(64, 64));
    // An open editor has a mask image of full size, yet hasMask() stays false until something is
    // painted on it.
    EXPECT_FALSE(editor.hasMask());

    editor.setBrushSize(8);
    // Full hardness leaves no fade across the line, which is why each pixel on it can be expected
    // at exactly 255.
    editor.setHardness(1.0);
    editor.beginStroke(0.25, 0.5);
    editor.strokeTo(0.75, 0.5);
    editor.endStroke();
    const QImage& mask = editor.mask();
    for (int x = 16; x < 48; ++x)
        EXPECT_EQ(level(mask, x, 32), 255) << "on the line at " << x;
    // Row 26 is 6 pixels from the line, beyond the radius of 4. Columns 4 and 60 are each 12
    // pixels outside the stroke's ends, so its round caps do not reach them either.
    EXPECT_EQ(level(mask, 32, 26), 0) << "beyond the brush's radius";
    EXPECT_EQ(level(mask, 4, 32), 0) << "before the stroke began";
    EXPECT_EQ(level(mask, 60, 32), 0) << "after it ended";
    EXPECT_TRUE(editor.hasMask());
    // A stroke that is not begun paints nothing.
    editor.strokeTo(0.5, 0.1);
    // 0.1 of 64 is 6.4, so the stroke would have passed through row 6.
    EXPECT_EQ(level(mask, 32, 6), 0);

    // A soft brush fades towards its edge.
    editor.setHardness(0.0);
    // A dab of radius 10 around (32, 8). Row 16 is 8 pixels from the centre, still inside the
    // brush but near its edge, so it must be faint without being empty.
    editor.setBrushSize(20);
    editor.beginStroke(0.5, 0.125);
    editor.endStroke();
    EXPECT_GT(level(editor.mask(), 32, 8), 200) << "near the centre";
    const int edge = level(editor.mask(), 32, 16);
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 128);

    // The eraser uses the same size and hardness as the brush, and the label changes with the
    // mode. At 64 pixels its radius is 32, so one dab in the centre clears column 20, 12 pixels
    // away, as well.
    editor.setErasing(true);
    editor.setBrushSize(64);
    editor.setHardness(1.0);
    EXPECT_EQ(editor.brushLabel(), QStringLiteral("Eraser 64 px"));
    // Begin and end without strokeTo still leave one dab, so a plain click works.
    editor.beginStroke(0.5, 0.5);
    editor.endStroke();
    EXPECT_EQ(level(editor.mask(), 32, 32), 0);
    EXPECT_EQ(level(editor.mask(), 20, 32), 0);

    // Sizes outside the brush's range are brought into it.
    editor.setBrushSize(0);
    EXPECT_EQ(editor.brushSize(), MaskEditorViewModel::minimumBrushSize);
    editor.setBrushSize(10000);
    EXPECT_EQ(editor.brushSize(), MaskEditorViewModel::maximumBrushSize);
}

// A stroke, an invert and a clear are one undo step each, however many points the stroke had. The
// picture is 32 × 16, so width and height mixed up would show.
TEST(MaskEditor, UndoStepsBackThroughStrokesClearAndInvert)
{
    Hub hub;
    hub.generation->setStartingImage(picture(32, 16));
    MaskEditorViewModel editor(*hub.generation);
    editor.open();
    EXPECT_FALSE(editor.canUndo());

    editor.setBrushSize(4);
    editor.beginStroke(0.5, 0.5);
    editor.strokeTo(0.9, 0.5);
    editor.endStroke();
    // A QImage shares its pixels until one side writes to them, so this value keeps the stroke
    // while the editor goes on changing its own mask.
    const QImage stroke = editor.mask();
    const int painted = paintedCount(stroke);
    ASSERT_GT(painted, 0);

    // Each level becomes 255 minus itself, so half-painted edge pixels stay half-painted and a
    // second invert would restore them.
    editor.invert();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(level(editor.mask(), x, y), 255 - level(stroke, x, y)) << "inverted at " << x << "," << y;
    editor.clear();
    EXPECT_FALSE(editor.hasMask());

    editor.undo();
    // The corner lies outside the stroke: it was 0, and the invert made it 255. Finding 255 again
    // shows that undo returned to the inverted mask and not further.
    EXPECT_EQ(level(editor.mask(), 0, 0), 255) << "back to the inverted mask";
    editor.undo();
    // Compares whole images, so undo has to restore the faint pixels exactly too.
    EXPECT_EQ(editor.mask(), stroke) << "back to the stroke";
    editor.undo();
    EXPECT_FALSE(editor.hasMask()) << "back to the blank mask";
    EXPECT_FALSE(editor.canUndo());
    editor.undo();  // nothing left: no change
    EXPECT_FALSE(editor.hasMask());

    // Only so many steps are kept.
    for (int i = 0; i < MaskEditorViewModel::undoDepth + 5; ++i)
        editor.invert();
    // Five more inverts were made than are kept. The oldest are dropped, so stepping back ends
    // after exactly undoDepth undos.
    int steps = 0;
    while (editor.canUndo()) {
        editor.undo();
        ++steps;
    }
    EXPECT_EQ(steps, MaskEditorViewModel::undoDepth);
}

// The mask lives in the hub with the guide image: kept by "Done", never before, and gone with
// the image it was painted on.
TEST(MaskEditor, TheMaskIsKeptWithItsGuideImageAndGoesWithIt)
{
    Hub hub;
    const ImageHandle guide = picture();
    hub.generation->setStartingImage(guide);
    InpaintViewModel inpaint(*hub.generation);
    // Opens the editor on the mask the hub holds, or on a blank one. closeEditor(false) is Cancel
    // and closeEditor(true) is Done.
    inpaint.paintMask();
    ASSERT_TRUE(inpaint.editorShown());
    // The same editor object serves each opening, so this reference stays good through the whole
    // test.
    MaskEditorViewModel& editor = *inpaint.maskEditor();
    editor.beginStroke(0.5, 0.5);
    editor.endStroke();
    EXPECT_FALSE(hub.generation->maskImage()) << "nothing reaches the hub before Done";
    inpaint.closeEditor(false);
    EXPECT_FALSE(hub.generation->maskImage()) << "Cancel keeps nothing";

    inpaint.paintMask();
    // The stroke dropped by Cancel must not come back: opening reads the hub again and does not go
    // on from the editor's last state.
    EXPECT_FALSE(editor.hasMask()) << "the editor opens on the hub's mask, none yet";
    editor.beginStroke(0.5, 0.5);
    editor.endStroke();
    inpaint.closeEditor(true);
    ASSERT_TRUE(hub.generation->maskImage());
    EXPECT_EQ(hub.generation->maskImage()->size(), QSize(64, 64));
    // The dab at (0.5, 0.5) of a 64 × 64 picture is centred on pixel 32, 32.
    EXPECT_EQ(qGray(hub.generation->maskImage()->pixel(32, 32)), 255);
    EXPECT_EQ(inpaint.maskState(), QStringLiteral("Mask: painted"));

    inpaint.paintMask();
    EXPECT_TRUE(editor.hasMask()) << "reopened on the kept mask";
    editor.clear();
    // Done with nothing painted stores no mask at all, rather than a black one, so callers can
    // test the handle alone.
    inpaint.closeEditor(true);
    EXPECT_FALSE(hub.generation->maskImage()) << "a blank mask is no mask";

    inpaint.paintMask();
    editor.invert();
    // The guide image is exchanged while the editor is still open with a 64 × 64 mask. Done then
    // has to drop that mask, as it belongs to a picture that is gone.
    hub.generation->setStartingImage(picture(32, 32));
    inpaint.closeEditor(true);
    EXPECT_FALSE(hub.generation->maskImage()) << "a mask never lands on another image";

    // Opened again, the editor works on the new picture and its mask is accepted.
    inpaint.paintMask();
    editor.invert();
    inpaint.closeEditor(true);
    ASSERT_TRUE(hub.generation->maskImage());
    hub.generation->setStartingImage(nullptr);
    EXPECT_FALSE(hub.generation->maskImage()) << "removing the guide image removes its mask";

    hub.generation->setStartingImage(nullptr);
    inpaint.paintMask();
    EXPECT_FALSE(inpaint.editorShown()) << "no editor without a guide image";

    inpaint.setMaskBlur(100);
    // The blur is limited to 64 rather than refused, and the label shows the limited value.
    EXPECT_EQ(inpaint.maskBlur(), 64);
    EXPECT_EQ(inpaint.maskBlurLabel(), QStringLiteral("Mask blur: 64 px"));
}

TEST(ExtendCanvas, SidesAndStepEnlargeTheCanvasAndApplyingMasksTheNewArea)
{
    Hub hub;
    // Has to be set before the extension is applied, because the seam masked along the old picture
    // is as wide as this blur.
    hub.generation->setMaskBlur(4);
    InpaintViewModel inpaint(*hub.generation);
    ExtendCanvasViewModel& extend = *inpaint.extender();
    EXPECT_FALSE(extend.canExtend()) << "nothing to extend";
    hub.generation->setStartingImage(picture(64, 64));

    // Each side that is on adds one step: left and right at 64 give 64 + 2 × 64 = 192, top and
    // bottom at 256 give 64 + 2 × 256 = 576. With no side on there is nothing to extend, and the
    // text is empty.
    const struct {
        bool left, top, right, bottom;
        int step;
        const char* size;
    } rows[] = {
        {false, false, true, false, 128, "192 × 64"},
        {true, false, true, false, 64, "192 × 64"},
        {false, true, false, true, 256, "64 × 576"},
        {true, true, true, true, 64, "192 × 192"},
        {false, false, false, false, 64, ""},
    };
    for (const auto& row : rows) {
        // All five settings are written for each row, since the extender keeps them from one row
        // to the next.
        extend.setLeft(row.left);
        extend.setTop(row.top);
        extend.setRight(row.right);
        extend.setBottom(row.bottom);
        extend.setStep(row.step);
        EXPECT_EQ(extend.canvasSizeText(), QString::fromUtf8(row.size));
        EXPECT_EQ(extend.canExtend(), *row.size != '\0');
    }
    extend.setStep(100);
    EXPECT_EQ(extend.step(), 64) << "only 64, 128 and 256";

    // The last row left all sides off and the step at 64, so this alone makes the canvas 128 × 64.
    extend.setLeft(true);
    inpaint.showExtend();
    ASSERT_TRUE(inpaint.extendShown());
    // Applying replaces the guide image and its mask together, so the two have the same size.
    inpaint.closeExtend(true);
    EXPECT_FALSE(inpaint.extendShown());
    ASSERT_TRUE(hub.generation->startingImage());
    EXPECT_EQ(hub.generation->startingImage()->size(), QSize(128, 64));
    ASSERT_TRUE(hub.generation->maskImage());
    const QImage& mask = *hub.generation->maskImage();
    // Columns 0 to 63 are new and fully masked. The mask then runs 4 pixels into the old picture,
    // columns 64 to 67, and column 68 is the first one kept.
    EXPECT_EQ(qGray(mask.pixel(10, 10)), 255) << "the new area";
    EXPECT_EQ(qGray(mask.pixel(64 + 3, 10)), 255) << "the seam, as wide as the blur";
    EXPECT_EQ(qGray(mask.pixel(64 + 4, 10)), 0) << "the old picture";
    // The old picture begins at column 64 now, so its pixel at 10, 10 is found at 74, 10.
    EXPECT_EQ(hub.generation->startingImage()->pixel(64 + 10, 10), picture()->pixel(10, 10)) << "moved, not changed";
    EXPECT_TRUE(hub.generation->onlyMasked()) << "painted at the model's size";
}

TEST(InpaintSettings, ParametersTextNamesEverySetting)
{
    // The padding is left out for the whole picture, where nothing is cropped.
    EXPECT_EQ(inpaintParameters({4, false, 32, false}),
              QStringLiteral("Mask blur: 4, Inpaint area: Whole picture, Inpaint kind: Masked image-to-image"));
    // The padding written is the sum of padding and blur, 32 + 8 = 40.
    EXPECT_EQ(inpaintParameters({8, true, 32, true}),
              QStringLiteral("Mask blur: 8, Inpaint area: Only masked, Masked area padding: 40, Inpaint kind: Inpainting model"))
        << "the margin the crop took: padding and blur";
}

TEST(MaskEditorScreens, EditorAndExtensionAtBothSizes)
{
    // extend picks which of the page's two views is shown; the rest of the setup is the same in
    // each case.
    struct Case {
        const char* name;
        DeviceIdiom idiom;
        bool extend;
    };
    for (const Case& c : {Case{"mask-editor-desktop", DeviceIdiom::desktop, false}, Case{"mask-editor-phone", DeviceIdiom::phone, false},
                          Case{"extend-canvas-desktop", DeviceIdiom::desktop, true}, Case{"extend-canvas-phone", DeviceIdiom::phone, true}}) {
        Hub hub;
        hub.generation->setStartingImage(picture(256, 256));
        // Made in the setup function, because it needs the kit's images, but declared out here so
        // that it outlives the page bound to it.
        std::unique_ptr<InpaintViewModel> inpaint;
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/MaskEditorPage.qml")), c.idiom,
                [&](QQmlEngine& engine, ScreenKit& kit) {
                    inpaint = std::make_unique<InpaintViewModel>(*hub.generation, &kit.images());
                    MaskEditorViewModel& editor = *inpaint->maskEditor();
                    // The editor is opened directly, without paintMask(), since the page chooses
                    // its view by the showExtend property.
                    editor.open();
                    editor.setBrushSize(40);
                    // On 256 × 256 this slants from about 51, 77 to 205, 154, so the picture shows
                    // a line that follows neither axis.
                    editor.beginStroke(0.2, 0.3);
                    editor.strokeTo(0.8, 0.6);
                    editor.endStroke();
                    inpaint->extender()->setBottom(true);
                    engine.rootContext()->setContextProperty(QStringLiteral("inpaintViewModel"), inpaint.get());
                },
                {{QStringLiteral("showExtend"), c.extend}});
            ASSERT_TRUE(screen.problems().isEmpty()) << c.name << ": " << screen.problems().toStdString();
            const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The guide image's section with a mask painted: the buttons, the blur and "Only masked" below the
// strength.
TEST(MaskEditorScreens, TheGuideSectionShowsTheRepaintingControls)
{
    for (const auto& [name, idiom] : {std::pair{"guide-inpaint-desktop", DeviceIdiom::desktop},
                                      std::pair{"guide-inpaint-phone", DeviceIdiom::phone}}) {
        Hub hub;
        hub.generation->setStartingImage(picture(256, 256));
        hub.generation->setOnlyMasked(true);
        hub.generation->setMaskBlur(8);
        PhotoLibraryModel photos(PhotoLibraryModel::Parts{nullptr, {}, [] { return QSize(64, 64); }});
        // Both view models are declared before the screen's block, so the QML that holds bare
        // pointers to them is destroyed first.
        std::unique_ptr<StartingImageViewModel> section;
        std::unique_ptr<InpaintViewModel> inpaint;
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/GuideInpaintPage.qml")), idiom,
                [&](QQmlEngine& engine, ScreenKit& kit) {
                    section = std::make_unique<StartingImageViewModel>(StartingImageViewModel::Parts{
                        hub.generation.get(), hub.defaults.get(), &photos, nullptr, nullptr, &kit.images(), true,
                        QStringLiteral("Tiny SD"), [] { return QSize(64, 64); }});
                    inpaint = std::make_unique<InpaintViewModel>(*hub.generation, &kit.images());
                    // The mask takes the way a user's would: open, change, Done. Inverting a blank
                    // mask paints all of it, so no strokes are needed, and the hub holds a mask
                    // before the page is shown.
                    inpaint->paintMask();
                    inpaint->maskEditor()->invert();
                    inpaint->closeEditor(true);
                    engine.rootContext()->setContextProperty(QStringLiteral("startingViewModel"), section.get());
                    engine.rootContext()->setContextProperty(QStringLiteral("inpaintViewModel"), inpaint.get());
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << name << ": " << screen.problems().toStdString();
            const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
