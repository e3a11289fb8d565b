// The user's embeddings: added only when checked, listed with the model kind each fits, deleted,
// read for a run, and named in a prompt for a model of another kind.

#include "core/embeddings/EmbeddingLibrary.h"
// libtorch names a member `slots`, which Qt defines as a keyword.
#pragma push_macro("slots")
#undef slots
#include "testsupport/Checkpoints.h"
#pragma pop_macro("slots")
#include "testsupport/ModelFolder.h"
#include "ui/controls/EmbeddingsViewModel.h"

#include <QCryptographicHash>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

using namespace Kavro;
using StableDiffusion::EmbeddingArchitecture;
namespace fs = std::filesystem;

namespace {

fs::path embeddingFile(const fs::path& folder, const std::string& name, std::vector<testsupport::NamedTensor> tensors)
{
    fs::create_directories(folder);
    const fs::path file = folder / name;
    testsupport::writeSafeTensors(file, tensors);
    return file;
}

QString sha256Start(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().left(12));
}

TEST(EmbeddingLibrary, AddsCheckedFilesListsDeletesAndReadsForARun)
{
    testsupport::TemporaryDirectory dir;
    const fs::path downloads = dir / "downloads";
    EmbeddingLibrary library(dir / "embeddings");

    struct Case {
        fs::path file;
        std::optional<EmbeddingArchitecture> architecture;  // none: refused
        const char* refusal;
        const char* why;
    };
    const std::vector<Case> cases = {
        {embeddingFile(downloads, "EasyNegative.safetensors", {{"emb_params", at::ones({2, 768}, at::kHalf)}}),
         EmbeddingArchitecture::stableDiffusion1, "", "SD 1.x rows"},
        {embeddingFile(downloads, "v2thing.safetensors", {{"emb_params", at::ones({1, 1024})}}),
         EmbeddingArchitecture::stableDiffusion2, "", "SD 2.x rows"},
        {embeddingFile(downloads, "xl-style.safetensors",
                       {{"clip_l", at::ones({3, 768}, at::kBFloat16)}, {"clip_g", at::ones({3, 1280}, at::kBFloat16)}}),
         EmbeddingArchitecture::stableDiffusionXL, "", "SDXL pair"},
        {[&] {
             std::ofstream(downloads / "pickled.pt") << "not opened";
             return downloads / "pickled.pt";
         }(),
         std::nullopt, "Pickled", "pickles are refused unread"},
        {embeddingFile(downloads, "wide.safetensors", {{"emb_params", at::ones({1, 512})}}), std::nullopt, "fit no text encoder",
         "a width no encoder takes"},
        {embeddingFile(downloads, "lora.safetensors", {{"lora_unet_down.weight", at::ones({4, 4})}}), std::nullopt,
         "not a textual-inversion embedding", "another kind of file"},
        {embeddingFile(downloads, "easynegative.safetensors", {{"emb_params", at::ones({1, 768})}}), std::nullopt,
         "already added", "a name taken in another case"},
    };
    for (const auto& c : cases) {
        if (c.architecture) {
            EXPECT_EQ(library.add(c.file).architecture, *c.architecture) << c.why;
        } else {
            try {
                library.add(c.file);
                ADD_FAILURE() << c.why << ": not refused";
            } catch (const EmbeddingLibraryError& error) {
                EXPECT_TRUE(error.text().contains(QString::fromLatin1(c.refusal))) << c.why << ": " << error.text().toStdString();
            }
        }
    }
    const auto listed = library.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, QStringLiteral("EasyNegative"));
    EXPECT_EQ(listed[2].name, QStringLiteral("xl-style"));
    EXPECT_FALSE(fs::exists(dir / "embeddings" / "pickled.pt"));

    const auto run = library.forRun();
    ASSERT_EQ(run->size(), 3u);
    EXPECT_EQ(run->front().rows.at("emb_params").shape(), (StableDiffusion::Shape{2, 768}));
    EXPECT_EQ(run->front().rows.at("emb_params").scalars()[0], 1.0f);

    EXPECT_EQ(library.otherArchitectureNotice(QStringLiteral("a cat, easynegative"), EmbeddingModelClass::stableDiffusion),
              QString());
    const QString notice = library.otherArchitectureNotice(QStringLiteral("a cat, (xl-style:1.2), EasyNegative"),
                                                           EmbeddingModelClass::stableDiffusion);
    EXPECT_TRUE(notice.contains(QStringLiteral("xl-style (Stable Diffusion XL)"))) << notice.toStdString();
    EXPECT_FALSE(notice.contains(QStringLiteral("EasyNegative")));
    EXPECT_TRUE(library.otherArchitectureNotice(QStringLiteral("EasyNegative"), EmbeddingModelClass::stableDiffusionXL)
                    .contains(QStringLiteral("EasyNegative (Stable Diffusion 1.x)")));

    // Each embedding's hash is kept from when it was added; the run's recipe names those of the
    // model's kind that a prompt uses.
    EXPECT_EQ(listed[0].hash, sha256Start(downloads / "EasyNegative.safetensors"));
    embeddingFile(dir / "embeddings", "EasyNegative.safetensors", {{"emb_params", at::zeros({2, 768})}});
    EXPECT_EQ(library.list()[0].hash, listed[0].hash);
    const std::vector<NamedHash> used{{QStringLiteral("EasyNegative"), listed[0].hash}};
    EXPECT_EQ(library.usedBy(QStringLiteral("a cat, (xl-style:1.2)\neasynegative"), EmbeddingModelClass::stableDiffusion), used);
    EXPECT_TRUE(library.usedBy(QStringLiteral("EasyNegatives"), EmbeddingModelClass::stableDiffusion).empty());
    // A file put in the folder by hand gets its hash the first time it is listed.
    embeddingFile(dir / "embeddings", "copied.safetensors", {{"emb_params", at::zeros({1, 768})}});
    EXPECT_EQ(library.list()[0].hash, sha256Start(dir / "embeddings" / "copied.safetensors"));
    library.remove(QStringLiteral("copied"));

    library.remove(QStringLiteral("v2thing"));
    EXPECT_EQ(library.list().size(), 2u);
}

TEST(EmbeddingsViewModel, RowsAdditionsAndDeletions)
{
    testsupport::TemporaryDirectory dir;
    EmbeddingsViewModel model(dir / "embeddings");
    EXPECT_EQ(model.rowCount(), 0);
    const fs::path file = embeddingFile(dir / "in", "Detail.safetensors", {{"emb_params", at::zeros({1, 768})}});
    EXPECT_TRUE(model.addEmbedding(QUrl::fromLocalFile(QString::fromStdString(file.string()))));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0), EmbeddingsViewModel::NameRole).toString(), QStringLiteral("Detail"));
    EXPECT_EQ(model.data(model.index(0), EmbeddingsViewModel::ArchitectureRole).toString(),
              QStringLiteral("Stable Diffusion 1.x"));
    EXPECT_FALSE(model.addEmbedding(QUrl::fromLocalFile(QString::fromStdString(file.string()))));
    EXPECT_TRUE(model.notice().contains(QStringLiteral("already added")));
    model.deleteEmbedding(QStringLiteral("Detail"));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.notice(), QString());
}

}  // namespace
