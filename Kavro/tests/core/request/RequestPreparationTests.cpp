// The preparation step every front door's request passes: each value brought into its range with
// the notice the app gives, and a refusal for a value no run can use.

#include "core/engine/Pipeline.h"
#include "core/request/RequestPreparation.h"
#include "core/request/SamplingRanges.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Kavro {
namespace {

GenerationRequest plainRequest()
{
    GenerationRequest request;
    request.scheduler = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    request.timeStepSpacing = TimeStepSpacing::linspace;
    request.stepCount = 20;
    request.guidanceScale = 7.5f;
    request.strength = 0.5;
    return request;
}

// A ControlNet as the library's choice makes it: its guidance and what the recipe records, in step.
void addControlNet(GenerationRequest& request, float weight, float start, float end)
{
    StableDiffusion::ControlNetGuidance guidance;
    guidance.conditioningScale = weight;
    guidance.guidanceStart = start;
    guidance.guidanceEnd = end;
    request.controlNetGuidance.push_back(guidance);
    ControlNetRecipeUnit unit;
    unit.model = QStringLiteral("canny");
    unit.weight = weight;
    unit.guidanceStart = start;
    unit.guidanceEnd = end;
    request.controlNetRecipe.push_back(unit);
}

TEST(RequestPreparation, BringsEachValueIntoItsRangeAndSaysSo)
{
    using Scheduler = StableDiffusionScheduler;
    struct Row {
        const char* why;
        std::function<void(GenerationRequest&)> change;
        std::function<bool(const GenerationRequest&)> holds;
        QStringList notices;
    };
    const Row rows[] = {
        {"values within their ranges pass unchanged", [](GenerationRequest&) {},
         [](const GenerationRequest& r) { return r.stepCount == 20 && r.guidanceScale == 7.5f; }, {}},
        {"steps beyond the control", [](GenerationRequest& r) { r.stepCount = 500; },
         [](const GenerationRequest& r) { return r.stepCount == 150; },
         {QStringLiteral("Steps 500 is beyond what the control allows: set to 150")}},
        {"LCM runs fewer steps", [](GenerationRequest& r) { r.scheduler = Scheduler::lcmScheduler; },
         [](const GenerationRequest& r) { return r.stepCount == 16; },
         {QStringLiteral("Steps 20 is beyond what the control allows: set to 16"),
          QStringLiteral("CFG scale 7.5 is beyond what the control allows: set to 5")}},
        {"guidance beyond the control (cfg 30)", [](GenerationRequest& r) { r.guidanceScale = 30; },
         [](const GenerationRequest& r) { return r.guidanceScale == 20.0f; },
         {QStringLiteral("CFG scale 30 is beyond what the control allows: set to 20")}},
        {"PLMS cannot run one step", [](GenerationRequest& r) { r.scheduler = Scheduler::pndmScheduler; r.stepCount = 1; },
         [](const GenerationRequest& r) { return r.stepCount == 2; },
         {QStringLiteral("Steps 1 is beyond what the control allows: set to 2")}},
        {"nor can a Karras schedule", [](GenerationRequest& r) { r.timeStepSpacing = TimeStepSpacing::karras; r.stepCount = 1; },
         [](const GenerationRequest& r) { return r.stepCount == 2; },
         {QStringLiteral("Steps 1 is beyond what the control allows: set to 2")}},
        {"one uniform step is a run", [](GenerationRequest& r) { r.stepCount = 1; },
         [](const GenerationRequest& r) { return r.stepCount == 1; }, {}},
        {"one LCM step is a run", [](GenerationRequest& r) { r.scheduler = Scheduler::lcmScheduler; r.stepCount = 1; r.guidanceScale = 1; },
         [](const GenerationRequest& r) { return r.stepCount == 1; }, {}},
        {"a ControlNet's weight above 2, and the recipe records what runs",
         [](GenerationRequest& r) { addControlNet(r, 3.0f, 0.0f, 1.0f); },
         [](const GenerationRequest& r) {
             return r.controlNetGuidance[0].conditioningScale == 2.0f && r.controlNetRecipe[0].weight == 2.0;
         },
         {QStringLiteral("ControlNet weight 3 is beyond what the control allows: set to 2")}},
        {"a ControlNet's start and end within the run, the end not before the start",
         [](GenerationRequest& r) { addControlNet(r, 1.0f, 0.5f, 0.2f); addControlNet(r, 1.0f, -1.0f, 4.0f); },
         [](const GenerationRequest& r) {
             return r.controlNetGuidance[0].guidanceStart == 0.5f && r.controlNetGuidance[0].guidanceEnd == 0.5f &&
                    r.controlNetRecipe[0].guidanceEnd == 0.5 && r.controlNetGuidance[1].guidanceStart == 0.0f &&
                    r.controlNetGuidance[1].guidanceEnd == 1.0f;
         },
         {QStringLiteral("ControlNet end 0.2 is beyond what the control allows: set to 0.5"),
          QStringLiteral("ControlNet start -1 is beyond what the control allows: set to 0"),
          QStringLiteral("ControlNet end 4 is beyond what the control allows: set to 1")}},
        {"previews no more than steps, none below 0", [](GenerationRequest& r) { r.previews = 50; },
         [](const GenerationRequest& r) { return r.previews == 20; }, {}},
        {"negative previews are none", [](GenerationRequest& r) { r.previews = -3; },
         [](const GenerationRequest& r) { return r.previews == 0; }, {}},
        {"a clip skip beyond the text encoders' layers we offer", [](GenerationRequest& r) { r.clipSkip = 20; },
         [](const GenerationRequest& r) { return r.clipSkip == 12; },
         {QStringLiteral("Clip skip 20 is beyond what the control allows: set to 12")}},
        {"a clip skip below the last layer", [](GenerationRequest& r) { r.clipSkip = 0; },
         [](const GenerationRequest& r) { return r.clipSkip == 1; },
         {QStringLiteral("Clip skip 0 is beyond what the control allows: set to 1")}},
        {"a mask's blur", [](GenerationRequest& r) { r.maskBlur = 100; }, [](const GenerationRequest& r) { return r.maskBlur == 64; },
         {QStringLiteral("Mask blur 100 is beyond what the control allows: set to 64")}},
        {"the hires fix's steps", [](GenerationRequest& r) { r.hires = HiresSettings{2.0, {}, 400, 0.7, QStringLiteral("Latent")}; },
         [](const GenerationRequest& r) { return r.hires->steps == 150; },
         {QStringLiteral("Hires steps 400 is beyond what the control allows: set to 150")}},
    };
    for (const Row& row : rows) {
        GenerationRequest request = plainRequest();
        row.change(request);
        const PreparedRequest prepared = prepareRequest(request);
        EXPECT_TRUE(row.holds(prepared.request)) << row.why;
        EXPECT_EQ(prepared.notices, row.notices) << row.why << ": " << prepared.notices.join(QLatin1Char('\n')).toStdString();
    }
}

// An SD model whose text encoder was made before clip skip (as the fixture's) runs to the last
// layer and says so; SDXL and SD3 read no clip skip, so theirs is kept for the recipe, unsaid.
TEST(RequestPreparation, AClipSkipTheTextEncoderCannotTakeRunsOneWithANotice)
{
    testsupport::TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path());
    const auto library = std::make_shared<StableDiffusion::StableDiffusionPipeline>(
        dir.path(), std::vector<std::string>{}, StableDiffusion::MLModelConfiguration{});
    struct Row {
        PipelineModelKind kind;
        int asked;
        int runs;
        QString notice;
    };
    const Row rows[] = {
        {PipelineModelKind::sd, 1, 1, {}},
        {PipelineModelKind::sd, 2, 1, QStringLiteral("Clip skip 2 needs the model imported again: it runs with clip skip 1")},
        {PipelineModelKind::sdxl, 2, 2, {}},
    };
    for (const Row& row : rows) {
        const Pipeline pipeline(library, 0xFFFFFFFFu, row.kind);
        EXPECT_FALSE(pipeline.textEncoderSkipsLayers());
        GenerationRequest request = plainRequest();
        request.clipSkip = row.asked;
        const PreparedRun run = prepareRun(request, pipeline, std::nullopt);
        EXPECT_EQ(run.request.clipSkip, row.runs) << row.asked;
        EXPECT_EQ(run.clipSkipNotice, row.notice) << row.asked;
        EXPECT_EQ(run.notices().contains(row.notice), !row.notice.isEmpty());
    }
}

TEST(RequestPreparation, RefusesWhatNoRunCanUse)
{
    struct Row {
        const char* why;
        std::function<void(GenerationRequest&)> change;
        const char* refusal;
    };
    const Row rows[] = {
        {"no steps", [](GenerationRequest& r) { r.stepCount = 0; }, "The step count 0 is not a whole number of at least 1"},
        {"guidance not a number", [](GenerationRequest& r) { r.guidanceScale = std::nanf(""); }, "The guidance scale is not a number"},
        {"strength above 1", [](GenerationRequest& r) { r.strength = 1.5; }, "The strength 1.5 is outside 0 … 1"},
        {"strength not a number", [](GenerationRequest& r) { r.strength = std::nan(""); }, "The strength nan is outside 0 … 1"},
        {"no images", [](GenerationRequest& r) { r.imageCount = 0; }, "The number of images 0 is not at least 1"},
        {"a ControlNet weight not a number", [](GenerationRequest& r) { addControlNet(r, std::nanf(""), 0, 1); },
         "A ControlNet has no usable weight"},
        {"a prompt beyond the length every door takes", [](GenerationRequest& r) { r.prompt = QString(32001, QLatin1Char('a')); },
         "The prompt is 32001 characters long; at most 32000 are taken"},
        {"a negative prompt beyond it", [](GenerationRequest& r) { r.negativePrompt = QString(40000, QLatin1Char('b')); },
         "The negative prompt is 40000 characters long; at most 32000 are taken"},
        {"a style prompt beyond it", [](GenerationRequest& r) { r.stylePrompt = QString(32001, QLatin1Char('c')); },
         "The style prompt is 32001 characters long; at most 32000 are taken"},
    };
    for (const Row& row : rows) {
        GenerationRequest request = plainRequest();
        row.change(request);
        try {
            prepareRequest(request);
            ADD_FAILURE() << row.why << ": accepted";
        } catch (const GenerationRequestError& error) {
            EXPECT_STREQ(error.what(), row.refusal) << row.why;
        }
    }
}

TEST(RequestPreparation, APromptsLengthIsCountedInCharacters)
{
    // 32000 characters outside the basic plane are 64000 UTF-16 units: still within the limit.
    QString astral;
    for (int i = 0; i < 32000; ++i)
        astral += QString::fromUcs4(U"\U0001F3A8", 1);
    EXPECT_FALSE(promptLengthRefusal(QStringLiteral("The prompt"), astral));
    EXPECT_FALSE(promptLengthRefusal(QStringLiteral("The prompt"), QString(32000, QLatin1Char('a'))));
    EXPECT_EQ(promptLengthRefusal(QStringLiteral("The prompt"), astral + QLatin1Char('a')),
              QStringLiteral("The prompt is 32001 characters long; at most 32000 are taken"));
}

}  // namespace
}  // namespace Kavro
