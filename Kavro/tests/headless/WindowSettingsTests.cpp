// The window's door: the settings its controls fill make, through kavro-generate's door, the
// request the window runs for the same values, whatever the controls hold (values brought into
// their ranges, a starting image with its mask, a hires pass, the LoRA, VAE and ControlNet chosen
// in the libraries).

#include "HeadlessFixture.h"

#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/VAELibrary.h"
#include "core/engine/WindowSettings.h"
#include "headless/HeadlessJob.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <functional>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

// Field by field: what the pipeline runs and what the recipe records.
void expectSameRequest(const GenerationRequest& window, const GenerationRequest& door, const std::string& why)
{
    // These checks go on after a mismatch, so a row that fails lists each differing field, and
    // `why` names the row.
    EXPECT_EQ(window.prompt, door.prompt) << why;
    EXPECT_EQ(window.stylePrompt, door.stylePrompt) << why;
    EXPECT_EQ(window.negativePrompt, door.negativePrompt) << why;
    EXPECT_EQ(window.promptWeighting, door.promptWeighting) << why;
    EXPECT_EQ(window.scheduler, door.scheduler) << why;
    EXPECT_EQ(window.timeStepSpacing, door.timeStepSpacing) << why;
    EXPECT_EQ(window.stepCount, door.stepCount) << why;
    EXPECT_EQ(window.guidanceScale, door.guidanceScale) << why;
    EXPECT_EQ(window.seed, door.seed) << why;
    EXPECT_EQ(window.clipSkip, door.clipSkip) << why;
    EXPECT_EQ(window.vae, door.vae) << why;
    // Only presence is compared: equal pointers would ask for one shared object, not for the same
    // choice. The name compared just above tells which VAE it is.
    EXPECT_EQ(window.autoencoder != nullptr, door.autoencoder != nullptr) << why;
    EXPECT_EQ(window.width, door.width) << why;
    EXPECT_EQ(window.height, door.height) << why;
    EXPECT_EQ(window.strength, door.strength) << why;
    // Presence first, then the pixels: an image on one side only fails here, and the guard below
    // keeps a null handle from being dereferenced.
    EXPECT_EQ(window.startingImage != nullptr, door.startingImage != nullptr) << why;
    if (window.startingImage && door.startingImage)
        EXPECT_EQ(*window.startingImage, *door.startingImage) << why;
    EXPECT_EQ(window.maskImage != nullptr, door.maskImage != nullptr) << why;
    if (window.maskImage && door.maskImage)
        EXPECT_EQ(*window.maskImage, *door.maskImage) << why;
    EXPECT_EQ(window.maskBlur, door.maskBlur) << why;
    EXPECT_EQ(window.onlyMasked, door.onlyMasked) << why;
    EXPECT_EQ(window.hires, door.hires) << why;
    EXPECT_EQ(window.imageCount, door.imageCount) << why;
    EXPECT_EQ(window.previews, door.previews) << why;
    EXPECT_EQ(window.previewDrawing, door.previewDrawing) << why;
    EXPECT_EQ(window.tinyFinalDecode, door.tinyFinalDecode) << why;
    EXPECT_EQ(window.disableSafety, door.disableSafety) << why;
    // This has to be an ASSERT: the loop counts by the window's list and indexes the door's, so a
    // shorter list there would be read past its end. It leaves this function only; the caller
    // carries on with its next row.
    ASSERT_EQ(window.loras.size(), door.loras.size()) << why;
    for (std::size_t i = 0; i < window.loras.size(); ++i) {
        EXPECT_EQ(window.loras[i].file, door.loras[i].file) << why;
        EXPECT_EQ(window.loras[i].weight, door.loras[i].weight) << why;
    }
    EXPECT_EQ(window.loraHashes, door.loraHashes) << why;
    EXPECT_EQ(window.controlNetNames, door.controlNetNames) << why;
    EXPECT_EQ(window.controlNetRecipe, door.controlNetRecipe) << why;
    ASSERT_EQ(window.controlNetGuidance.size(), door.controlNetGuidance.size()) << why;
    for (std::size_t i = 0; i < window.controlNetGuidance.size(); ++i) {
        EXPECT_EQ(window.controlNetGuidance[i].conditioningScale, door.controlNetGuidance[i].conditioningScale) << why;
        EXPECT_EQ(window.controlNetGuidance[i].guidanceStart, door.controlNetGuidance[i].guidanceStart) << why;
        EXPECT_EQ(window.controlNetGuidance[i].guidanceEnd, door.controlNetGuidance[i].guidanceEnd) << why;
        EXPECT_EQ(window.controlNetGuidance[i].controlImage, door.controlNetGuidance[i].controlImage) << why;
    }
    // The sizes must agree before the loop indexes both lists. The handles are dereferenced
    // without a check, so each entry has to be set.
    ASSERT_EQ(window.controlNetImages.size(), door.controlNetImages.size()) << why;
    for (std::size_t i = 0; i < window.controlNetImages.size(); ++i)
        EXPECT_EQ(*window.controlNetImages[i], *door.controlNetImages[i]) << why;
}

QImage windowDoorPicture(QColor colour)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The rows run in order on one hub, and each adds to what the earlier ones left: no later row
// resets the third row's batch of 3 images, for example. Moving or removing a row therefore
// changes what the rows after it test. For each row the same hub state is turned into a request
// twice, directly and through the settings.
TEST(WindowDoor, TheWindowsSettingsMakeTheRequestTheCommandLineMakes)
{
    // A folder of this test's own: the rows switch library choices on.
    const headlesstest::SupportFolder& shared = headlesstest::supportFolder();
    const fs::path root = shared.scratch / "window-door";
    // The copy below has no overwrite option and throws on a file that already exists, as when the
    // test is repeated within one process.
    fs::remove_all(root);
    fs::copy(shared.root, root, fs::copy_options::recursive);
    const HeadlessCatalogue catalogue(AppPaths(root, shared.bundled), DeviceProfile(DeviceIdiom::desktop, 16'000'000'000ULL));
    const InstalledModel model = catalogue.requireModel(QStringLiteral("Tiny"));

    headlesstest::AppWindow window(catalogue, model);
    GenerationContext& hub = *window.hub;
    LoRALibrary loras(catalogue.paths().loraFolder());
    VAELibrary vaes(catalogue.paths().vaeFolder());
    ControlNetLibrary controlNets(root / "controlnet");
    // AppWindow leaves the hub without libraries, and the last row makes its choices in these. The
    // hub is given their addresses, so they must outlive its last makeRequest.
    hub.setLoRALibrary(&loras);
    hub.setVAELibrary(&vaes);
    hub.setControlNetLibrary(&controlNets);
    // The window's settings live in memory, apart from those in the copied folder, which have the
    // filter off. disableSafety is among the fields compared, so it is set here by hand.
    hub.setDisableSafety(true);

    struct Row {
        const char* why;
        std::function<void()> set;
        // A notice the window keeps to itself and kavro-generate says under the same policy.
        const char* notice = nullptr;
    };
    const Row rows[] = {
        {"the values as they are, a LoRA named in the prompt",
         [&] {
             // Here the LoRA comes from the prompt's text, at 0.8. The last row drops the tag and
             // turns the same LoRA on in the library, at 0.6.
             hub.setPositivePrompt(QStringLiteral("a cat <lora:style:0.8>"));
             hub.setSteps(3);
             hub.setSeed(77);
             hub.setGuidanceScale(6);
             hub.setScheduler(StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
             hub.setTimeStepSpacing(TimeStepSpacing::karras);
             hub.setImageWidth(320);
         }},
        {"steps and guidance beyond their ranges", [&] {
             // The notice quotes 30, so the settings must carry the value as it was set and leave
             // the door to bring it down to 20. The window's request must arrive at the same
             // figure by itself. For the steps no notice is checked, only that both counts agree.
             hub.setSteps(500);
             hub.setGuidanceScale(30);
         }, "CFG scale 30 is beyond what the control allows: set to 20"},
        {"a random seed, a style, no negative prompt, clip skip, a batch with previews",
         [&] {
             // Steps and guidance return to values within their ranges, so that the clamping of
             // the row before plays no part from here on.
             hub.setSteps(4);
             hub.setGuidanceScale(7);
             // Both requests must still agree on the seed: if each side drew a random one while
             // the request was made, the two would hardly ever match.
             hub.setSeed(-1);
             hub.setStylePrompt(QStringLiteral("watercolour"));
             hub.setNegativePrompt(QString());
             hub.setClipSkip(2);
             hub.setNumberOfImages(3);
             hub.setPreviews(2);
             hub.setTinyFinalDecode(true);
         }},
        {"a starting image with its mask, repainted where masked",
         [&] {
             // The picture is 256 pixels wide, while the first row asked for a width of 320. Any
             // fitting has to come out the same on both sides, as the images are compared pixel by
             // pixel.
             hub.setStartingImage(makeImageHandle(windowDoorPicture(Qt::darkCyan)));
             QImage mask(256, 256, QImage::Format_RGB32);
             mask.fill(Qt::black);
             // White covers the top 64 of 256 rows, so a mask turned upside down or inverted would
             // not compare equal. The temporary painter ends with this statement, and the painting
             // is finished before the mask goes into its handle.
             QPainter(&mask).fillRect(0, 0, 256, 64, Qt::white);
             hub.setMaskImage(makeImageHandle(mask));
             hub.setStrength(0.3);
             hub.setMaskBlur(8);
             hub.setOnlyMasked(true);
         }},
        {"a hires pass",
         [&] {
             // Only the starting image is cleared by name. Strength, mask blur and the only-masked
             // choice are not set back, so both ways must also treat these leftovers alike when
             // there is no image.
             hub.clearStartingImage();
             hub.setImageWidth(256);
             hub.setHiresFix(true);
             HiresSettings hires;
             // With the width back at 256, a factor of 1.5 asks for 384 pixels across.
             hires.upscale = 1.5;
             hires.steps = 2;
             hires.denoisingStrength = 0.4;
             hub.setHiresSettings(hires);
         }},
        {"the LoRA, VAE and ControlNet chosen in the libraries",
         [&] {
             hub.setHiresFix(false);
             hub.setPositivePrompt(QStringLiteral("a cat"));
             loras.setEnabled(QStringLiteral("style"), true);
             loras.setWeight(QStringLiteral("style"), 0.6);
             // The choice is kept under the model's id, so it must be made for the very model the
             // window holds. This VAE is of SD 1.x, as the model is.
             vaes.choose(QString::fromStdString(model.model.modelId), QStringLiteral("vae-ft-mse"));
             // Starting from the catalogue's settings keeps the values the ControlNet was added
             // with; only the switch and the end of its guidance differ from them.
             ControlNetLibrary::Settings canny = catalogue.requireControlNet(QStringLiteral("canny")).settings;
             canny.enabled = true;
             canny.guidanceEnd = 0.8;
             controlNets.setSettings(QStringLiteral("canny"), canny);
             controlNets.setControlImage(QStringLiteral("canny"), headlesstest::squarePicture());
         }},
    };
    for (const Row& row : rows) {
        row.set();
        // Both ways must read the hub before the next row changes it. Under the clamp policy a
        // value beyond its range is brought back and reported in the notices.
        const GenerationRequest window = hub.makeRequest();
        const GenerationSettings settings = windowSettings(hub);
        const PreparedJob door = prepareJob(settings, catalogue, RangePolicy::clamp);
        // The field comparison does not look at the model, so its name is checked separately.
        EXPECT_EQ(door.model.name, QStringLiteral("Tiny")) << row.why;
        expectSameRequest(window, door.request, row.why);
        if (row.notice)
            EXPECT_TRUE(door.notices.contains(QString::fromLatin1(row.notice))) << row.why << ": " << door.notices.join(u'|').toStdString();
    }
    // The last row's choices reached the request, so the comparison above compared them.
    const GenerationRequest chosen = hub.makeRequest();
    EXPECT_EQ(chosen.loraHashes.size(), 1u);
    EXPECT_TRUE(chosen.autoencoder);
    EXPECT_EQ(chosen.controlNetNames, (std::vector<std::string>{"canny"}));
    // Anything still posted to the main queue runs here, while the window and the libraries exist,
    // and not in a later test after they have gone.
    headlesstest::runMainQueueUntilIdle();
}

}  // namespace
