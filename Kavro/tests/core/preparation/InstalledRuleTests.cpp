// The one installed rule and the choice of package: every units choice against what is on the
// disk, asked of everyone who asks (the loader, the installed-answer cache, the filtered catalogue,
// the installed-model scan, the picker's row texts) and of the output size.
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "core/preparation/InstalledModelFolder.h"
#include "core/preparation/ModelCache.h"
#include "core/preparation/PipelineLoader.h"
#include "core/preparation/WorkerModelManager.h"
#include "ui/picker/ModelRowRules.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Kavro::AttentionVariant;
using Kavro::ModelInfo;
using StableDiffusion::MLComputeUnits;

// A 768-pixel model published as original and split-einsum packages, and a model published only
// as split-einsum V2.
ModelInfo ownSizeModel()
{
    ModelInfo model = testsupport::sampleModel("coreml-own768");
    model.supportsAttentionV2 = false;
    model.customSize = Kavro::ModelSize{768, 768};
    return model;
}

ModelInfo v2OnlyModel()
{
    ModelInfo model = testsupport::sampleModel("coreml-v2only");
    model.supportsAttentionV2 = true;
    model.onlySplitEinsumV2available = true;
    return model;
}

// An app over a catalogue of the two models, with the selected one chosen.
struct RuleWorld {
    explicit RuleWorld(const ModelInfo& selected)
    {
        nlohmann::json entries = nlohmann::json::array();
        for (const ModelInfo& model : {ownSizeModel(), v2OnlyModel()})
            entries.push_back(nlohmann::json::parse(model.toJson().dump()));
        const nlohmann::json document = {
            {"entries", entries},
            {"macList", {"coreml-own768", "coreml-v2only"}},
            {"phoneList", {"coreml-own768"}},
            {"roles", {{"macDefault", "coreml-own768"}, {"phoneDefault", "coreml-own768"}}},
        };
        auto parts = testsupport::appParts(root);
        parts.builtInCatalogue =
            std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(document));
        parts.defaults = testsupport::inMemoryDefaults();
        parts.defaults->set(QStringLiteral("model"), QString::fromStdString(selected.modelId));
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
    }

    fs::path models() const { return root.paths().sdModelsFolder(); }

    testsupport::TemporaryAppRoot root;
    testsupport::CapturedConsole console;
    std::unique_ptr<Kavro::AppServices> services;
};

const char* variantName(AttentionVariant variant)
{
    switch (variant) {
    case AttentionVariant::original: return "original";
    case AttentionVariant::splitEinsum: return "splitEinsum";
    case AttentionVariant::splitEinsumV2: return "splitEinsumV2";
    }
    return "?";
}

}  // namespace

TEST(InstalledRule, UnitsAndWhatIsInstalledDecideWhatLoadsDownloadsShowsAndItsSize)
{
    qputenv("KAVRO_MODEL_BASE", "https://models.example/bucket/");
    enum class Disk { nothing, original, splitEinsum, emptyFolder };
    struct Row {
        const char* why;
        ModelInfo model;
        Disk disk;
        MLComputeUnits units;
        AttentionVariant variant;  // what the start-up loads, or downloads
        bool installed;
        int size;
    };
    using U = MLComputeUnits;
    using V = AttentionVariant;
    const ModelInfo own = ownSizeModel();
    const ModelInfo v2 = v2OnlyModel();
    const Row rows[] = {
        // Nothing installed: the units' own package among those published.
        {"nothing, CPU only", own, Disk::nothing, U::cpuOnly, V::original, false, 768},
        {"nothing, CPU and GPU", own, Disk::nothing, U::cpuAndGPU, V::original, false, 768},
        {"nothing, all", own, Disk::nothing, U::all, V::splitEinsum, false, 512},
        {"nothing, Neural Engine", own, Disk::nothing, U::cpuAndNeuralEngine, V::splitEinsum, false, 512},
        // An installed package loads as it is, under every units choice.
        {"original, CPU only", own, Disk::original, U::cpuOnly, V::original, true, 768},
        {"original, CPU and GPU", own, Disk::original, U::cpuAndGPU, V::original, true, 768},
        {"original, all", own, Disk::original, U::all, V::original, true, 768},
        {"original, Neural Engine", own, Disk::original, U::cpuAndNeuralEngine, V::original, true, 768},
        {"split-einsum, CPU only", own, Disk::splitEinsum, U::cpuOnly, V::splitEinsum, true, 512},
        {"split-einsum, CPU and GPU", own, Disk::splitEinsum, U::cpuAndGPU, V::splitEinsum, true, 512},
        {"split-einsum, all", own, Disk::splitEinsum, U::all, V::splitEinsum, true, 512},
        {"split-einsum, Neural Engine", own, Disk::splitEinsum, U::cpuAndNeuralEngine, V::splitEinsum, true, 512},
        // Only split-einsum V2 is published: never a request for another package.
        {"V2 only, CPU only", v2, Disk::nothing, U::cpuOnly, V::splitEinsumV2, false, 512},
        {"V2 only, CPU and GPU", v2, Disk::nothing, U::cpuAndGPU, V::splitEinsumV2, false, 512},
        {"V2 only, all", v2, Disk::nothing, U::all, V::splitEinsumV2, false, 512},
        {"V2 only, Neural Engine", v2, Disk::nothing, U::cpuAndNeuralEngine, V::splitEinsumV2, false, 512},
        // A folder with no model in it is not installed for anyone: it is downloaded again.
        {"empty folder, CPU only", own, Disk::emptyFolder, U::cpuOnly, V::original, false, 768},
        {"empty folder, Neural Engine", own, Disk::emptyFolder, U::cpuAndNeuralEngine, V::splitEinsum, false, 512},
    };
    const Kavro::OutputSizeSettings savedSize = Kavro::currentOutputSizeSettings();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        RuleWorld world(row.model);
        fs::create_directories(world.models());
        if (row.disk == Disk::original)
            testsupport::installPackage(world.models(), row.model, V::original);
        if (row.disk == Disk::splitEinsum)
            testsupport::installPackage(world.models(), row.model, V::splitEinsum);
        if (row.disk == Disk::emptyFolder)
            for (const V variant : Kavro::allAttentionVariants)
                fs::create_directories(world.models() / row.model.packageName(variant));

        // The start-up's loader (the desktop's: the units chosen).
        const Kavro::PipelineLoader loader(row.model, row.units, false, UINT32_MAX, world.services->loaderEnvironment());
        EXPECT_EQ(variantName(loader.variantForComputeUnits()), std::string(variantName(row.variant)));
        EXPECT_EQ(loader.state().kind() == Kavro::PipelineLoader::Phase::Kind::readyOnDisk, row.installed);
        EXPECT_EQ(loader.isModelInstalled(), row.installed);
        if (!row.installed) {
            // The address it would fetch names a published package.
            const auto published = Kavro::publishedVariants(row.model);
            EXPECT_NE(std::find(published.begin(), published.end(), loader.variantForComputeUnits()), published.end());
            EXPECT_EQ(row.model.downloadURL(loader.variantForComputeUnits()).toString().toStdString(),
                      "https://models.example/bucket/" + row.model.packageName(row.variant) + ".zip");
        }

        // Everyone who asks agrees.
        Kavro::GenerationContext& generation = world.services->generationContext();
        generation.setComputeUnits(row.units);
        EXPECT_EQ(world.services->modelCache().isModelDownloaded(row.model), row.installed) << "cache";
        Kavro::FilteredModels& filtered = world.services->filteredModels();
        filtered.setModelFilterOption(Kavro::ModelFilterOption::downloaded);
        const Kavro::ModelList listed = filtered.filteredModels(false);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), row.model) == 1, row.installed) << "filter";
        Kavro::WorkerModelManager scan(*world.services, generation, world.services->modelCache());
        EXPECT_EQ(scan.scanModelsFolder(row.units).contains(QString::fromStdString(row.model.modelId)), row.installed)
            << "scan";

        // What the picker's row shows: the archive's size only when there is something to fetch,
        // and the size of the package it would load.
        EXPECT_EQ(Kavro::ModelRow::downloadSizeText(row.model, row.installed).isEmpty(), row.installed);
        const auto variants = world.services->modelCache().installedVariants(row.model);
        EXPECT_EQ(Kavro::ModelRow::resolutionLabel(row.model, Kavro::packageVariant(row.units, row.model, variants)),
                  QString::number(row.size) + "px");
        // Nothing loaded yet: the output size is that of the package the model would load.
        EXPECT_EQ(Kavro::outputImageSize(), QSizeF(row.size, row.size)) << "output size";
    }
    Kavro::publishOutputSizeSettings(savedSize);
    qunsetenv("KAVRO_MODEL_BASE");
}

TEST(InstalledRule, OnlyARealFolderWithAModelIsInstalled)
{
    testsupport::TemporaryDirectory root;
    const fs::path complete = root / "complete";
    testsupport::writeModelFolderItems(complete);
    const fs::path empty = root / "empty";
    fs::create_directories(empty);
    const fs::path half = root / "half";
    testsupport::writeModelFolderItems(half);
    fs::remove(half / "merges.txt");
    const fs::path link = root / "link";
    fs::create_directory_symlink(complete, link);
    const fs::path file = root / "file";
    testsupport::writeFile(file, "");

    EXPECT_TRUE(Kavro::isInstalledModelFolder(complete));
    EXPECT_FALSE(Kavro::isInstalledModelFolder(empty));
    EXPECT_FALSE(Kavro::isInstalledModelFolder(half));
    EXPECT_FALSE(Kavro::isInstalledModelFolder(link)) << "a link is never followed";
    EXPECT_FALSE(Kavro::isInstalledModelFolder(file));
    EXPECT_FALSE(Kavro::isInstalledModelFolder(root / "missing"));
}
