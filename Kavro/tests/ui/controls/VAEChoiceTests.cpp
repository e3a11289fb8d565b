// The controls panel's VAE: each model keeps its own choice among the VAEs that read its latents,
// "The model's own" by default; those of another family are said, not offered; a file that is no
// VAE is refused with the reason; an import runs off the main thread with its progress, and a
// cancelled one leaves nothing.

#include "core/engine/VAELibrary.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/CheckpointSizes.h"
#include "testsupport/ModelFolder.h"
#include "ui/controls/VAEChoiceViewModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

using namespace Kavro;
namespace fs = std::filesystem;

TEST(VAEChoice, EachModelKeepsItsChoiceAmongTheVAEsOfItsFamily)
{
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDCheckpoint(dir / "dream.safetensors", testsupport::quickSD1CheckpointSize, testsupport::WeightType::float16, 11);
    testsupport::writeVAEFile(dir / "dream.safetensors", dir / "vae-ft-mse.safetensors");
    testsupport::writeVAEFile(dir / "dream.safetensors", dir / "sdxl_vae.safetensors", /*diffusers=*/true);
    VAELibrary library(dir / "vae");
    ModelInfo sd = testsupport::sampleModel("coreml-sd");
    ModelInfo xl = testsupport::sampleModel("coreml-xl");
    xl.isXL = true;
    std::optional<ModelInfo> shown = sd;
    // Imports run at once on this thread; their ends arrive through the main queue.
    VAEChoiceViewModel choice({&library, [&] { return shown; }, [](std::function<void()> work) { work(); }});
    const auto addFile = [&](const fs::path& file) {
        const bool started = choice.add(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        testsupport::serveMainThreadUntil([&] { return !choice.adding(); });
        return started && choice.addError().isEmpty();
    };
    ASSERT_TRUE(addFile(dir / "vae-ft-mse.safetensors")) << choice.addError().toStdString();
    ASSERT_TRUE(addFile(dir / "sdxl_vae.safetensors")) << choice.addError().toStdString();
    const QString own = QString::fromLatin1(VAEChoiceViewModel::modelsOwn);

    EXPECT_EQ(choice.names(), (QStringList{own, QStringLiteral("vae-ft-mse")}));
    EXPECT_EQ(choice.selectedIndex(), 0) << "the model's own until one is chosen";
    EXPECT_EQ(choice.note(), QStringLiteral("The VAE \"sdxl_vae\" is for Stable Diffusion XL models, not for Stable Diffusion 1.x/2.x ones"));
    QSignalSpy changed(&choice, &VAEChoiceViewModel::changed);
    choice.choose(1);
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-sd")), QStringLiteral("vae-ft-mse"));
    EXPECT_EQ(choice.selectedIndex(), 1);
    choice.choose(7);
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-sd")), QStringLiteral("vae-ft-mse")) << "out of range: nothing";

    shown = xl;
    choice.refresh();
    EXPECT_EQ(choice.names(), (QStringList{own, QStringLiteral("sdxl_vae")}));
    EXPECT_EQ(choice.selectedIndex(), 0) << "another model has a choice of its own";
    choice.choose(1);
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-xl")), QStringLiteral("sdxl_vae"));
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-sd")), QStringLiteral("vae-ft-mse"));
    choice.choose(0);
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-xl")), QString()) << "back to its own";
    EXPECT_GE(changed.count(), 4);

    // Files that are no VAE, and a name in use: refused, said, nothing added.
    std::ofstream(dir / "junk.safetensors") << "not a VAE";
    const struct {
        fs::path file;
        const char* said;
    } refused[] = {
        {dir / "junk.safetensors", "junk.safetensors"},
        {dir / "dream.safetensors", "is a whole model, not a VAE"},
        {dir / "vae-ft-mse.safetensors", "A VAE named \"vae-ft-mse\" is there already"},
    };
    for (const auto& row : refused) {
        EXPECT_FALSE(addFile(row.file));
        EXPECT_TRUE(choice.addError().contains(QString::fromUtf8(row.said))) << choice.addError().toStdString();
    }
    EXPECT_FALSE(choice.add(QUrl(QStringLiteral("https://example.com/vae.safetensors"))));
    EXPECT_EQ(choice.addError(), QStringLiteral("Only a file on this computer can be added as a VAE"));
    EXPECT_EQ(library.entries().size(), 2u);

    // A chosen VAE removed: the model's own again, never a folder that is gone.
    library.remove(QStringLiteral("vae-ft-mse"));
    shown = sd;
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-sd")), QString());
    EXPECT_EQ(choice.selectedIndex(), 0);
    EXPECT_FALSE(library.entry(QStringLiteral("../vae/sdxl_vae")).has_value()) << "a path is never a name";
}

// "Add VAE…" returns at once and the import runs on a thread of its own, telling its progress; a
// second add while one runs is refused; a cancelled import leaves no VAE, no error and no folder.
TEST(VAEChoice, AnImportRunsOffTheMainThreadAndACancelledOneLeavesNothing)
{
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDCheckpoint(dir / "dream.safetensors", testsupport::quickSD1CheckpointSize, testsupport::WeightType::float16, 11);
    testsupport::writeVAEFile(dir / "dream.safetensors", dir / "vae-ft-mse.safetensors");
    testsupport::writeVAEFile(dir / "dream.safetensors", dir / "kept.safetensors");
    VAELibrary library(dir / "vae");
    const std::optional<ModelInfo> shown = testsupport::sampleModel("coreml-sd");
    const QUrl file = QUrl::fromLocalFile(QString::fromStdString((dir / "vae-ft-mse.safetensors").string()));

    {
        // The import's thread is its own: the main thread answers while it runs.
        VAEChoiceViewModel choice({&library, [&] { return shown; }});
        double furthest = 0;
        QObject::connect(&choice, &VAEChoiceViewModel::addingChanged, [&] { furthest = std::max(furthest, choice.addProgress()); });
        const auto caller = std::this_thread::get_id();
        ASSERT_TRUE(choice.add(file));
        EXPECT_TRUE(choice.adding());
        EXPECT_EQ(choice.addingName(), QStringLiteral("vae-ft-mse"));
        EXPECT_FALSE(choice.add(QUrl::fromLocalFile(QString::fromStdString((dir / "kept.safetensors").string()))))
            << "one import at a time";
        testsupport::serveMainThreadUntil([&] { return !choice.adding(); });
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_TRUE(choice.addError().isEmpty()) << choice.addError().toStdString();
        EXPECT_GT(furthest, 0.0) << "the progress moved";
        EXPECT_EQ(choice.names(), (QStringList{QString::fromLatin1(VAEChoiceViewModel::modelsOwn), QStringLiteral("vae-ft-mse")}));
    }

    // Cancelled before its work ran: nothing added, nothing said, no folder left behind.
    std::function<void()> held;
    VAEChoiceViewModel choice({&library, [&] { return shown; }, [&](std::function<void()> work) { held = std::move(work); }});
    ASSERT_TRUE(choice.add(QUrl::fromLocalFile(QString::fromStdString((dir / "kept.safetensors").string()))));
    ASSERT_TRUE(held);
    choice.cancelAdd();
    held();
    testsupport::serveMainThreadUntil([&] { return !choice.adding(); });
    EXPECT_TRUE(choice.addError().isEmpty()) << choice.addError().toStdString();
    EXPECT_FALSE(library.entry(QStringLiteral("kept")).has_value());
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(dir / "vae"))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"vae-ft-mse"})) << "no staging folder";
}
