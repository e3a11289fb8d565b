#include "core/preparation/PipeStates.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"

#include <gtest/gtest.h>

namespace {

using Kavro::PipelineLoader;
using Kavro::PipelineState;
using Kavro::PipeStates;
using Phase = Kavro::PipelineLoader::Phase;
using PhaseKind = Kavro::PipelineLoader::Phase::Kind;

std::string describe(const PipelineState& state)
{
    switch (state.kind()) {
    case PipelineState::Kind::downloading: return "downloading " + std::to_string(int(state.fraction() * 100));
    case PipelineState::Kind::failed: return "failed";
    case PipelineState::Kind::uncompressing: return "uncompressing";
    case PipelineState::Kind::loading: return "loading";
    case PipelineState::Kind::ready: return "ready";
    }
    return "?";
}

class PipeStatesTest : public ::testing::Test {
protected:
    std::shared_ptr<PipelineLoader> loaderFor(const std::string& modelId)
    {
        return std::make_shared<PipelineLoader>(testsupport::sampleModel(modelId), Kavro::MLComputeUnits::cpuOnly,
                                                true, UINT32_MAX, PipelineLoader::Environment{root.paths()});
    }

    // Starts a preparation of `modelId` as the start-up view does.
    void start(const std::string& modelId)
    {
        states.beginPreparation();
        states.setPipelineDownloader(loaderFor(modelId));
    }

    // Applies phases and returns the state after each, with the flag.
    std::vector<std::string> apply(const std::vector<Phase>& phases)
    {
        std::vector<std::string> seen;
        for (const Phase& phase : phases) {
            states.applyPreparationPhase(phase);
            seen.push_back(describe(states.pipelineDownloaderState())
                           + (states.didCancelDownload() ? " (cancelled)" : ""));
        }
        return seen;
    }

    testsupport::TemporaryAppRoot root;
    PipeStates states;
};

TEST_F(PipeStatesTest, PhaseSequencesMapOntoTheState)
{
    const struct {
        const char* why;
        std::vector<Phase> phases;
        std::vector<std::string> states;
    } rows[] = {
        {"already on disk",
         {Phase::of(PhaseKind::readyOnDisk), Phase::of(PhaseKind::loaded)},
         {"loading", "ready"}},
        {"fresh install",
         {Phase::of(PhaseKind::waitingToDownload), Phase::downloading(0), Phase::downloading(0.5), Phase::downloading(1),
          Phase::of(PhaseKind::uncompressing), Phase::of(PhaseKind::readyOnDisk), Phase::of(PhaseKind::loaded)},
         {"downloading 0", "downloading 0", "downloading 50", "downloading 100", "uncompressing", "loading",
          "ready"}},
        {"a failure keeps the last value",
         {Phase::downloading(0), Phase::downloading(0.25),
          Phase::failed(std::make_exception_ptr(std::runtime_error("HTTP 404")))},
         {"downloading 0", "downloading 25", "downloading 25"}},
    };
    for (const auto& row : rows) {
        start("coreml-one");
        EXPECT_EQ(apply(row.phases), row.states) << row.why;
    }
}

TEST_F(PipeStatesTest, SelectionSilencesOnlyAnAbandonedTransfer)
{
    // Before any preparation nothing is under way and no row is busy.
    EXPECT_FALSE(states.isDownloadUnderWay());
    EXPECT_FALSE(states.isDownloading("coreml-one"));
    EXPECT_FALSE(states.isLoading("coreml-one"));
    states.modelSelected("coreml-two");
    EXPECT_FALSE(states.didCancelDownload());

    // At `downloading` 0 the transfer has not reported yet: the switch is not silenced.
    start("coreml-one");
    apply({Phase::downloading(0)});
    states.modelSelected("coreml-two");
    EXPECT_FALSE(states.didCancelDownload());
    EXPECT_FALSE(states.preparationFailed());

    // During the transfer: silenced, once; the same model is no switch.
    apply({Phase::downloading(0.3)});
    EXPECT_TRUE(states.isDownloading("coreml-one"));
    EXPECT_FALSE(states.isDownloading("coreml-two"));
    states.modelSelected("coreml-one");
    EXPECT_FALSE(states.didCancelDownload());
    states.modelSelected("coreml-two");
    EXPECT_TRUE(states.didCancelDownload());
    EXPECT_TRUE(states.preparationFailed());
    EXPECT_FALSE(states.didCancelDownload());
    EXPECT_EQ(describe(states.pipelineDownloaderState()), "downloading 30");

    // During the unpack: set, and cleared by the next loader's first unpack, disk or load phase.
    apply({Phase::of(PhaseKind::uncompressing)});
    states.modelSelected("coreml-two");
    EXPECT_TRUE(states.didCancelDownload());
    start("coreml-two");
    EXPECT_TRUE(states.didCancelDownload());
    EXPECT_EQ(apply({Phase::of(PhaseKind::readyOnDisk)}), std::vector<std::string>{"loading"});
    EXPECT_TRUE(states.isLoading("coreml-two"));
    EXPECT_FALSE(states.canSwitchModels());
    EXPECT_TRUE(states.isBusy());
}

TEST_F(PipeStatesTest, BeginningAPreparationCancelsTheOldTransferAndResets)
{
    start("coreml-one");
    apply({Phase::downloading(0.4)});
    states.beginPreparation();
    EXPECT_EQ(states.pipelineDownloader(), nullptr);
    EXPECT_EQ(describe(states.pipelineDownloaderState()), "downloading 0");
    EXPECT_FALSE(states.isBusy());
}

}  // namespace
