// The ControlNets a user adds: imported into the support folder's controlnet/, listed with their
// family, switched on and set, and chosen for a run of a model of their family.

#include "core/engine/ControlNetLibrary.h"

#include "testsupport/CheckpointFiles.h"
#include "testsupport/ModelFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace Kavro {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryDirectory;

// What an import leaves for a ControlNet, without its model.
void fakeImported(const fs::path& folder, const std::string& name, const std::string& family, const std::string& hash) {
    // The library's own folder is made along with the entry, so a test can lay out entries before
    // any ControlNetLibrary opens it.
    fs::create_directories(folder / (name + ".mlmodelc"));
    nlohmann::json description = {{"name", name}, {"architecture", family}, {"controlNet", true}};
    // An empty hash leaves the key out of the description altogether, as opposed to writing an
    // empty string.
    if (!hash.empty()) description["modelHash"] = hash;
    // The stream is a temporary, closed at the end of this statement, so the description is on
    // disk before a library reads it.
    std::ofstream(folder / (name + ".mlmodelc") / "ImportedModel.json") << description.dump();
}

// One real import goes into a temporary folder, then the refused ones follow. The entry count at
// the end holds only because "Whole" is removed again and "Canny" stays until the refusals are
// done.
TEST(ControlNetLibrary, AControlNetFileIsImportedAndListedWithItsFamilyAndOtherFilesAreRefused) {
    TemporaryDirectory dir;
    const testsupport::SDCheckpointSize tiny{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};
    testsupport::writeControlNetFile(dir / "canny.safetensors", tiny, 4);
    // A single tensor under a LoRA's key is all this file holds, so it has no ControlNet to
    // import.
    testsupport::writeFilledSafeTensors(dir / "style.safetensors",
                                        {{"lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", {4, 4}, 0.0f, testsupport::WeightType::float16}});
    ControlNetLibrary library(dir / "controlnet");

    int reports = 0;
    // The callback counts its calls and returns true from the first one on, because ++reports is
    // already 1 by then.
    const auto added = library.add(dir / "canny.safetensors", QStringLiteral("Canny"), [&](const auto&) { return ++reports > 0; });
    EXPECT_GT(reports, 0);
    EXPECT_EQ(added.name, QStringLiteral("Canny"));
    EXPECT_EQ(added.family, QStringLiteral("Stable Diffusion 1.x"));
    EXPECT_EQ(added.hash.size(), 8);
    EXPECT_EQ(added.settings, ControlNetLibrary::Settings{}) << "off, at weight 1, over the whole run";
    EXPECT_TRUE(fs::exists(dir / "controlnet" / "Canny.mlmodelc" / "model.pt"));
    // An ordinary ControlNet file has nothing left out, so there is no note. The whole checkpoint
    // below is the opposite case.
    EXPECT_TRUE(added.importNote.isEmpty());

    // The first ControlNets came as whole checkpoints: the ControlNet is added and the model left
    // out, with a word saying so.
    testsupport::writeControlNetFile(dir / "control_sd15_canny.safetensors", tiny, 4,
                                     {{"model.diffusion_model.out.2.weight", {4, 32, 3, 3}, 0.0f, testsupport::WeightType::float16},
                                      {"first_stage_model.decoder.conv_out.weight", {3, 32, 3, 3}, 0.0f, testsupport::WeightType::float16}});
    const auto whole = library.add(dir / "control_sd15_canny.safetensors", QStringLiteral("Whole"));
    EXPECT_NE(whole.importNote.indexOf(QStringLiteral("also holds a whole Stable Diffusion model")), -1) << whole.importNote.toStdString();
    // Taken out again so that the count after the refusals sees "Canny" alone.
    library.remove(QStringLiteral("Whole"));

    struct Row {
        fs::path input;
        QString name;
        const char* why;
    };
    // The last two rows use the file that imported well above, so their names are what gets them
    // refused: "Canny" is still in the library, and "../escape" leads out of its folder.
    const std::vector<Row> rows{
        {dir / "style.safetensors", QStringLiteral("Style"), "a LoRA"},
        {dir / "canny.safetensors", QStringLiteral("Canny"), "a name in use"},
        {dir / "canny.safetensors", QStringLiteral("../escape"), "a name that is a path"},
    };
    // A wrong file and a wrong name fail with the same exception type, so a caller can handle both
    // in one catch.
    for (const auto& row : rows) {
        EXPECT_THROW(library.add(row.input, row.name), StableDiffusion::CheckpointImportError) << row.why;
    }
    ASSERT_EQ(library.entries().size(), 1u) << "nothing else was written";
    // A write that left the library's folder would not show up in entries(), so this looks where
    // controlnet/../escape.mlmodelc would have landed.
    EXPECT_FALSE(fs::exists(dir / "escape.mlmodelc"));

    library.remove(QStringLiteral("Canny"));
    EXPECT_TRUE(library.entries().empty());
    // Removing an entry deletes its compiled folder from the disk too, not just its line in the
    // list.
    EXPECT_FALSE(fs::exists(dir / "controlnet" / "Canny.mlmodelc"));
}

// Every folder ControlNet's weight file is "diffusion_pytorch_model": the folder names it, and no
// name is ever given twice.
TEST(ControlNetLibrary, AControlNetIsNamedAfterItsFileOrFolderAndNeverAfterAnothersName) {
    TemporaryDirectory dir;
    // The default text is an empty JSON object: a config.json made with it can be parsed but gives
    // no name.
    const auto touch = [](const fs::path& file, const std::string& text = "{}") {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    touch(dir / "control_v11p_sd15_canny.fp16.safetensors");
    touch(dir / "Canny.safetensors");
    touch(dir / "depth" / "config.json");
    touch(dir / "depth" / "diffusion_pytorch_model.safetensors");
    // Of this value the part after the slash becomes the ControlNet's name; the folder's own name,
    // "controlnet", is passed over.
    touch(dir / "hub" / "controlnet" / "config.json", R"({"_name_or_path": "lllyasviel/control_v11f1p_sd15_depth"})");
    touch(dir / "hub" / "controlnet" / "diffusion_pytorch_model.fp16.safetensors");
    touch(dir / "loose" / "diffusion_pytorch_model.safetensors");
    ControlNetLibrary library(dir / "added");
    // These are the names already taken. "canny" clashes with Canny.safetensors despite the
    // capital, and "depth" with "depth 2" makes 3 the first free number.
    fakeImported(dir / "added", "canny", "Stable Diffusion 1.x", "");
    fakeImported(dir / "added", "depth", "Stable Diffusion 1.x", "");
    fakeImported(dir / "added", "depth 2", "Stable Diffusion 1.x", "");

    struct Row {
        fs::path input;
        const char* name;
        fs::path imported;  // what is read: the folder for its config.json or weight file
        const char* why;
    };
    // An empty third field means the input itself is what gets read.
    const Row rows[] = {
        {dir / "control_v11p_sd15_canny.fp16.safetensors", "control_v11p_sd15_canny", {}, "a file without its extensions"},
        {dir / "Canny.safetensors", "Canny 2", {}, "a name in use, in any case, gets a number"},
        {dir / "depth", "depth 3", {}, "a folder by its name, after every number taken"},
        {dir / "depth" / "config.json", "depth 3", dir / "depth", "a folder's config.json stands for it"},
        {dir / "depth" / "diffusion_pytorch_model.safetensors", "depth 3", dir / "depth", "so does its weight file"},
        {dir / "hub" / "controlnet" / "diffusion_pytorch_model.fp16.safetensors", "control_v11f1p_sd15_depth",
         dir / "hub" / "controlnet", "a generic folder by the name its config.json gives"},
        {dir / "loose" / "diffusion_pytorch_model.safetensors", "diffusion_pytorch_model", {},
         "a weight file with no config.json is a file of its own"},
    };
    for (const auto& row : rows) {
        // Asking for a name does not reserve it: three rows get "depth 3" in turn, since nothing
        // is added between them.
        EXPECT_EQ(library.nameFor(row.input), QString::fromUtf8(row.name)) << row.why;
        // This is a static call that goes by the files on disk, not by what the library holds. A
        // config.json beside the weight file turns the answer into the folder, and "loose" has
        // none.
        EXPECT_EQ(ControlNetLibrary::controlNetInput(row.input), row.imported.empty() ? row.input : row.imported) << row.why;
    }
}

TEST(ControlNetLibrary, SettingsAreKeptAndARunChoosesTheControlNetsThatAreOnAndFit) {
    TemporaryDirectory dir;
    const fs::path folder = dir / "controlnet";
    // Laid out in a different order from the one expected back: "canny" comes first in the list
    // and "canny21" second, although "depth" was written before them.
    fakeImported(folder, "depth", "Stable Diffusion 1.x", "");
    fakeImported(folder, "canny", "Stable Diffusion 1.x", "d14c016b");
    fakeImported(folder, "canny21", "Stable Diffusion 2.x", "12345678");
    // This one is never given settings, so it is listed but stays off and out of the choice.
    fakeImported(folder, "off", "Stable Diffusion 1.x", "");
    fs::create_directories(folder / "stray.mlmodelc");  // no description: not one of ours
    ControlNetLibrary library(folder);

    ControlNetLibrary::Settings canny;
    canny.enabled = true;
    canny.weight = 3.0;         // clamped to 2
    canny.guidanceStart = 0.2;
    canny.guidanceEnd = 0.1;    // not before the start
    canny.preprocessor = StableDiffusion::ControlPreprocessor::canny;
    canny.lowThreshold = 50;
    // What reads back differs from what is passed in: weight 3.0 becomes 2.0, and the end of 0.1
    // is raised to the start, 0.2.
    library.setSettings(QStringLiteral("canny"), canny);
    ControlNetLibrary::Settings depth;
    depth.enabled = true;
    depth.resizeMode = StableDiffusion::ControlImageResizeMode::resizeAndFill;
    library.setSettings(QStringLiteral("depth"), depth);
    // "canny21" is switched on as well, so its family alone keeps it out of an SD 1.x run.
    library.setSettings(QStringLiteral("canny21"), depth);

    // A second library on the same folder has nothing in memory from the first, so the settings it
    // shows must have been saved to disk.
    const auto entries = ControlNetLibrary(folder).entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, QStringLiteral("canny"));
    EXPECT_EQ(entries[0].settings.weight, 2.0);
    EXPECT_EQ(entries[0].settings.guidanceEnd, 0.2);
    EXPECT_EQ(entries[0].settings.lowThreshold, 50);
    // A misfit is given as words to show the user, and an empty string means the ControlNet fits.
    EXPECT_EQ(ControlNetLibrary::misfit(entries[1], QStringLiteral("Stable Diffusion 1.x")), QStringLiteral("For Stable Diffusion 2.x models"));
    EXPECT_EQ(ControlNetLibrary::misfit(entries[0], QStringLiteral("Stable Diffusion 1.x")), QString());

    // The names, guidance and recipe run in parallel: index 0 is "canny" in all three and index 1
    // is "depth".
    const auto choice = library.choose(QStringLiteral("Stable Diffusion 1.x"));
    EXPECT_EQ(choice.names, (std::vector<std::string>{"canny", "depth"})) << "on and of the model's family";
    ASSERT_EQ(choice.guidance.size(), 2u);
    StableDiffusion::ControlImageSettings cannyImage;  // the run is handed how to make the control image
    cannyImage.preprocessor = StableDiffusion::ControlPreprocessor::canny;
    cannyImage.lowThreshold = 50;
    cannyImage.processorResolution = ControlNetLibrary::processorResolution;
    EXPECT_EQ(choice.guidance[0], (StableDiffusion::ControlNetGuidance{2.0f, 0.2f, 0.2f, cannyImage}));
    EXPECT_EQ(choice.guidance[1].controlImage.resizeMode, StableDiffusion::ControlImageResizeMode::resizeAndFill);
    ASSERT_EQ(choice.recipe.size(), 2u);
    // Threshold B was never set, so 200 is the default, while A is the 50 given above. Weight and
    // guidance appear as clamped, and the hash from the description stands in brackets after the
    // name.
    EXPECT_EQ(controlNetRecipeValue(choice.recipe[0]),
              QStringLiteral("Module: canny, Model: canny [d14c016b], Weight: 2, Resize Mode: Crop and Resize, Low Vram: False, "
                             "Processor Res: 512, Threshold A: 50, Threshold B: 200, Guidance Start: 0.2, Guidance End: 0.2, "
                             "Pixel Perfect: False, Control Mode: Balanced"));
    // "depth" was given a resize mode but no preprocessor, which the recipe writes as "none".
    EXPECT_EQ(choice.recipe[1].module, QStringLiteral("none"));
    EXPECT_EQ(library.choose(QStringLiteral("Stable Diffusion 2.x")).names, std::vector<std::string>{"canny21"});
}

}  // namespace
}  // namespace Kavro
