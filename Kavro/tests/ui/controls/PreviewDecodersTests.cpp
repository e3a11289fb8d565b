// The controls panel's preview decoders: the decoders added, each with the models it draws for and
// which one runs of the loaded model take; Remove; and the fast final decode switch, off by default,
// kept for the next start, taken by the run's request and saying what it does for the model loaded.
// Then the section on screen, its Remove asked first and its switch clicked.

#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "core/engine/PreviewDecoderLibrary.h"
#include "platform/UserDefaults.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "testsupport/TinyDecoders.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/controls/PreviewDecodersViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ScreenPaths.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

using namespace Kavro;
namespace fs = std::filesystem;
using StableDiffusion::TinyDecoderFamily;

namespace {

// TAESD, TAESDXL and TAESD3 added to `folder` under those names in lower case.
void addThreeDecoders(const fs::path& folder, const fs::path& scratch)
{
    // Works through a library object of its own on the same folder, so a view model that already
    // exists does not see the new decoders until its refresh().
    PreviewDecoderLibrary library(folder);
    testsupport::writeTinyDecoderFile(scratch / "taesd_decoder.safetensors", 4, 1);
    testsupport::writeTinyDecoderFile(scratch / "taesdxl_decoder.safetensors", 4, 2);
    testsupport::writeTinyDecoderFile(scratch / "taesd3_decoder.safetensors", 16, 3);
    // The first two are added with their family stated. The third is given none, and the list must
    // still show it as TAESD3 for Stable Diffusion 3.
    library.add(scratch / "taesd_decoder.safetensors", QStringLiteral("taesd"), TinyDecoderFamily::stableDiffusion);
    library.add(scratch / "taesdxl_decoder.safetensors", QStringLiteral("taesdxl"), TinyDecoderFamily::stableDiffusionXL);
    library.add(scratch / "taesd3_decoder.safetensors", QStringLiteral("taesd3"));
}

// One role over all rows, in list order, so a single comparison checks values, order and count.
// Flags come out as "true" or "false", which is how QVariant writes a bool.
QStringList column(const QAbstractItemModel& model, int role)
{
    QStringList values;
    for (int row = 0; row < model.rowCount(); ++row)
        values << model.data(model.index(row, 0), role).toString();
    return values;
}

}  // namespace

// Follows one view model from an empty folder through adding, switching on, loading a model and
// removing. The note depends on the switch, the loaded model and the decoders present, so each
// step changes one of these and reads the note again.
TEST(PreviewDecoders, TheListSaysWhatEachDrawsForAndTheSwitchWhatARunTakes)
{
    testsupport::ControlsPanelFixture fixture;
    GenerationContext& generation = fixture.generation();
    const fs::path folder = fixture.root().paths().previewDecoderFolder();
    const fs::path scratch = fixture.root().paths().applicationSupport() / "scratch";
    // Kept apart from the decoder folder, so the files being added are not themselves found as
    // decoders.
    fs::create_directories(scratch);

    PreviewDecodersViewModel decoders(PreviewDecoderLibrary(folder), &generation);
    EXPECT_EQ(decoders.count(), 0) << "no folder yet: none, and no error";
    EXPECT_FALSE(decoders.fastFinalDecode()) << "off on a fresh install";
    EXPECT_EQ(decoders.fastFinalDecodeNote(), QStringLiteral("Off: the model's own VAE decodes each picture."));

    addThreeDecoders(folder, scratch);
    decoders.refresh();
    // Sorted by name and not by the order they were added in, which was taesd, taesdxl, taesd3.
    // The columns below follow this same order.
    EXPECT_EQ(column(decoders, PreviewDecodersViewModel::NameRole), (QStringList{"taesd", "taesd3", "taesdxl"}));
    EXPECT_EQ(column(decoders, PreviewDecodersViewModel::DetailsRole),
              (QStringList{"TAESD · for Stable Diffusion 1.x and 2.x models", "TAESD3 · for Stable Diffusion 3 models",
                           "TAESDXL · for Stable Diffusion XL models"}));
    EXPECT_EQ(column(decoders, PreviewDecodersViewModel::UsedRole), (QStringList{"false", "false", "false"})) << "no model loaded";

    // One call has to reach three places: the hub, the stored settings and the request of the next
    // run.
    decoders.setFastFinalDecode(true);
    EXPECT_TRUE(generation.tinyFinalDecode());
    // A key that was never written reads as false here, so a setting that was not stored fails the
    // check.
    EXPECT_TRUE(fixture.defaults().boolForKey(QStringLiteral("tinyFinalDecode")).value_or(false)) << "kept for the next start";
    EXPECT_TRUE(generation.makeRequest().tinyFinalDecode);
    EXPECT_EQ(decoders.fastFinalDecodeNote(), QStringLiteral("On: runs end with the preview decoder of the model's family, where one was added."));

    // An SDXL model loaded: its family's decoder is the one in use, and the note names it.
    generation.setPipeline(std::make_shared<Pipeline>(nullptr, 0xFFFFFFFFu, PipelineModelKind::sdxl));
    // The third entry is taesdxl in the sorted order. No refresh() comes between, so the view
    // model has to follow the hub's pipeline by itself.
    EXPECT_EQ(column(decoders, PreviewDecodersViewModel::UsedRole), (QStringList{"false", "false", "true"}));
    EXPECT_EQ(decoders.fastFinalDecodeNote(), QStringLiteral("On: runs end with taesdxl, faster and a little softer; the recipe names it."));

    // Removed: gone from the folder and the list; the model's own VAE decodes, said.
    decoders.remove(QStringLiteral("taesdxl"));
    // Names a decoder by way of a path. It must remove nothing, which is why taesd is still in the
    // list below.
    decoders.remove(QStringLiteral("../preview-decoders/taesd"));
    EXPECT_EQ(column(decoders, PreviewDecodersViewModel::NameRole), (QStringList{"taesd", "taesd3"})) << "a path is never a name";
    EXPECT_FALSE(fs::exists(folder / "taesdxl.mlmodelc"));
    // Removing the decoder leaves the switch on. The note then explains why the choice has no
    // effect for this model.
    EXPECT_EQ(decoders.fastFinalDecodeNote(),
              QStringLiteral("On, but no preview decoder for Stable Diffusion XL models was added: the model's own VAE decodes."));

    decoders.setFastFinalDecode(false);
    EXPECT_FALSE(generation.makeRequest().tinyFinalDecode);
    // A second context on the same stored settings stands for the next start of the application.
    GenerationContext relaunched(fixture.defaults(), fixture.services().profile(), &fixture.services().settings());
    EXPECT_FALSE(relaunched.tinyFinalDecode()) << "off is kept too";
}

// The section in the desktop panel with two decoders and the switch on; Remove asks first (Cancel
// keeps the decoder), the switch's click turns it off.
TEST(PreviewDecoderScreens, TheSectionListsTheDecodersAndRemovesOneOnceAsked)
{
    testsupport::ControlsPanelFixture fixture;
    const fs::path folder = fixture.root().paths().previewDecoderFolder();
    const fs::path scratch = fixture.root().paths().applicationSupport() / "scratch";
    fs::create_directories(scratch);
    addThreeDecoders(folder, scratch);
    // Leaves two decoders, one for the loaded model's family and one for another, so the section
    // shows a used row and an unused one.
    PreviewDecoderLibrary(folder).remove(QStringLiteral("taesd3"));
    // The switch and the pipeline are set before the page is built, so the note must be right from
    // the start and not just after a change.
    fixture.generation().setTinyFinalDecode(true);
    fixture.generation().setPipeline(std::make_shared<Pipeline>(nullptr, 0xFFFFFFFFu, PipelineModelKind::sd));
    MainScreenViewModel presenter;
    ControlsPanelParts parts = fixture.parts();
    parts.idiom = DeviceIdiom::desktop;
    // Fixed by hand along with the CPU flag below, so the panel does not depend on the processor
    // the tests run on.
    parts.bfloat16Products = true;
    parts.cpuRunsEightBitProducts = false;
    parts.previewDecoderFolder = folder;
    {
        testsupport::ScreenUnderTest screen(QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")),
                                            DeviceIdiom::desktop, [&](QQmlEngine& engine, ScreenKit&) {
                                                ControlsPanelFactory::install(engine, parts);
                                                engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                                            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QQuickItem* section = screen.find(QStringLiteral("previewDecodersSection"));
        ASSERT_NE(section, nullptr);
        // The section has to be scrolled into view, since the clicks below go to positions in the
        // window.
        ASSERT_TRUE(screen.scrollTo(section, 300));
        QQuickItem* note = screen.find(QStringLiteral("fastFinalDecodeNote"));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->property("text").toString(), QStringLiteral("On: runs end with taesd, faster and a little softer; the recipe names it."));
        EXPECT_FALSE(screen.find(QStringLiteral("previewDecodersEmpty"))->isVisible());
        // Compared before the first click, while both rows and the "On" note are still there.
        const std::string differences = testsupport::checkScreen(screen, "controls-preview-decoders-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;

        // Clicks the middle of a named item. A missing or hidden item gives false, so the ASSERT
        // around the call stops the test at the step that failed.
        const auto click = [&](const char* name) {
            QQuickItem* item = screen.find(QString::fromLatin1(name));
            if (!item || !item->isVisible())
                return false;
            // The mouse event needs window coordinates, so the item's centre is mapped out of its
            // own.
            QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
            // Draws the window after the click, before the next step looks for an item in it.
            screen.grab();
            return true;
        };
        // Cancel comes first, while the decoder still exists, so one row serves for both answers
        // to the question.
        ASSERT_TRUE(click("previewDecoderRow.taesdxl.remove"));
        ASSERT_TRUE(click("previewDecoderRemoveCancel"));
        EXPECT_TRUE(fs::exists(folder / "taesdxl.mlmodelc")) << "dismissed: kept";
        ASSERT_TRUE(click("previewDecoderRow.taesdxl.remove"));
        ASSERT_TRUE(click("previewDecoderRemoveConfirm"));
        EXPECT_FALSE(fs::exists(folder / "taesdxl.mlmodelc"));
        // The row must be gone from the item tree, not merely hidden, while the other decoder's
        // row stays.
        EXPECT_EQ(screen.find(QStringLiteral("previewDecoderRow.taesdxl")), nullptr);
        ASSERT_NE(screen.find(QStringLiteral("previewDecoderRow.taesd")), nullptr);

        ASSERT_TRUE(click("fastFinalDecodeSwitch"));
        EXPECT_FALSE(fixture.generation().tinyFinalDecode());
        // The note is the item found before the clicks: its text has to follow the switch without
        // the section being built again.
        EXPECT_EQ(note->property("text").toString(), QStringLiteral("Off: the model's own VAE decodes each picture."));
    }
    // Carries out the page's pending deletions before the presenter and the fixture go out of
    // scope.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
