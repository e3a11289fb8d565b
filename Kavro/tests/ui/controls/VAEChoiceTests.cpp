// The controls panel's VAE: each model keeps its own choice among the VAEs that read its latents,
// "The model's own" by default; those of another family are said, not offered; a file that is no
// VAE is refused with the reason.

#include "core/engine/VAELibrary.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/CheckpointSizes.h"
#include "testsupport/ModelFolder.h"
#include "ui/controls/VAEChoiceViewModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <fstream>

using namespace Kavro;
namespace fs = std::filesystem;

TEST(VAEChoice, EachModelKeepsItsChoiceAmongTheVAEsOfItsFamily)
{
    testsupport::TemporaryDirectory dir;
    testsupport::writeSDCheckpoint(dir / "dream.safetensors", testsupport::quickSD1CheckpointSize, testsupport::WeightType::float16, 11);
    testsupport::writeVAEFile(dir / "dream.safetensors", dir / "vae-ft-mse.safetensors");
    testsupport::writeVAEFile(dir / "dream.safetensors", dir / "sdxl_vae.safetensors", /*diffusers=*/true);
    VAELibrary library(dir / "vae");
    library.add(dir / "vae-ft-mse.safetensors");
    library.add(dir / "sdxl_vae.safetensors");

    ModelInfo sd = testsupport::sampleModel("coreml-sd");
    ModelInfo xl = testsupport::sampleModel("coreml-xl");
    xl.isXL = true;
    std::optional<ModelInfo> shown = sd;
    VAEChoiceViewModel choice({&library, [&] { return shown; }});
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
        EXPECT_FALSE(choice.add(QUrl::fromLocalFile(QString::fromStdString(row.file.string()))));
        EXPECT_TRUE(choice.addError().contains(QString::fromUtf8(row.said))) << choice.addError().toStdString();
    }
    EXPECT_EQ(library.entries().size(), 2u);

    // A chosen VAE removed: the model's own again, never a folder that is gone.
    library.remove(QStringLiteral("vae-ft-mse"));
    shown = sd;
    EXPECT_EQ(library.chosenFor(QStringLiteral("coreml-sd")), QString());
    EXPECT_EQ(choice.selectedIndex(), 0);
    EXPECT_FALSE(library.entry(QStringLiteral("../vae/sdxl_vae")).has_value()) << "a path is never a name";
}
