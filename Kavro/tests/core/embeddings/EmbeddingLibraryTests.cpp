// The user's embeddings: added only when checked, listed with the model kind each fits, deleted,
// read for a run, and named in a prompt for a model of another kind.

#include "core/embeddings/EmbeddingLibrary.h"
#include "testsupport/CheckpointFiles.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/TorchSaveFiles.h"
#include "ui/controls/EmbeddingsViewModel.h"

#include <QCryptographicHash>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace Kavro;
using StableDiffusion::EmbeddingArchitecture;
namespace fs = std::filesystem;

namespace {

fs::path embeddingFile(const fs::path& folder, const std::string& name, const std::vector<testsupport::FilledTensor>& tensors)
{
    fs::create_directories(folder);
    const fs::path file = folder / name;
    testsupport::writeFilledSafeTensors(file, tensors);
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
        {embeddingFile(downloads, "EasyNegative.safetensors", {{"emb_params", {2, 768}, 1.0f, testsupport::WeightType::float16}}),
         EmbeddingArchitecture::stableDiffusion1, "", "SD 1.x rows"},
        {embeddingFile(downloads, "v2thing.safetensors", {{"emb_params", {1, 1024}, 1.0f}}),
         EmbeddingArchitecture::stableDiffusion2, "", "SD 2.x rows"},
        {embeddingFile(downloads, "xl-style.safetensors",
                       {{"clip_l", {3, 768}, 1.0f, testsupport::WeightType::bfloat16}, {"clip_g", {3, 1280}, 1.0f, testsupport::WeightType::bfloat16}}),
         EmbeddingArchitecture::stableDiffusionXL, "", "SDXL pair"},
        {[&] {
             std::ofstream(downloads / "pickled.pt") << "\x80\x02" "cos\nsystem\n" ".";
             return downloads / "pickled.pt";
         }(),
         std::nullopt, "asks to run `os.system`: refused", "a pickle that asks to run code"},
        {embeddingFile(downloads, "wide.safetensors", {{"emb_params", {1, 512}, 1.0f}}), std::nullopt, "fit no text encoder",
         "a width no encoder takes"},
        {embeddingFile(downloads, "lora.safetensors", {{"lora_unet_down.weight", {4, 4}, 1.0f}}), std::nullopt,
         "not a textual-inversion embedding", "another kind of file"},
        {embeddingFile(downloads, "easynegative.safetensors", {{"emb_params", {1, 768}, 1.0f}}), std::nullopt,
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

    EXPECT_EQ(library.otherArchitectureNotice(QStringLiteral("a cat, easynegative"), EmbeddingModelClass::stableDiffusion1),
              QString());
    const QString notice = library.otherArchitectureNotice(QStringLiteral("a cat, (xl-style:1.2), EasyNegative"),
                                                           EmbeddingModelClass::stableDiffusion1);
    EXPECT_TRUE(notice.contains(QStringLiteral("xl-style (Stable Diffusion XL)"))) << notice.toStdString();
    EXPECT_FALSE(notice.contains(QStringLiteral("EasyNegative")));
    EXPECT_TRUE(library.otherArchitectureNotice(QStringLiteral("EasyNegative"), EmbeddingModelClass::stableDiffusionXL)
                    .contains(QStringLiteral("EasyNegative (Stable Diffusion 1.x)")));
    // SD 1.x and 2.x are told apart by width: the run takes only its own, and the recipe names
    // only what it used.
    EXPECT_TRUE(library.otherArchitectureNotice(QStringLiteral("a v2thing cat"), EmbeddingModelClass::stableDiffusion1)
                    .contains(QStringLiteral("v2thing (Stable Diffusion 2.x)")));
    EXPECT_TRUE(library.otherArchitectureNotice(QStringLiteral("EasyNegative"), EmbeddingModelClass::stableDiffusion2)
                    .contains(QStringLiteral("EasyNegative (Stable Diffusion 1.x)")));
    EXPECT_TRUE(library.usedBy(QStringLiteral("a v2thing cat"), EmbeddingModelClass::stableDiffusion1).empty());
    EXPECT_EQ(library.usedBy(QStringLiteral("a v2thing cat"), EmbeddingModelClass::stableDiffusion2).size(), 1u);

    // Each embedding's hash is kept from when it was added; the run's recipe names those of the
    // model's kind that a prompt uses.
    EXPECT_EQ(listed[0].hash, sha256Start(downloads / "EasyNegative.safetensors"));
    embeddingFile(dir / "embeddings", "EasyNegative.safetensors", {{"emb_params", {2, 768}, 0.0f}});
    EXPECT_EQ(library.list()[0].hash, listed[0].hash);
    const std::vector<NamedHash> used{{QStringLiteral("EasyNegative"), listed[0].hash}};
    EXPECT_EQ(library.usedBy(QStringLiteral("a cat, (xl-style:1.2)\neasynegative"), EmbeddingModelClass::stableDiffusion1), used);
    EXPECT_TRUE(library.usedBy(QStringLiteral("EasyNegatives"), EmbeddingModelClass::stableDiffusion1).empty());
    // A file put in the folder by hand gets its hash the first time it is listed.
    embeddingFile(dir / "embeddings", "copied.safetensors", {{"emb_params", {1, 768}, 0.0f}});
    EXPECT_EQ(library.list()[0].hash, sha256Start(dir / "embeddings" / "copied.safetensors"));
    library.remove(QStringLiteral("copied"));

    library.remove(QStringLiteral("v2thing"));
    EXPECT_EQ(library.list().size(), 2u);
}

// A file of `size` bytes (sparse: nothing is written past the embedding) whose header is valid.
fs::path paddedEmbedding(const fs::path& folder, const std::string& name, std::uintmax_t size)
{
    const fs::path file = embeddingFile(folder, name, {{"emb_params", {1, 768}, 1.0f}});
    fs::resize_file(file, size);
    return file;
}

TEST(EmbeddingLibrary, RefusesHostileFilesAndReadsTheSingleTensorForms)
{
    testsupport::TemporaryDirectory dir;
    const fs::path in = dir / "in";
    EmbeddingLibrary library(dir / "embeddings");
    const auto poisoned = [](float value) {
        return testsupport::FilledTensor{"emb_params", {2, 768}, 0.01f, testsupport::WeightType::float32, {{768 + 5, value}}};
    };
    struct Case {
        fs::path file;
        std::optional<EmbeddingArchitecture> architecture;  // none: refused
        const char* says;                                   // the refusal, or the name it is added under
        int rows;
        const char* why;
    };
    const std::vector<Case> cases = {
        {embeddingFile(in, "nan.safetensors", {poisoned(std::numeric_limits<float>::quiet_NaN())}), std::nullopt,
         "NaN", 0, "a NaN would reach the text encoder"},
        {embeddingFile(in, "inf.safetensors", {{"clip_l", {1, 768}, 0.0f}, {"clip_g", {1, 1280}, -INFINITY}}),
         std::nullopt, "not a value an embedding holds", 0, "infinity in SDXL's second half"},
        {embeddingFile(in, "huge.safetensors", {poisoned(3e38f)}), std::nullopt, "not a value an embedding holds",
         0, "finite but past what 16-bit encoders hold"},
        {[&] {
             std::ofstream(in / "pickle.safetensors", std::ios::binary) << "\x80\x02" "cbuiltins\neval\n" ".";
             return in / "pickle.safetensors";
         }(),
         std::nullopt, "asks to run `builtins.eval`", 0, "a pickle under a safetensors name, read as what it is"},
        {paddedEmbedding(in, "padded.safetensors", std::uintmax_t(512) << 20), std::nullopt, "far larger than any embedding", 0,
         "a small valid header before half a gigabyte is refused unread"},
        {embeddingFile(in, "half.safetensors", {{"clip_l", {1, 768}, 0.0f}}), std::nullopt, "holds no embedding", 0,
         "half of an SDXL pair"},
        {embeddingFile(in, "cat-toy.safetensors", {{"<cat-toy>", {768}, 0.1f}}), EmbeddingArchitecture::stableDiffusion1,
         "cat-toy", 1, "one vector under its token"},
        {embeddingFile(in, "concept.safetensors", {{"<concept>", {2, 768}, 0.1f, testsupport::WeightType::float16}}),
         EmbeddingArchitecture::stableDiffusion1, "concept", 2, "rows under their token"},
        {embeddingFile(in, "trained.safetensors", {{"string_to_param.*", {3, 1024}, 0.1f}}),
         EmbeddingArchitecture::stableDiffusion2, "trained", 3, "the trainers' key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.architecture) {
            const auto added = library.add(c.file);
            EXPECT_EQ(added.architecture, *c.architecture);
            EXPECT_EQ(added.name, QString::fromLatin1(c.says));
            const auto read = StableDiffusion::readTextualInversion(added.file);
            EXPECT_EQ(read.inversion.rows.at("emb_params").shape()[0], c.rows);
        } else {
            try {
                library.add(c.file);
                ADD_FAILURE() << "not refused";
            } catch (const EmbeddingLibraryError& error) {
                EXPECT_TRUE(error.text().contains(QString::fromLatin1(c.says))) << error.text().toStdString();
            }
        }
    }
    EXPECT_EQ(library.list().size(), 3u) << "only the readable ones were copied in";
}

// The pickled embeddings of the textual-inversion trainers and of diffusers are kept as they came
// (a recipe names them by the hash of their bytes) and read as their rows.
TEST(EmbeddingLibrary, PickledEmbeddingsAreKeptAsTheyCameAndReadAsTheirRows)
{
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    testsupport::TemporaryDirectory dir;
    ASSERT_EQ(testsupport::runTorchPython(
                  "torch.save({'string_to_token': {'*': 265}, 'string_to_param': {'*': torch.full((2, 768), 0.5)}, "
                  "'name': 'trained', 'step': 3}, 'trained.pt', _use_new_zipfile_serialization=False)\n"
                  "torch.save({'<cat-toy>': torch.full((1024,), 0.25)}, 'learned_embeds.bin')\n",
                  dir.path()),
              0);
    EmbeddingLibrary library(dir / "embeddings");
    const struct {
        const char* file;
        EmbeddingArchitecture architecture;
        int rows;
        float value;
    } cases[] = {
        {"trained.pt", EmbeddingArchitecture::stableDiffusion1, 2, 0.5f},
        {"learned_embeds.bin", EmbeddingArchitecture::stableDiffusion2, 1, 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto added = library.add(dir / c.file);
        EXPECT_EQ(added.architecture, c.architecture);
        EXPECT_EQ(added.file, dir / "embeddings" / c.file);
        EXPECT_EQ(added.hash, sha256Start(dir / c.file));
        const auto read = StableDiffusion::readTextualInversion(added.file);
        const auto& rows = read.inversion.rows.at("emb_params");
        EXPECT_EQ(rows.shape()[0], c.rows);
        EXPECT_EQ(rows.scalars()[0], c.value);
    }
    EXPECT_EQ(library.list().size(), 2u);
}

// A model folder whose text encoders take embedding rows of these widths (0: no such encoder).
fs::path encoderFolder(const fs::path& folder, int first, int second)
{
    for (const auto& [name, width] : {std::pair{"TextEncoder.mlmodelc", first}, std::pair{"TextEncoder2.mlmodelc", second}}) {
        if (width == 0)
            continue;
        fs::create_directories(folder / name);
        std::ofstream(folder / name / "model.json")
            << R"({"inputs": [{"name": "input_ids", "dataType": "float32", "shape": [1, 77]},
                              {"name": "token_vectors", "dataType": "float32", "shape": [1, )"
            << width << R"(]}], "outputs": []})";
    }
    return folder;
}

TEST(EmbeddingLibrary, TheModelsKindIsTheWidthItsTextEncodersTake)
{
    testsupport::TemporaryDirectory dir;
    EXPECT_EQ(embeddingModelClassOf(encoderFolder(dir / "sd1", 768, 0)), EmbeddingModelClass::stableDiffusion1);
    EXPECT_EQ(embeddingModelClassOf(encoderFolder(dir / "sd2", 1024, 0)), EmbeddingModelClass::stableDiffusion2);
    EXPECT_EQ(embeddingModelClassOf(encoderFolder(dir / "xl", 768, 1280)), EmbeddingModelClass::stableDiffusionXL);
    EXPECT_EQ(embeddingModelClassOf(dir / "none"), EmbeddingModelClass::none);
}

TEST(EmbeddingsViewModel, RowsAdditionsAndDeletions)
{
    testsupport::TemporaryDirectory dir;
    EmbeddingsViewModel model(dir / "embeddings");
    EXPECT_EQ(model.rowCount(), 0);
    const fs::path file = embeddingFile(dir / "in", "Detail.safetensors", {{"emb_params", {1, 768}, 0.0f}});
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
