/*
 * Checks which models FilteredModels keeps for each option, how the network settings change that,
 * and how a refreshed list is published. filteredModels() answers at once, while updateModels()
 * hands the filtering to an executor and assigns the result in a main-queue step. One fixture goes
 * through the whole AppServices with packages on disk; the other gives FilteredModels its own
 * parts and holds each refresh until the test runs it, so the order of steps is fixed. Both use
 * the same seven flagged entries.
 */
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/preparation/ModelCache.h"
#include "core/engine/GenerationContext.h"
#include "core/network/NetworkSettings.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"

#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <deque>

namespace fs = std::filesystem;
using Kavro::AttentionVariant;
using Kavro::FilteredModels;
using Kavro::ModelFilterOption;
using Kavro::ModelInfo;
using Kavro::ModelList;

namespace {

// Cuts the first seven characters, so "coreml-art" becomes "art"; the ids of the seven entries all
// begin that way.
std::vector<std::string> ids(const ModelList& models)
{
    std::vector<std::string> result;
    for (const ModelInfo& model : models)
        result.push_back(model.modelId.substr(std::string("coreml-").size()));
    return result;
}

struct EntryFlags {
    const char* name;
    // Becomes modelVersion, which is what the filter compares to keep the selected model. That is
    // why "sel" and "twin", both with "sel-v", are kept together.
    const char* version;
    bool artistic, realistic, lcm, turbo, quantized;
};

// Seven entries, all in the desktop list in this order. "sel" is the default and usually the
// selected model; "twin" shares its modelVersion under another id.
constexpr EntryFlags entryFlags[] = {
    {"art", "art", true, false, false, false, true},
    {"real", "real", false, true, false, false, false},
    {"lcm", "lcm", false, false, true, false, true},
    {"turbo", "turbo", false, false, false, true, false},
    {"sel", "sel-v", false, false, false, false, false},
    {"twin", "sel-v", false, false, false, false, false},
    {"plain", "plain", false, false, false, false, true},
};

// Throws for an unknown name, so a misspelt one fails the test instead of quietly giving a model
// without flags.
ModelInfo flaggedEntry(const char* name)
{
    for (const auto& flags : entryFlags) {
        // One side is made a std::string because comparing two character pointers would compare
        // addresses, not text.
        if (std::string(flags.name) != name)
            continue;
        ModelInfo model = testsupport::sampleModel(std::string("coreml-") + flags.name);
        model.modelVersion = flags.version;
        model.isArtistic = flags.artistic;
        model.isRealistic = flags.realistic;
        model.isLCM = flags.lcm;
        model.isTurboXL = flags.turbo;
        model.quantized = flags.quantized;
        return model;
    }
    throw std::invalid_argument(name);
}

std::shared_ptr<const Kavro::BuiltInCatalogue> filterCatalogue()
{
    nlohmann::json entries = nlohmann::json::array(), list = nlohmann::json::array();
    for (const auto& flags : entryFlags) {
        entries.push_back(nlohmann::json::parse(flaggedEntry(flags.name).toJson().dump()));
        list.push_back(std::string("coreml-") + flags.name);
    }
    // Both platforms get the same list and the same default, so the results do not depend on the
    // device profile. The default is the model used when nothing valid is stored.
    return std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(
        {{"entries", entries}, {"macList", list}, {"phoneList", list}, {"roles", {{"macDefault", "coreml-sel"}, {"phoneDefault", "coreml-sel"}}}}));
}

class FilteredCatalogueTest : public ::testing::Test {
protected:
    // Sets up four kinds of installed state, and the order of asking and installing is what makes
    // them. Art and real are never asked about, so the cache has no answer for them. Lcm is asked
    // while its folder exists and turbo while it has none, so both remembered answers are out of
    // date afterwards.
    FilteredCatalogueTest()
    {
        auto parts = testsupport::appParts(root);
        parts.builtInCatalogue = filterCatalogue();
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
        services->defaults().set(Kavro::Settings::modelKey, QStringLiteral("coreml-sel"));
        // Built from the services' defaults, so it has to come after the services; it is also
        // declared after them and is therefore destroyed first.
        remoteWorker = std::make_unique<Kavro::RemoteWorkerSettings>(services->defaults());
        services->filteredModels().observeNetworkSettings(remoteGen, *remoteWorker);

        // The hub's compute units (CPU and Neural Engine) select the split-einsum V2 package.
        const fs::path models = root.paths().sdModelsFolder();
        testsupport::installPackage(models, flaggedEntry("art"));
        // Installed only in the package another compute-unit choice prefers: installed all the same.
        testsupport::installPackage(models, flaggedEntry("real"), AttentionVariant::original);
        // Remembered as installed, then its folder went away.
        testsupport::installPackage(models, flaggedEntry("lcm"));
        // The call itself makes the cache remember true, so it cannot be left out or moved below
        // the removal. A constructor can use EXPECT here but not ASSERT, which needs to return.
        EXPECT_TRUE(services->modelCache().isModelDownloaded(flaggedEntry("lcm")));
        fs::remove_all(models / flaggedEntry("lcm").packageName(AttentionVariant::splitEinsumV2));
        // Remembered as missing, then installed.
        EXPECT_FALSE(services->modelCache().isModelDownloaded(flaggedEntry("turbo")));
        testsupport::installPackage(models, flaggedEntry("turbo"));
    }

    FilteredModels& filtered() { return services->filteredModels(); }

    testsupport::TemporaryAppRoot root;
    std::unique_ptr<Kavro::AppServices> services;
    Kavro::RemoteGenSettings remoteGen;
    std::unique_ptr<Kavro::RemoteWorkerSettings> remoteWorker;
};

Kavro::NembaModel nembaModel(const char* id, int count = 1) { return {QString::fromUtf8(id), count}; }

TEST_F(FilteredCatalogueTest, EachOptionKeepsWhatThePartSays)
{
    using O = ModelFilterOption;
    const std::vector<std::string> everything{"art", "real", "lcm", "turbo", "sel", "twin", "plain"};
    // Artist mode means remoteGen on with worker off. Quantized entries go only in artist mode
    // with plus on: of the seven, art, lcm and plain are quantized, which leaves real, turbo, sel
    // and twin. With worker on, the local folders count and nothing quantized is removed.
    const struct {
        const char* why;
        O option;
        bool remoteGen, plus, worker;
        // Names what the network offers and matters only for the downloaded option in artist mode.
        // The result follows the catalogue, so plain listed before real still comes out as real,
        // plain.
        std::vector<Kavro::NembaModel> network;
        // Adds the entries that share the selected model's version, at their catalogue positions.
        // It has no effect on the downloaded option, where sel stays out even with true, and the
        // quantized removal can still take the kept model away, as the last row shows.
        bool keepSelected;
        // Selects the model to keep; an id that the catalogue does not know gives the default,
        // coreml-sel.
        const char* storedModel;
        std::vector<std::string> expected;
    } rows[] = {
        {"all: the whole catalogue in its order", O::all, false, false, false, {}, true, "coreml-sel", everything},
        {"all in artist mode with the fast tier drops quantized entries", O::all, true, true, false, {}, true, "coreml-sel",
         {"real", "turbo", "sel", "twin"}},
        {"all in artist mode without the fast tier", O::all, true, false, false, {}, false, "coreml-sel", everything},
        {"the fast tier alone, without remote generation, removes nothing", O::all, false, true, false, {}, false,
         "coreml-sel", everything},
        {"downloaded on the device: cache true (folder gone), disk for the cached false, any variant", O::downloaded,
         false, false, false, {}, true, "coreml-sel", {"art", "real", "lcm", "turbo"}},
        {"downloaded in artist mode: what the network names, repeated and unknown ids ignored", O::downloaded, true, false,
         false, {nembaModel("coreml-plain", 0), nembaModel("coreml-unknown"), nembaModel("coreml-real"), nembaModel("coreml-plain")},
         false, "coreml-sel", {"real", "plain"}},
        {"downloaded in artist mode, fast tier: quantized ones go too", O::downloaded, true, true, false,
         {nembaModel("coreml-plain"), nembaModel("coreml-real")}, false, "coreml-sel", {"real"}},
        {"downloaded in artist mode with an empty network list", O::downloaded, true, false, false, {}, true, "coreml-sel", {}},
        {"worker mode tests local folders and removes nothing", O::downloaded, true, true, true,
         {nembaModel("coreml-real")}, true, "coreml-sel", {"art", "real", "lcm", "turbo"}},
        {"worker mode, all: no quantized removal", O::all, true, true, true, {}, true, "coreml-sel", everything},
        {"artistic, keeping the selected model by modelVersion", O::isArtistic, false, false, false, {}, true, "coreml-sel",
         {"art", "sel", "twin"}},
        {"artistic without keeping", O::isArtistic, false, false, false, {}, false, "coreml-sel", {"art"}},
        {"photorealistic, keeping", O::isRealistic, false, false, false, {}, true, "coreml-sel", {"real", "sel", "twin"}},
        {"LCM and Turbo, keeping, at catalogue positions", O::lcmTurbo, false, false, false, {}, true, "coreml-sel",
         {"lcm", "turbo", "sel", "twin"}},
        {"LCM and Turbo without keeping", O::lcmTurbo, false, false, false, {}, false, "coreml-sel", {"lcm", "turbo"}},
        {"the kept model is the selected one: another stored model", O::isArtistic, false, false, false, {}, true,
         "coreml-plain", {"art", "plain"}},
        {"a stored model not in the catalogue falls back to the default", O::isRealistic, false, false, false, {}, true,
         "coreml-gone", {"real", "sel", "twin"}},
        {"keeping in artist mode with the fast tier: the quantized selected model goes", O::isArtistic, true, true, false, {},
         true, "coreml-plain", {}},
    };
    // All rows share one fixture, so each row sets all the inputs again and nothing carries over
    // from the row before.
    for (const auto& row : rows) {
        remoteGen.setUseRemoteGen(row.remoteGen);
        remoteGen.setUseNembaPlus(row.plus);
        remoteWorker->setRemoteWorkerModeIsOn(row.worker);
        remoteWorker->setAvailableModelsInNemba(row.network);
        services->defaults().set(Kavro::Settings::modelKey, QString::fromUtf8(row.storedModel));
        filtered().setModelFilterOption(row.option);
        EXPECT_EQ(ids(filtered().filteredModels(row.keepSelected)), row.expected) << row.why;
    }
    // Filtering asks nothing of the cache it does not already know.
    EXPECT_EQ(services->modelCache().cachedAnswer("turbo"), false);
    // Art was found on disk by the rows above, yet no answer was remembered. In the same way turbo
    // is still remembered as missing although its package exists by now.
    EXPECT_EQ(services->modelCache().cachedAnswer("art"), std::nullopt);
    // Runs whatever the changed settings and options left on the main queue while the fixture
    // still exists.
    testsupport::runMainQueueUntilIdle();
}

TEST(ModelFilterOptionValues, RawTextsOrderAndExactLookup)
{
    const auto cases = Kavro::allCases<ModelFilterOption>();
    const std::vector<QString> texts{"All models", "Models installed on-device", "Artistic models",
                                     "Photorealistic models", "LCM & SDXL-Turbo models"};
    // The loop indexes both lists, so their sizes must agree before it starts.
    ASSERT_EQ(cases.size(), texts.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Kavro::id(cases[i]), texts[i]);
        EXPECT_EQ(Kavro::fromRawValue<ModelFilterOption>(texts[i]), cases[i]);
    }
    // Near misses: another letter case, a trailing blank, an empty text, the start of a valid text
    // and the name of the enumerator. None of them may match.
    for (const char* unknown : {"all models", "All models ", "", "All", "downloaded"})
        EXPECT_EQ(Kavro::fromRawValue<ModelFilterOption>(QString::fromUtf8(unknown)), std::nullopt) << unknown;
}

// FilteredModels over the fixture services, with refreshes held until the test runs them.
class FilteredRefreshTest : public ::testing::Test {
protected:
    // Replaces the parts that would make the result vary. The cache has no answer, so the
    // downloaded option must turn to the disk test, which knows coreml-real alone. The executor
    // only stores the task, so no filtering happens until runHeld.
    FilteredRefreshTest()
    {
        auto parts = testsupport::appParts(root);
        parts.builtInCatalogue = filterCatalogue();
        services = std::make_unique<Kavro::AppServices>(std::move(parts));
        FilteredModels::Parts filterParts;
        filterParts.catalogue = &services->catalogue();
        filterParts.settings = &services->settings();
        filterParts.cachedAnswer = [](const std::string&) { return std::optional<bool>(); };
        filterParts.isInstalledOnDisk = [](const ModelInfo& model) { return model.modelId == "coreml-real"; };
        filterParts.executor = [this](std::function<void()> task) { held.push_back(std::move(task)); };
        filtered = std::make_unique<FilteredModels>(std::move(filterParts));
    }

    // Moves the task out and leaves an empty slot, so the other indexes do not shift and the
    // captures are released when the call ends. Running the same index twice throws, because an
    // empty std::function cannot be called.
    void runHeld(std::size_t index)
    {
        auto task = std::move(held.at(index));
        held.at(index) = nullptr;
        task();
    }

    testsupport::TemporaryAppRoot root;
    // Owns the catalogue and the settings that filtered only points to, so it must be declared
    // before it and destroyed after it.
    std::unique_ptr<Kavro::AppServices> services;
    // The executor appends here through the fixture, so this too must outlive filtered.
    std::deque<std::function<void()>> held;
    std::unique_ptr<FilteredModels> filtered;
};

TEST_F(FilteredRefreshTest, TheLastMainThreadStepDecides)
{
    QSignalSpy changes(filtered.get(), &FilteredModels::modelsChanged);
    int completions = 0;
    filtered->updateModels();
    filtered->updateModels([&] {
        ++completions;
        // The completion sees its own list assigned.
        EXPECT_EQ(ids(filtered->models()), (std::vector<std::string>{"real"}));
    });
    // Both calls are held and neither replaces the other.
    ASSERT_EQ(held.size(), 2u);
    // The later call finishes first; the earlier one's main-thread step comes last and wins.
    filtered->setModelFilterOption(ModelFilterOption::downloaded);
    // The option is read when the task runs, not when updateModels was called. This task therefore
    // sees the downloaded option and yields real, while the next sees isArtistic and yields art
    // plus the two that share the default's version.
    runHeld(1);
    filtered->setModelFilterOption(ModelFilterOption::isArtistic);
    runHeld(0);
    EXPECT_TRUE(filtered->models().empty()) << "nothing is assigned before the main queue runs";
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(ids(filtered->models()), (std::vector<std::string>{"art", "sel", "twin"}));
    EXPECT_EQ(completions, 1);
    // The lists assigned are real alone and then art, sel and twin. They differ from each other
    // and from the empty start, so both assignments notify.
    EXPECT_EQ(changes.count(), 2);
}

TEST_F(FilteredRefreshTest, PropertiesNotifyOnlyOnRealChanges)
{
    QSignalSpy models(filtered.get(), &FilteredModels::modelsChanged);
    QSignalSpy option(filtered.get(), &FilteredModels::modelFilterOptionChanged);
    QSignalSpy request(filtered.get(), &FilteredModels::shouldUpdateFilteredModelsChanged);
    testsupport::CapturedConsole console;

    // Of the three calls, only the second changes anything: the first sets the current option, and
    // the last differs from a valid text in its first letter and is refused.
    filtered->setModelFilterOption(ModelFilterOption::all);  // already all
    filtered->setModelFilterOptionRawValue(QStringLiteral("Artistic models"));
    filtered->setModelFilterOptionRawValue(QStringLiteral("artistic models"));  // refused
    EXPECT_EQ(filtered->modelFilterOption(), ModelFilterOption::isArtistic);
    EXPECT_EQ(option.count(), 1);
    EXPECT_TRUE(console.contains("Unknown model filter option: artistic models"));

    // The request flag is only a flag here: the model picker answers it.
    filtered->setShouldUpdateFilteredModels(true);
    filtered->setShouldUpdateFilteredModels(true);
    filtered->setShouldUpdateFilteredModels(false);
    // Setting true, true and false makes two changes, as the repeated true is silent.
    EXPECT_EQ(request.count(), 2);
    EXPECT_TRUE(held.empty()) << "no refresh starts on the request flag";

    for (int i = 0; i < 2; ++i) {
        filtered->updateModels();
        // The newest task is at the end, because tasks already run leave their empty slots in the
        // queue.
        runHeld(held.size() - 1);
        testsupport::runMainQueueUntilIdle();
    }
    EXPECT_EQ(models.count(), 1) << "the same list again is no change";
    const QVariantList published = filtered->modelsValue();
    ASSERT_EQ(published.size(), 3);
    // The artistic filter with the default selected gives art, sel and twin, so position 1 is sel,
    // whose version differs from its id.
    EXPECT_EQ(published[1].toMap().value("modelId").toString(), "coreml-sel");
    EXPECT_EQ(published[1].toMap().value("modelVersion").toString(), "sel-v");
}

// The test owns the held task, so it can destroy the object first and run the refresh afterwards.
// Neither the filtering nor the main-queue step may touch the object then, and the completion is
// dropped too.
TEST_F(FilteredRefreshTest, ARefreshOutlivingTheObjectPublishesNothing)
{
    filtered->updateModels([] { ADD_FAILURE() << "completion after destruction"; });
    filtered.reset();
    runHeld(0);
    testsupport::runMainQueueUntilIdle();
}

// A units change recomputes the published list, as a filter change does, and the views that
// filter for themselves are told.
TEST_F(FilteredCatalogueTest, AUnitsChangeRecomputesTheList)
{
    filtered().setModelFilterOption(ModelFilterOption::downloaded);
    bool done = false;
    filtered().updateModels([&] { done = true; });
    testsupport::serveMainThreadUntil([&] { return done; });
    // Lcm is in this list only through its remembered answer, as its folder is already gone. That
    // makes the change below visible.
    ASSERT_EQ(ids(filtered().models()), (std::vector<std::string>{"art", "real", "lcm", "turbo"}));

    // The disk changes and the remembered answers go (as a rescan does); then the units change.
    services->modelCache().clear();
    // With the answers cleared, the disk alone decides: lcm drops out because its folder is
    // missing, and art because this was its only package. Real and turbo still have theirs.
    fs::remove_all(root.paths().sdModelsFolder() / flaggedEntry("art").packageName(AttentionVariant::splitEinsumV2));
    // Both spies start after the first list was published, so they count what the units change
    // causes and nothing earlier.
    QSignalSpy published(&filtered(), &FilteredModels::modelsChanged);
    QSignalSpy told(&filtered(), &FilteredModels::filterInputsChanged);
    services->generationContext().setComputeUnits(StableDiffusion::MLComputeUnits::cpuOnly);
    // Checked before the main queue is served, so this signal comes directly from the call, while
    // the recomputed list arrives later.
    EXPECT_EQ(told.count(), 1);
    testsupport::serveMainThreadUntil([&] { return published.count() > 0; });
    EXPECT_EQ(ids(filtered().models()), (std::vector<std::string>{"real", "turbo"}))
        << "recomputed; the models installed in any variant stay under every units choice";
    testsupport::runMainQueueUntilIdle();
}

TEST(FilteredCatalogueApp, UpdateModelsFiltersOnAWorkerAndPublishesOnTheMainThread)
{
    testsupport::TemporaryAppRoot root;
    auto parts = testsupport::appParts(root);
    parts.builtInCatalogue = filterCatalogue();
    Kavro::AppServices services(std::move(parts));
    FilteredModels& filtered = services.filteredModels();
    // The services must hand out one shared object, or a caller could wait for a refresh on one
    // and read the list from another.
    EXPECT_EQ(&filtered, &services.filteredModels());
    EXPECT_EQ(filtered.thread(), QThread::currentThread());
    // A plain bool is enough here: the completion runs on the main thread, the same one that tests
    // it in the loop below.
    bool done = false;
    filtered.updateModels([&] { done = true; });
    testsupport::serveMainThreadUntil([&] { return done; });
    // No option was set, so the default one, all, applies and the seven entries come through.
    EXPECT_EQ(filtered.models().size(), std::size(entryFlags));
    // Without the shared network settings the network side reads as switched off.
    EXPECT_FALSE(filtered.networkState().useRemoteGen);
}

}  // namespace
