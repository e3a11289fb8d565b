// The graph an API run is kept with in the history: unset values shown as the model's defaults.

#include "server/ApiRuns.h"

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
