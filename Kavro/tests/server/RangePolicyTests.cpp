// One table of doors and values beyond their ranges: every door judges by the same ranges, the
// doors that read requests from outside refuse (each in its own words), and the window and a
// recipe read into a run bring the value in and say so.

#include "core/engine/GenerationContext.h"
#include "core/engine/ResultStores.h"
#include "core/engine/WindowSettings.h"
#include "core/request/RangePolicy.h"
#include "core/request/RequestPreparation.h"
#include "platform/UserDefaults.h"
#include "server/ApiRuns.h"
#include "server/GraphChecker.h"
#include "server/OpenAiImagesApi.h"
#include "server/WebUiApi.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <functional>

namespace {

using namespace Kavro;
using namespace Kavro::Server;
using json = nlohmann::json;

ServerCatalogue rangeCatalogue()
{
    ServerCatalogue catalogue{{QStringLiteral("tiny"), QStringLiteral("fast")}, {}, {}, {QStringLiteral("canny")}, {}};
    catalogue.checkpointTraits[QStringLiteral("fast")] = {true, QSize(512, 512), false};
    return catalogue;
}

std::string rangePng()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
}

// What a door made of the input: its refusal, or the notices of a run that goes ahead.
struct RangeOutcome {
    bool refused = false;
    std::string said;
};

RangeOutcome rangeWebUi(json body)
{
    body["prompt"] = "a lighthouse";
    const auto made = webUiJob(body, false, rangeCatalogue(), QStringLiteral("tiny"), 1000);
    if (const auto* error = std::get_if<WebUiError>(&made))
        return {true, error->detail};
    return {};
}

RangeOutcome rangeOpenAi(json extension, const QString& model = QStringLiteral("tiny"))
{
    OpenAiImageRequest request;
    request.prompt = QStringLiteral("a lighthouse");
    request.extension = std::move(extension);
    request.model = model;
    const auto made = openAiJob(request, rangeCatalogue(), 1000);
    if (const auto* error = std::get_if<OpenAiError>(&made))
        return {true, error->param + ": " + error->message};
    return {};
}

// ComfyUI's KSampler with `inputs` changed, on `model`.
RangeOutcome rangeComfy(const QString& model, const json& inputs)
{
    GenerationSettings job;
    job.model = model;
    job.prompt = QStringLiteral("a lighthouse");
    job.seed = 5;
    auto graph = jobGraph(job, {}, rangeCatalogue());
    for (const auto& [name, value] : inputs.items())
        graph["sampler"]["inputs"][name] = value;
    const CheckContext context{{rangeCatalogue(), {}}, 1000};
    const auto checked = checkPrompt(graph, context);
    if (const auto* refusal = std::get_if<PromptRefusal>(&checked))
        return {true, refusal->body().dump()};
    return {};
}

// The window's request, made by its door from controls that hold `change`.
RangeOutcome rangeWindow(const std::function<void(GenerationContext&)>& change)
{
    const auto defaults = UserDefaults::inMemory();
    ToolState tools(*defaults);
    GenerationContext controls(*defaults, DeviceProfile(DeviceIdiom::desktop, 0), nullptr, &tools);
    change(controls);
    return {false, windowRequest(controls).notices.join(QStringLiteral("; ")).toStdString()};
}

// A saved picture's recipe read into a run on a model with `defaults`.
RangeOutcome rangeRecipe(const std::function<void(GenerationSettings&)>& change, ModelDefaults defaults = plainModelDefaults)
{
    GenerationSettings settings;
    change(settings);
    return {false, judgeSettings(settings, defaults, RangePolicy::clamp).join(QStringLiteral("; ")).toStdString()};
}

TEST(RangePolicy, EveryDoorJudgesByTheOneTableAndSaysWhatItDecided)
{
    const auto lcmRequest = [](float guidance) {
        return [guidance](GenerationContext& c) {
            c.setScheduler(StableDiffusionScheduler::lcmScheduler);
            c.setSteps(3);
            c.setGuidanceScale(guidance);
        };
    };
    struct Row {
        const char* door;
        const char* input;
        std::function<RangeOutcome()> run;
        bool refused;
        std::string says;
    };
    const Row rows[] = {
        // cfg 30: beyond the table's 20 at every door.
        {"web UI", "cfg 30", [] { return rangeWebUi({{"cfg_scale", 30}}); }, true, "cfg_scale: must be from 0.1 to 20"},
        {"OpenAI", "cfg 30", [] { return rangeOpenAi({{"guidance", 30}}); }, true,
         "kavro.guidance: Invalid 'kavro.guidance': expected a number from 0.1 to 20."},
        {"ComfyUI", "cfg 30", [] { return rangeComfy(QStringLiteral("tiny"), {{"cfg", 30}}); }, true, "Value 30.0 bigger than max of 20.0"},
        {"window", "cfg 30", [] { return rangeWindow([](GenerationContext& c) { c.setGuidanceScale(30); }); }, false,
         "CFG scale 30 is beyond what the control allows: set to 20"},
        {"recipe", "cfg 30", [] { return rangeRecipe([](GenerationSettings& s) { s.guidanceScale = 30; }); }, false,
         "CFG scale 30 is beyond what the control allows: set to 20"},
        // The LCM sampler narrows the ranges at every door.
        {"web UI", "LCM model, cfg 10", [] { return rangeWebUi({{"override_settings", {{"sd_model_checkpoint", "fast"}}}, {"cfg_scale", 10}, {"steps", 4}, {"sampler_name", "LCM"}}); },
         true, "cfg_scale: must be from 0.1 to 5"},
        {"OpenAI", "LCM model, 40 steps", [] { return rangeOpenAi({{"steps", 40}}, QStringLiteral("fast")); }, true,
         "kavro.steps: Invalid 'kavro.steps': expected a number from 1 to 16."},
        {"ComfyUI", "LCM sampler, cfg 10", [] { return rangeComfy(QStringLiteral("fast"), {{"cfg", 10}}); }, true,
         "cfg 10 is outside 0.1 … 5 with this sampler and scheduler"},
        {"window", "LCM sampler, cfg 10", [=] { return rangeWindow(lcmRequest(10)); }, false,
         "CFG scale 10 is beyond what the control allows: set to 5"},
        {"recipe", "LCM model, cfg 10", [] { return rangeRecipe([](GenerationSettings& s) { s.guidanceScale = 10; }, defaultsForModel(true, false)); },
         false, "CFG scale 10 is beyond what the control allows: set to 5"},
        // Steps, the batch, clip skip and a ControlNet's weight.
        {"web UI", "500 steps", [] { return rangeWebUi({{"steps", 500}}); }, true, "steps: must be from 1 to 150"},
        {"OpenAI", "500 steps", [] { return rangeOpenAi({{"steps", 500}}); }, true,
         "kavro.steps: Invalid 'kavro.steps': expected a number from 1 to 150."},
        {"window", "500 steps", [] { return rangeWindow([](GenerationContext& c) { c.setSteps(500); }); }, false,
         "Steps 500 is beyond what the control allows: set to 150"},
        {"web UI", "clip skip 13", [] { return rangeWebUi({{"clip_skip", 13}}); }, true, "clip_skip"},
        {"recipe", "clip skip 13", [] { return rangeRecipe([](GenerationSettings& s) { s.clipSkip = 13; }); }, false,
         "Clip skip 13 is beyond what the control allows: set to 12"},
        {"web UI", "ControlNet weight 5",
         [] {
             return rangeWebUi({{"alwayson_scripts",
                            {{"controlnet", {{"args", json::array({{{"model", "canny"}, {"image", rangePng()}, {"weight", 5}}})}}}}}});
         },
         true, "controlnet.weight: must be from 0 to 2"},
        {"recipe", "ControlNet weight 5",
         [] {
             return rangeRecipe([](GenerationSettings& s) {
                 ControlNetUse use;
                 use.weight = 5.0;
                 s.controlNets.push_back(use);
             });
         },
         false, "ControlNet weight 5 is beyond what the control allows: set to 2"},
        // A ControlNet that ends before it starts is taken, as ComfyUI and the web UI take it.
        {"web UI", "ControlNet end before its start",
         [] {
             return rangeWebUi({{"alwayson_scripts",
                                 {{"controlnet", {{"args", json::array({{{"model", "canny"}, {"image", rangePng()}, {"guidance_start", 0.6},
                                                                        {"guidance_end", 0.3}}})}}}}}});
         },
         false, ""},
        // Limits no run passes, under either policy.
        {"window", "no steps", [] { return rangeWindow([](GenerationContext& c) { c.setSteps(0); }); }, true,
         "is not a whole number of at least 1"},
        {"recipe", "a strength of 1.5", [] { return rangeRecipe([](GenerationSettings& s) { s.strength = 1.5; }); }, true,
         "The strength 1.5 is outside 0 … 1"},
    };
    for (const Row& row : rows) {
        RangeOutcome outcome;
        try {
            outcome = row.run();
        } catch (const GenerationRequestError& error) {
            outcome = {true, error.what()};
        }
        EXPECT_EQ(outcome.refused, row.refused) << row.door << ", " << row.input << ": " << outcome.said;
        EXPECT_NE(outcome.said.find(row.says), std::string::npos) << row.door << ", " << row.input << ": " << outcome.said;
    }
}

}  // namespace
