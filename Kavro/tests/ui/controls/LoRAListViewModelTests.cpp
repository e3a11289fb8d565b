// The controls panel's LoRA list: adding through the file dialog's URL, the rows a screen binds
// to, dimming those that do not fit the loaded model, switches, weights and deleting.

#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/controls/LoRAListViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>

#include "testsupport/CheckpointFiles.h"
#include "testsupport/ModelFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

// The down factor is 8 × 32 and the up factor 32 × 8, so the rank is the inner 8 that the rows
// show as "rank 8", and the product is 32 × 32, the shape of the attention weight in
// writeListModel. These shapes are the same in each file written here, so it is the metadata that
// makes one LoRA fit the model and another not.
void writeListLoRA(const fs::path& file, const std::map<std::string, std::string>& metadata = {})
{
    // The layer that writeListModel lists under its checkpoint name: down block 0, attention 0 in
    // this naming is input_blocks.1.1 in the other. The two must be changed together, or the LoRA
    // no longer has a weight in the model to match.
    const std::string module = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
    testsupport::writeFilledSafeTensors(file, {{module + ".lora_down.weight", {8, 32}, 0.0f, testsupport::WeightType::float16},
                                               {module + ".lora_up.weight", {32, 8}, 0.0f, testsupport::WeightType::float16}},
                                        metadata);
}

// Reads a cell through data(), the way a bound delegate does, and leaves the conversion to the
// caller. The row must exist, so the tests check count() before they index.
QVariant role(const LoRAListViewModel& list, int row, LoRAListViewModel::Role r) { return list.data(list.index(row), r); }

// The loaded model: an imported SD 1.x folder's description of its weights, enough to match against.
void writeListModel(const fs::path& model)
{
    // An ofstream does not create folders: without this, both files below would fail to open and
    // the writes would be lost silently.
    fs::create_directories(model);
    std::ofstream(model / "ImportedModel.json") << R"({"architecture": "Stable Diffusion 1.x"})";
    // nlohmann makes an object of a list whose items are all pairs starting with a string, so
    // "weights" maps each name to its shape while [32, 32] stays an array. The first weight is the
    // one the LoRA changes; the second is a convolution it has no module for.
    nlohmann::json weights = {
        {"weights", {{"model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight", {32, 32}},
                     {"model.diffusion_model.input_blocks.3.0.op.weight", {32, 32, 3, 3}}}},
        {"models", {{"Unet.mlmodelc", {{"p0", {"model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight", 0, 32}}}}}}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a list reads it.
    std::ofstream(model / StableDiffusion::checkpointWeightsFileName) << weights.dump();
}

// Takes one list through its whole life on one library. The steps build on each other: the rows
// read by index rely on the two files added first, and the second list relies on the switch and
// weight set through the first.
TEST(LoRAList, AddListDimDeleteAndTheSettingsTheRowsShow)
{
    testsupport::TemporaryDirectory dir;
    const fs::path model = dir / "Model";
    writeListModel(model);

    LoRALibrary library(dir / "loras");
    // The list gets a function that captures this variable by reference, so changing the variable
    // later changes what the list is told at its next reading.
    fs::path loaded = model;
    LoRAListViewModel list(library, [&] { return loaded; });
    EXPECT_EQ(list.count(), 0);

    // The tag metadata is JSON inside a string, tags counted per training folder. Here folder "a"
    // holds "ink" twice, which gives the trigger word "ink" expected below.
    writeListLoRA(dir / "fits.safetensors", {{"ss_base_model_version", "sd_v1"}, {"ss_tag_frequency", R"({"a": {"ink": 2}})"}});
    writeListLoRA(dir / "xl.safetensors", {{"ss_base_model_version", "sdxl_base_v1-0"}});
    std::ofstream(dir / "notes.txt") << "not a LoRA";
    EXPECT_TRUE(list.add(QUrl::fromLocalFile(QString::fromStdString((dir / "fits.safetensors").string()))));
    EXPECT_TRUE(list.add(QUrl::fromLocalFile(QString::fromStdString((dir / "xl.safetensors").string()))));
    EXPECT_FALSE(list.add(QUrl::fromLocalFile(QString::fromStdString((dir / "notes.txt").string()))));
    // A refused file leaves its reason in addError(). Only part of the message is compared, so the
    // rest of its wording may change.
    EXPECT_NE(list.addError().indexOf(QStringLiteral("not a .safetensors or pickled LoRA")), -1) << list.addError().toStdString();
    // An ASSERT, because rows 0 and 1 are read by index from here on. It also shows that the
    // refused text file left no row.
    ASSERT_EQ(list.count(), 2);

    EXPECT_EQ(role(list, 0, LoRAListViewModel::NameRole).toString(), QStringLiteral("fits"));
    EXPECT_EQ(role(list, 0, LoRAListViewModel::DetailsRole).toString(), QStringLiteral("SD 1.x · LoRA · rank 8"));
    EXPECT_EQ(role(list, 0, LoRAListViewModel::TriggerWordsRole).toString(), QStringLiteral("ink"));
    // Both files hold the same module and shapes, so the SDXL row is dimmed for its stated family
    // and not for a weight that does not match.
    EXPECT_TRUE(role(list, 0, LoRAListViewModel::FitsRole).toBool());
    EXPECT_FALSE(role(list, 1, LoRAListViewModel::FitsRole).toBool());
    EXPECT_NE(role(list, 1, LoRAListViewModel::ReasonRole).toString().indexOf(QStringLiteral("is for Stable Diffusion XL")), -1);

    list.setEnabled(QStringLiteral("fits"), true);
    // The weight is brought into range rather than refused: -3 is stored as -2.
    list.setWeight(QStringLiteral("fits"), -3);
    EXPECT_TRUE(role(list, 0, LoRAListViewModel::EnabledRole).toBool());
    EXPECT_EQ(role(list, 0, LoRAListViewModel::WeightRole).toDouble(), -2.0);
    // A new panel shows what was chosen.
    LoRAListViewModel again(library, [&] { return loaded; });
    // The two lists share nothing but the library, so these values must have gone through it, the
    // weight as already limited.
    EXPECT_TRUE(role(again, 0, LoRAListViewModel::EnabledRole).toBool());
    EXPECT_EQ(role(again, 0, LoRAListViewModel::WeightRole).toDouble(), -2.0);

    // With no model loaded nothing fits, and says why.
    loaded.clear();
    // Needed because the folder function cannot announce a change, and this list was not told to
    // follow a GenerationContext.
    list.refresh();
    EXPECT_EQ(role(list, 0, LoRAListViewModel::ReasonRole).toString(), QStringLiteral("No model is loaded"));

    // Rows are removed by name, without the extension. The path checked lies in the library's
    // folder, not where the file was added from.
    list.remove(QStringLiteral("xl"));
    EXPECT_EQ(list.count(), 1);
    EXPECT_FALSE(fs::exists(dir / "loras" / "xl.safetensors"));
}

// A row names the family (briefly) and trigger words the file's own metadata holds, and nothing it
// does not; a family the file does not name is said to be unknown.
TEST(LoRAList, ARowShowsTheFamilyAndTriggerWordsTheFileHolds)
{
    // One file's metadata and the two texts its row must show. An empty triggerWords means that
    // the row shows none.
    struct Row {
        // Put in the trace of a failure, to tell which case it came from.
        const char* why;
        std::map<std::string, std::string> metadata;
        const char* details;
        const char* triggerWords;
    };
    // The stated base model is used before the checkpoint's name, and a name that tells nothing
    // leaves the family unknown. Tags are summed over the folders, trimmed and sorted by count:
    // "ink wash" has 3 + 4 = 7, " heron" 5 and "sky" 1, hence "ink wash, heron, sky". Tags that do
    // not parse cost the row its trigger words, but the file is still added.
    const Row rows[] = {
        {"nothing said, shapes that do not tell", {}, "Family unknown · LoRA · rank 8", ""},
        {"the checkpoint it was trained from", {{"ss_sd_model_name", "v1-5-pruned-emaonly.safetensors"}},
         "SD 1.x · LoRA · rank 8", ""},
        {"an SDXL checkpoint", {{"ss_sd_model_name", "sd_xl_base_1.0.safetensors"}}, "SDXL · LoRA · rank 8", ""},
        {"a 2.x repository", {{"ss_sd_model_name", "stabilityai/stable-diffusion-2-1"}}, "SD 2.x · LoRA · rank 8", ""},
        {"a name that tells nothing", {{"ss_sd_model_name", "animefull-final-pruned.ckpt"}}, "Family unknown · LoRA · rank 8", ""},
        {"the stated base over the checkpoint's name",
         {{"ss_base_model_version", "sd_v1"}, {"ss_sd_model_name", "sd_xl_base_1.0.safetensors"}},
         "SD 1.x · LoRA · rank 8", ""},
        {"the most frequent tags over every folder",
         {{"ss_tag_frequency", R"({"10_ink": {"ink wash": 3, " heron": 5}, "5_sky": {"ink wash": 4, "sky": 1}})"}},
         "Family unknown · LoRA · rank 8", "ink wash, heron, sky"},
        {"tags that do not parse", {{"ss_tag_frequency", "{not json"}}, "Family unknown · LoRA · rank 8", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // A new folder for each case, so the file just added is the sole row and row 0 is the
        // right one to read.
        testsupport::TemporaryDirectory dir;
        LoRALibrary library(dir / "loras");
        // An empty path stands for no loaded model. That matters here: a file that names no family
        // is otherwise shown with the family of the loaded model it fits.
        LoRAListViewModel list(library, [] { return fs::path(); });
        writeListLoRA(dir / "style.safetensors", row.metadata);
        ASSERT_TRUE(list.add(QUrl::fromLocalFile(QString::fromStdString((dir / "style.safetensors").string()))));
        // The expected texts hold "·", which takes more than one byte in UTF-8, so they are
        // converted with fromUtf8.
        EXPECT_EQ(role(list, 0, LoRAListViewModel::DetailsRole).toString(), QString::fromUtf8(row.details));
        EXPECT_EQ(role(list, 0, LoRAListViewModel::TriggerWordsRole).toString(), QString::fromUtf8(row.triggerWords));
    }
}

// The rows follow the model the generation has loaded: a LoRA added before any model is grey with
// "No model is loaded", switchable once a model of its family is in, grey with the family's reason
// for another, and grey again when the model goes.
TEST(LoRAList, TheRowsFollowTheLoadedModel)
{
    testsupport::TemporaryDirectory dir;
    const fs::path model = dir / "Model";
    writeListModel(model);
    LoRALibrary library(dir / "loras");
    writeListLoRA(dir / "ink.safetensors", {{"ss_base_model_version", "sd_v1"}});
    writeListLoRA(dir / "xl.safetensors", {{"ss_base_model_version", "sdxl_base_v1-0"}});
    // Added to the library before the list exists, so the list must read what is already there
    // when it is made.
    library.add(dir / "ink.safetensors");
    library.add(dir / "xl.safetensors");

    testsupport::ControlsPanelFixture fixture;
    GenerationContext& generation = fixture.generation();
    // Before a pipeline is set there is no folder to name, and the empty path is what the rows
    // report as "No model is loaded".
    LoRAListViewModel list(library, [&] {
        const auto& pipeline = generation.pipeline();
        return pipeline ? pipeline->modelFolder() : fs::path();
    });
    // From here setPipeline alone must bring the rows up to date; no refresh() is called until a
    // file is added behind the list's back.
    list.followLoadedModel(generation);
    ASSERT_EQ(list.count(), 2);
    // Reads both rows anew at each call, so one lambda serves before and after the model changes.
    // It needs at least two rows.
    const auto reasons = [&] {
        return std::vector<QString>{role(list, 0, LoRAListViewModel::ReasonRole).toString(),
                                    role(list, 1, LoRAListViewModel::ReasonRole).toString()};
    };
    EXPECT_EQ(reasons(), (std::vector<QString>{QStringLiteral("No model is loaded"), QStringLiteral("No model is loaded")}));

    // Nothing is generated, so a pipeline without a model behind it will do: the list needs just
    // the folder it came from.
    auto loaded = std::make_shared<Pipeline>(nullptr, 0xFFFFFFFFu, PipelineModelKind::sd);
    // Comes before setPipeline, so that modelFolder() already answers when the rows are read
    // again.
    loaded->setWeightChanges(nullptr, model);
    generation.setPipeline(loaded);
    EXPECT_TRUE(role(list, 0, LoRAListViewModel::FitsRole).toBool()) << reasons()[0].toStdString();
    EXPECT_FALSE(role(list, 1, LoRAListViewModel::FitsRole).toBool());
    EXPECT_NE(reasons()[1].indexOf(QStringLiteral("is for Stable Diffusion XL")), -1) << reasons()[1].toStdString();
    // Each row names its family, the one that runs as the other.
    EXPECT_TRUE(role(list, 0, LoRAListViewModel::DetailsRole).toString().startsWith(QStringLiteral("SD 1.x · ")));
    EXPECT_TRUE(role(list, 1, LoRAListViewModel::DetailsRole).toString().startsWith(QStringLiteral("SDXL · ")));
    // A file that names no family is named after the loaded model it fits.
    writeListLoRA(dir / "plain.safetensors", {});
    // This goes straight to the library and not through list.add, so the test asks for the refresh
    // itself.
    library.add(dir / "plain.safetensors");
    list.refresh();
    ASSERT_EQ(list.count(), 3);
    // Searched by name, since a new file may land anywhere in the list's order.
    for (int i = 0; i < list.count(); ++i)
        if (role(list, i, LoRAListViewModel::NameRole).toString() == QStringLiteral("plain")) {
            EXPECT_TRUE(role(list, i, LoRAListViewModel::FitsRole).toBool());
            EXPECT_TRUE(role(list, i, LoRAListViewModel::DetailsRole).toString().startsWith(QStringLiteral("SD 1.x · ")))
                << role(list, i, LoRAListViewModel::DetailsRole).toString().toStdString();
        }

    generation.setPipeline(nullptr);
    // Row 0 must still be "ink" now that a third file is listed, or the two checks below would
    // speak of another LoRA.
    ASSERT_EQ(role(list, 0, LoRAListViewModel::NameRole).toString(), QStringLiteral("ink"));
    EXPECT_FALSE(role(list, 0, LoRAListViewModel::FitsRole).toBool());
    EXPECT_EQ(reasons()[0], QStringLiteral("No model is loaded"));
}

// Both layouts are drawn from one library, with one LoRA that fits, switched on at 0.75, and one
// dimmed for its family.
TEST(LoRAList, ThePanelShowsTheSectionOnPhoneAndDesktop)
{
    testsupport::TemporaryDirectory dir;
    writeListModel(dir / "Model");
    LoRALibrary library(dir / "loras");
    writeListLoRA(dir / "ink wash.safetensors", {{"ss_base_model_version", "sd_v1"}, {"ss_tag_frequency", R"({"a": {"ink wash": 4}})"}});
    writeListLoRA(dir / "xl detail.safetensors", {{"ss_base_model_version", "sdxl_base_v1-0"}});
    library.add(dir / "ink wash.safetensors");
    library.add(dir / "xl detail.safetensors");
    // Set on the library and not on a list, so the panel has to show state that was chosen before
    // it was built.
    library.setEnabled(QStringLiteral("ink wash"), true);
    library.setWeight(QStringLiteral("ink wash"), 0.75);

    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        testsupport::ControlsPanelFixture fixture;
        fixture.generation().setStylePrompt(GenerationContext::defaultStylePrompt);
        // Declared outside the inner block because the QML context keeps a bare pointer to it: the
        // screen has to go first.
        MainScreenViewModel presenter;
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")), idiom,
                [&](QQmlEngine& engine, ScreenKit&) {
                    // The fixture's parts with three replaced. The folder function stands in for a
                    // loaded pipeline, so the rows are matched against the model written above.
                    ControlsPanelParts parts = fixture.parts();
                    parts.idiom = idiom;
                    parts.loraLibrary = &library;
                    parts.loadedModelFolder = [&] { return dir / "Model"; };
                    ControlsPanelFactory::install(engine, parts);
                    engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                });
            // QML problems are checked first and end the test, since a picture of a page that did
            // not load would say nothing useful.
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            const std::string name = std::string("controls-loras-") + testsupport::profileName(idiom);
            const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
        }
        // Objects given to deleteLater wait for an event loop, and none runs here. Delivering the
        // deletions now lets them go while the fixture and the presenter still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
