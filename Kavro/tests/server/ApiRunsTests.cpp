// The graph an API run is kept with in the history: unset values shown as the model's defaults.

#include "server/ApiRuns.h"
#include "server/ComfyNodes.h"

#include <gtest/gtest.h>

namespace {

using namespace Kavro::Server;
using json = nlohmann::json;

ServerCatalogue lcmCatalogue()
{
    ServerCatalogue catalogue{{QStringLiteral("tiny"), QStringLiteral("fast")}, {}, {}, {QStringLiteral("canny")}, {}};
    catalogue.checkpointTraits[QStringLiteral("fast")] = {true, QSize(768, 768), false};
    return catalogue;
}

const json& samplerOf(const json& graph) { return graph.at("sampler").at("inputs"); }

TEST(ApiRunGraph, UnsetValuesShowTheModelsDefaults)
{
    Kavro::GenerationSettings job;
    job.model = QStringLiteral("fast");
    job.prompt = QStringLiteral("a lighthouse");
    const auto graph = jobGraph(job, {}, lcmCatalogue());
    EXPECT_EQ(samplerOf(graph).at("sampler_name"), "lcm") << "an LCM model runs its own sampler";
    EXPECT_EQ(samplerOf(graph).at("steps"), 3);
    EXPECT_NEAR(samplerOf(graph).at("cfg").get<double>(), 1.015, 1e-6);
    EXPECT_EQ(graph.at("latent").at("inputs").at("width"), 768) << "no size: the model's own";

    job.model = QStringLiteral("tiny");
    const auto plain = jobGraph(job, {}, lcmCatalogue());
    EXPECT_EQ(samplerOf(plain).at("sampler_name"), "euler") << "ComfyUI has no name for the app's own solver";
    EXPECT_EQ(samplerOf(plain).at("steps"), 20);
    EXPECT_EQ(plain.at("latent").at("inputs").at("width"), 512) << "a model whose size is not known";
}

}  // namespace

// ComfyUI's KSampler names for the samplers and schedules Kavro runs, in its own order; its "ddim"
// (its Euler) and "ipndm" are not among them.
TEST(ComfyNames, KSamplerListsWhatKavroRunsInComfyUIsOrder)
{
    using namespace Kavro::Server;
    using Kavro::StableDiffusionScheduler;
    using Kavro::TimeStepSpacing;
    EXPECT_EQ(samplerNames(), (std::vector<std::string>{"euler", "euler_cfg_pp", "euler_ancestral", "euler_ancestral_cfg_pp", "heun",
                                                        "dpm_2", "dpm_2_ancestral", "lms", "dpmpp_2s_ancestral",
                                                        "dpmpp_2s_ancestral_cfg_pp", "dpmpp_sde", "dpmpp_2m", "dpmpp_2m_cfg_pp",
                                                        "dpmpp_2m_sde", "dpmpp_2m_sde_heun", "dpmpp_3m_sde", "lcm", "deis", "uni_pc",
                                                        "uni_pc_bh2", "tcd"}));
    const std::vector<std::pair<std::string, StableDiffusionScheduler>> samplers{
        {"heun", StableDiffusionScheduler::heun}, {"dpm_2", StableDiffusionScheduler::dpm2},
        {"dpm_2_ancestral", StableDiffusionScheduler::dpm2Ancestral}, {"dpmpp_2s_ancestral", StableDiffusionScheduler::dpmpp2SAncestral},
        {"dpmpp_sde", StableDiffusionScheduler::dpmppSDE}, {"dpmpp_3m_sde", StableDiffusionScheduler::dpmpp3MSDE},
        {"uni_pc", StableDiffusionScheduler::uniPC}, {"uni_pc_bh2", StableDiffusionScheduler::uniPCBH2},
        {"deis", StableDiffusionScheduler::deis}, {"tcd", StableDiffusionScheduler::tcd},
        {"euler_cfg_pp", StableDiffusionScheduler::eulerCFGPP}, {"euler_ancestral_cfg_pp", StableDiffusionScheduler::eulerAncestralCFGPP},
        {"dpmpp_2m_cfg_pp", StableDiffusionScheduler::dpmpp2MCFGPP},
        {"dpmpp_2s_ancestral_cfg_pp", StableDiffusionScheduler::dpmpp2SAncestralCFGPP},
        {"dpmpp_2m_sde_heun", StableDiffusionScheduler::dpmpp2MSDEHeun}};
    for (const auto& [name, scheduler] : samplers)
        EXPECT_EQ(schedulerForComfySampler(name), scheduler) << name;
    EXPECT_FALSE(schedulerForComfySampler("ddim"));
    EXPECT_FALSE(schedulerForComfySampler("ipndm"));
    EXPECT_EQ(spacingForComfyScheduler("kl_optimal"), TimeStepSpacing::klOptimal) << "ComfyUI's, ending at 0";
    EXPECT_EQ(spacingForComfyScheduler("normal"), TimeStepSpacing::normal);
}
