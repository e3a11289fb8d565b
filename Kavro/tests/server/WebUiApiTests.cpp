// The web UI's API: how a txt2img or img2img body becomes the app's job, a published client of
// that API against the server, and a picture made on the app's engine whose recipe the web UI's
// reading takes back.

#include "ApiClients.h"
#include "DrawingBackend.h"
#include "EngineWorld.h"
#include "ServerWorld.h"

#include "server/WebUiApi.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

namespace {

using namespace Kavro::Server;
using json = nlohmann::json;

const ServerCatalogue webUiCatalogue{{QStringLiteral("tiny"), QStringLiteral("other")},
                                {QStringLiteral("detail")},
                                {},
                                {QStringLiteral("canny")},
                                {QStringLiteral("Real-ESRGAN")},
                                {}, {}, {},
                                {{QStringLiteral("vae-ft-mse"), QStringLiteral("vae-ft-mse.safetensors")}}};

std::string base64Png(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
}

Kavro::GenerationSettings jobOf(const json& body, bool imageToImage = false, const QString& checkpoint = QStringLiteral("tiny"))
{
    auto made = webUiJob(body, imageToImage, webUiCatalogue, checkpoint, 1000);
    if (auto* error = std::get_if<WebUiError>(&made))
        ADD_FAILURE() << error->detail;
    return std::get<Kavro::GenerationSettings>(made);
}

TEST(WebUiJob, TheWebUisDefaultsAndNamesBecomeTheAppsSettings)
{
    const auto plain = jobOf({{"prompt", "a lighthouse"}});
    EXPECT_EQ(plain.model, QStringLiteral("tiny")) << "the options' checkpoint";
    EXPECT_EQ(plain.steps, 50);
    EXPECT_DOUBLE_EQ(plain.guidanceScale.value_or(0), 7.0);
    EXPECT_EQ(plain.size, QSize(512, 512));
    EXPECT_EQ(plain.scheduler, Kavro::StableDiffusionScheduler::eulerDiscreteScheduler) << "the API's default sampler is Euler";
    ASSERT_TRUE(plain.seed);
    EXPECT_LE(*plain.seed, 1000u) << "-1: a random seed in the generator's range";
    EXPECT_TRUE(plain.steps && plain.guidanceScale && plain.scheduler && plain.spacing) << "the web UI's own defaults, not the model's";

    const auto named = jobOf({{"prompt", "x"}, {"sampler_name", "DPM++ 2M"}, {"scheduler", "Karras"}, {"seed", 77}, {"batch_size", 2},
                              {"n_iter", 3}, {"override_settings", {{"sd_model_checkpoint", "other.safetensors [abcdef01]"}}}},
                             false, QStringLiteral("tiny"));
    EXPECT_EQ(named.model, QStringLiteral("other")) << "a request's override wins over the options";
    EXPECT_EQ(named.scheduler, Kavro::StableDiffusionScheduler::kDiffusionDPMPP2M) << "the web UI's DPM++ 2M is k-diffusion's";
    EXPECT_EQ(named.spacing, Kavro::TimeStepSpacing::karras);
    EXPECT_EQ(named.seed, 77u);
    EXPECT_EQ(named.imageCount, 6) << "n_iter batches of batch_size, one after another";
    EXPECT_EQ(jobOf({{"sampler_index", "Euler a"}}).scheduler, Kavro::StableDiffusionScheduler::eulerAncestralDiscreteScheduler)
        << "older clients name the sampler by sampler_index";
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 2M Karras"}}).spacing, Kavro::TimeStepSpacing::karras) << "Karras in the sampler's old name";
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 2M Karras"}}).scheduler, Kavro::StableDiffusionScheduler::kDiffusionDPMPP2M);
    EXPECT_EQ(jobOf({{"sampler_name", "LMS"}}).scheduler, Kavro::StableDiffusionScheduler::lms);
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 2M SDE"}}).scheduler, Kavro::StableDiffusionScheduler::dpmpp2MSDE);
    EXPECT_EQ(jobOf({{"sampler_name", "Heun"}}).scheduler, Kavro::StableDiffusionScheduler::heun);
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 3M SDE"}}).scheduler, Kavro::StableDiffusionScheduler::dpmpp3MSDE);
    EXPECT_EQ(jobOf({{"sampler_name", "DPM2 a Karras"}}).scheduler, Kavro::StableDiffusionScheduler::dpm2Ancestral);
    EXPECT_EQ(jobOf({{"sampler_name", "DDIM CFG++"}}).scheduler, Kavro::StableDiffusionScheduler::ddimCFGPP);
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 2M SDE Heun"}}).scheduler, Kavro::StableDiffusionScheduler::dpmpp2MSDEHeun);
    EXPECT_EQ(jobOf({{"sampler_name", "DPM fast"}}).scheduler, Kavro::StableDiffusionScheduler::dpmFast);
    EXPECT_EQ(jobOf({{"sampler_name", "Restart"}}).scheduler, Kavro::StableDiffusionScheduler::restart);
    EXPECT_EQ(jobOf({{"sampler_name", "DPM adaptive"}}).scheduler, Kavro::StableDiffusionScheduler::dpmAdaptive);
    // "Automatic" (or no scheduler) is the sampler's own default in the web UI.
    using Sampler = Kavro::StableDiffusionScheduler;
    const std::vector<std::pair<const char*, Kavro::TimeStepSpacing>> automatic{
        {"Euler", Kavro::TimeStepSpacing::linspace},          {"DPM++ 2M", Kavro::TimeStepSpacing::karras},
        {"Restart", Kavro::TimeStepSpacing::karras},          {"DPM++ 2M SDE", Kavro::TimeStepSpacing::webUIExponential},
        {"DPM++ 3M SDE", Kavro::TimeStepSpacing::webUIExponential}, {"DPM2", Kavro::TimeStepSpacing::linspace}};
    for (const auto& [name, spacing] : automatic) {
        EXPECT_EQ(jobOf({{"sampler_name", name}}).spacing, spacing) << name;
        EXPECT_EQ(jobOf({{"sampler_name", name}, {"scheduler", "Automatic"}}).spacing, spacing) << name;
    }
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 2M"}, {"scheduler", "Uniform"}}).spacing, Kavro::TimeStepSpacing::linspace)
        << "a schedule type asked for wins";
    EXPECT_EQ(jobOf({{"sampler_name", "DPM++ 2M SDE"}}).scheduler, Sampler::dpmpp2MSDE);
    // The web UI's schedule types mean its own schedules, by label or by name.
    using Spacing = Kavro::TimeStepSpacing;
    const std::vector<std::pair<const char*, Spacing>> schedules{
        {"Exponential", Spacing::webUIExponential}, {"sgm_uniform", Spacing::webUISgmUniform}, {"Normal", Spacing::webUINormal},
        {"DDIM", Spacing::ddimUniform}, {"Beta", Spacing::webUIBeta}, {"kl_optimal", Spacing::webUIKLOptimal},
        {"Align Your Steps", Spacing::alignYourSteps}, {"polyexponential", Spacing::polyexponential}, {"Uniform", Spacing::linspace}};
    for (const auto& [name, spacing] : schedules)
        EXPECT_EQ(jobOf({{"scheduler", name}}).spacing, spacing) << name;

    // CLIP skip: the options' value unless the request names its own, in either client's field.
    EXPECT_FALSE(plain.clipSkip) << "1, the last layer, is the app's own default";
    EXPECT_EQ(jobOf({{"override_settings", {{"CLIP_stop_at_last_layers", 2}}}}).clipSkip, 2);
    EXPECT_EQ(jobOf({{"clip_skip", 3}}).clipSkip, 3);
    EXPECT_FALSE(jobOf({{"clip_skip", 0}}).clipSkip) << "0 is read as 1, as the web UI reads it";
    const auto optionSkip = webUiJob({{"prompt", "x"}}, false, webUiCatalogue, QStringLiteral("tiny"), 1000, {}, 2);
    EXPECT_EQ(std::get<Kavro::GenerationSettings>(optionSkip).clipSkip, 2) << "POST /options' CLIP skip";
    const auto overridden = webUiJob({{"clip_skip", 1}}, false, webUiCatalogue, QStringLiteral("tiny"), 1000, {}, 2);
    EXPECT_FALSE(std::get<Kavro::GenerationSettings>(overridden).clipSkip) << "a request's own 1 wins over the options";

    const auto hires = jobOf({{"enable_hr", true}, {"hr_scale", 1.5}, {"hr_upscaler", "R-ESRGAN 4x+"}, {"hr_second_pass_steps", 7},
                              {"denoising_strength", 0.4}});
    ASSERT_TRUE(hires.hires.has_value());
    EXPECT_DOUBLE_EQ(hires.hires->upscale, 1.5);
    EXPECT_EQ(hires.hires->upscaler, QStringLiteral("R-ESRGAN 4x+"));
    EXPECT_EQ(hires.hires->steps, 7);
    EXPECT_DOUBLE_EQ(hires.hires->denoisingStrength, 0.4);
    EXPECT_EQ(jobOf({{"enable_hr", true}, {"hr_resize_x", 800}, {"hr_resize_y", 600}}).hires->resize, QSize(800, 600));
}

// "sd_vae" as the options hold it and as a request overrides it: the web UI's words for the app's
// choice and for the model's own, a VAE by its file's name or Kavro's; one Kavro lacks is refused
// naming the field, never run with another.
TEST(WebUiJob, TheVAEIsTheOptionsUnlessTheRequestOverridesIt)
{
    const struct {
        const char* options;
        json body;
        std::optional<QString> vae;  // the job's
        const char* refusal;         // or the refusal's field
    } rows[] = {
        {"Automatic", json::object(), std::nullopt, nullptr},
        {"None", json::object(), QString(), nullptr},
        {"vae-ft-mse.safetensors", json::object(), QStringLiteral("vae-ft-mse"), nullptr},
        {"None", {{"override_settings", {{"sd_vae", "vae-ft-mse"}}}}, QStringLiteral("vae-ft-mse"), nullptr},
        {"vae-ft-mse.safetensors", {{"override_settings", {{"sd_vae", "Automatic"}}}}, std::nullopt, nullptr},
        {"Automatic", {{"override_settings", {{"sd_vae", "../vae-ft-mse.safetensors"}}}}, std::nullopt, "override_settings.sd_vae"},
        {"kl-f8-anime2.ckpt", json::object(), std::nullopt, "sd_vae"},
    };
    for (const auto& row : rows) {
        json body = row.body;
        body["prompt"] = "x";
        const auto made = webUiJob(body, false, webUiCatalogue, QStringLiteral("tiny"), 1000, {}, 1, QString::fromUtf8(row.options));
        if (row.refusal) {
            const auto* refusal = std::get_if<WebUiError>(&made);
            ASSERT_NE(refusal, nullptr) << row.options << " " << row.body.dump();
            EXPECT_EQ(refusal->status, QHttpServerResponder::StatusCode::NotFound);
            EXPECT_TRUE(refusal->detail.starts_with(row.refusal)) << refusal->detail;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Kavro::GenerationSettings>(made)) << row.options << " " << row.body.dump();
        EXPECT_EQ(std::get<Kavro::GenerationSettings>(made).vae, row.vae) << row.options << " " << row.body.dump();
    }
}

TEST(WebUiJob, ImageToImageFitsItsPicturesAndRunsTheWebUisStepCount)
{
    const auto painted = jobOf({{"init_images", {"data:image/png;base64," + base64Png({10, 20}, Qt::red)}},
                                {"mask", base64Png({10, 20}, Qt::white)},
                                {"width", 64},
                                {"height", 128},
                                {"steps", 20},
                                {"denoising_strength", 0.5},
                                {"mask_blur", 6},
                                {"inpainting_mask_invert", 1},
                                {"alwayson_scripts",
                                 {{"controlnet",
                                   {{"args",
                                     {{{"model", "canny [abcd1234]"}, {"image", base64Png({8, 8}, Qt::blue)}, {"weight", 0.5}, {"guidance_end", 0.8},
                                       {"module", "canny"}, {"resize_mode", "Resize and Fill"}},
                                      {{"enabled", false}, {"model", "canny"}},
                                      {{"model", "None"}}}}}}}}},
                               true);
    EXPECT_EQ(painted.startingImage.size(), QSize(64, 128)) << "the starting image is fitted to the run's size";
    EXPECT_EQ(painted.maskImage.size(), QSize(64, 128));
    EXPECT_EQ(qGray(painted.maskImage.pixel(5, 5)), 0) << "an inverted white mask keeps everything";
    EXPECT_EQ(painted.maskBlur, 6);
    EXPECT_TRUE(painted.onlyMasked) << "the web UI repaints the masked part at full resolution by default";
    // Of 20 steps at 0.5 the web UI runs int(0.5 × 20) + 1 = 11: the strength that runs as many.
    ASSERT_TRUE(painted.strength);
    EXPECT_FLOAT_EQ(static_cast<float>(*painted.strength), StableDiffusion::webUIImageToImageStrength(20, 0.5f));
    EXPECT_NE(painted.strength, 0.5);
    ASSERT_EQ(painted.controlNets.size(), 1u) << "disabled units and units without a model are left out";
    EXPECT_EQ(painted.controlNets[0].name, QStringLiteral("canny"));
    EXPECT_EQ(painted.controlNets[0].image.size(), QSize(8, 8));
    EXPECT_DOUBLE_EQ(painted.controlNets[0].weight.value_or(0), 0.5);
    EXPECT_DOUBLE_EQ(painted.controlNets[0].guidanceEnd.value_or(0), 0.8);
    EXPECT_EQ(painted.controlNets[0].preprocessor, StableDiffusion::ControlPreprocessor::canny);
    EXPECT_EQ(painted.controlNets[0].resizeMode, StableDiffusion::ControlImageResizeMode::resizeAndFill);

    // A mask of another size is laid over the whole starting image; one with transparency repaints
    // what is opaque, as the web UI reads it.
    QImage halfMask(10, 10, QImage::Format_ARGB32);
    halfMask.fill(Qt::transparent);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 10; ++x)
            halfMask.setPixel(x, y, qRgba(0, 0, 0, 255));
    QByteArray maskBytes;
    QBuffer maskBuffer(&maskBytes);
    maskBuffer.open(QIODevice::WriteOnly);
    halfMask.save(&maskBuffer, "PNG");
    const auto overlaid = jobOf({{"init_images", {base64Png({40, 40}, Qt::red)}}, {"mask", maskBytes.toBase64().toStdString()},
                                 {"width", 64}, {"height", 64}},
                                true);
    ASSERT_EQ(overlaid.maskImage.size(), QSize(64, 64));
    EXPECT_EQ(qGray(overlaid.maskImage.pixel(32, 8)), 255) << "opaque in the mask's upper half: repainted";
    EXPECT_EQ(qGray(overlaid.maskImage.pixel(32, 56)), 0) << "transparent: kept";
    // Crop and resize covers the run's size from the middle of a tall picture.
    QImage tall(20, 40, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            tall.setPixel(x, y, qRgb(255, 0, 0));
    QByteArray tallBytes;
    QBuffer tallBuffer(&tallBytes);
    tallBuffer.open(QIODevice::WriteOnly);
    tall.save(&tallBuffer, "PNG");
    const auto cropped = jobOf({{"init_images", {tallBytes.toBase64().toStdString()}}, {"resize_mode", 1}, {"width", 64}, {"height", 64}}, true);
    EXPECT_EQ(cropped.startingImage.size(), QSize(64, 64));
    EXPECT_EQ(qBlue(cropped.startingImage.pixel(32, 10)), 255) << "the red top quarter is cut off";

    const auto guided = jobOf({{"init_images", {base64Png({8, 8}, Qt::red)}}, {"alwayson_scripts", {{"controlnet", {{"args", {{{"model", "canny"}}}}}}}}},
                              true);
    ASSERT_EQ(guided.controlNets.size(), 1u);
    EXPECT_EQ(guided.controlNets[0].image.size(), guided.startingImage.size()) << "a unit without a picture guides by the starting image";
    EXPECT_FALSE(guided.controlNets[0].preprocessor.has_value()) << "no module: what the app keeps for the ControlNet";
    const auto byPlace = jobOf({{"alwayson_scripts", {{"controlnet", {{"args", {{{"model", "canny"}, {"image", base64Png({8, 8}, Qt::red)},
                                                                                 {"resize_mode", 0}, {"module", "none"}}}}}}}}});
    EXPECT_EQ(byPlace.controlNets[0].resizeMode, StableDiffusion::ControlImageResizeMode::justResize) << "a resize mode by its place";
    EXPECT_EQ(byPlace.controlNets[0].preprocessor, StableDiffusion::ControlPreprocessor::none);
}

TEST(WebUiJob, ABadBodyIsRefusedNamingWhatIsWrong)
{
    using Status = QHttpServerResponder::StatusCode;
    const std::string picture = base64Png({8, 8}, Qt::red);
    const struct {
        const char* why;
        json body;
        bool imageToImage;
        Status status;
        const char* named;
    } rows[] = {
        {"a sampler no one has", {{"sampler_name", "Teleport"}}, false, Status::NotFound, "Teleport"},
        {"a prompt beyond the bound every door takes", {{"prompt", std::string(32001, 'a')}}, false, Status::UnprocessableEntity, "prompt"},
        {"a negative prompt beyond it", {{"negative_prompt", std::string(32001, 'a')}}, false, Status::UnprocessableEntity, "negative_prompt"},
        {"faces to restore", {{"restore_faces", true}}, false, Status::UnprocessableEntity, "restore_faces"},
        {"a CLIP skip beyond the encoders' layers", {{"override_settings", {{"CLIP_stop_at_last_layers", 13}}}}, false,
         Status::UnprocessableEntity, "CLIP_stop_at_last_layers"},
        {"a CLIP skip that is no whole number, as some clients send it", {{"clip_skip", 1.5}}, false, Status::UnprocessableEntity, "clip_skip"},
        {"a prompt style", {{"styles", {"cinematic"}}}, false, Status::UnprocessableEntity, "styles"},
        {"a schedule no one has", {{"scheduler", "Karras Exponential"}}, false, Status::NotFound, "Karras Exponential"},
        {"a model that is not installed", {{"override_settings", {{"sd_model_checkpoint", "sdxl"}}}}, false, Status::NotFound, "sdxl"},
        {"steps as text", {{"steps", "many"}}, false, Status::UnprocessableEntity, "steps"},
        {"steps beyond the controls", {{"steps", 500}}, false, Status::UnprocessableEntity, "steps"},
        {"a size too small", {{"width", 8}}, false, Status::UnprocessableEntity, "width"},
        {"too many pictures", {{"batch_size", 8}, {"n_iter", 3}}, false, Status::UnprocessableEntity, "batch_size"},
        {"a batch whose product overflows", {{"batch_size", 65536}, {"n_iter", 65537}}, false, Status::UnprocessableEntity, "batch_size"},
        {"a seed below -1", {{"seed", -7}}, false, Status::UnprocessableEntity, "seed"},
        {"an unknown hires upscaler", {{"enable_hr", true}, {"hr_upscaler", "SwinIR"}}, false, Status::NotFound, "SwinIR"},
        {"no starting image", {{"prompt", "x"}}, true, Status::NotFound, "Init image"},
        {"a starting image that is no picture", {{"init_images", {"bm90IGEgcGljdHVyZQ=="}}}, true, Status::UnprocessableEntity, "init_images"},
        {"a starting image that is no base64", {{"init_images", {"%%%"}}}, true, Status::UnprocessableEntity, "init_images"},
        {"a mask that is no picture", {{"init_images", {picture}}, {"mask", "bm90IGEgcGljdHVyZQ=="}}, true, Status::UnprocessableEntity, "mask"},
        {"a resize mode the web UI lacks", {{"init_images", {picture}}, {"resize_mode", 4}}, true, Status::UnprocessableEntity, "resize_mode"},
        {"a strength of 0", {{"init_images", {picture}}, {"denoising_strength", 0}}, true, Status::UnprocessableEntity, "denoising_strength"},
        {"a fill the web UI does not have", {{"init_images", {picture}}, {"mask", picture}, {"inpainting_fill", 7}}, true,
         Status::UnprocessableEntity, "inpainting_fill"},
        {"an unknown ControlNet", {{"alwayson_scripts", {{"controlnet", {{"args", {{{"model", "depth"}, {"image", picture}}}}}}}}}, false,
         Status::NotFound, "depth"},
        {"a preprocessor Kavro lacks", {{"alwayson_scripts", {{"controlnet", {{"args", {{{"model", "canny"}, {"image", picture}, {"module", "depth_midas"}}}}}}}}},
         false, Status::NotFound, "depth_midas"},
        {"a resize mode the web UI lacks", {{"alwayson_scripts", {{"controlnet", {{"args", {{{"model", "canny"}, {"image", picture}, {"resize_mode", 5}}}}}}}}},
         false, Status::UnprocessableEntity, "resize_mode"},
        {"another extension's script", {{"alwayson_scripts", {{"ADetailer", {{"args", json::array()}}}}}}, false,
         Status::UnprocessableEntity, "ADetailer"},
    };
    for (const auto& row : rows) {
        const auto made = webUiJob(row.body, row.imageToImage, webUiCatalogue, QStringLiteral("tiny"), 1000);
        const auto* error = std::get_if<WebUiError>(&made);
        ASSERT_NE(error, nullptr) << row.why;
        EXPECT_EQ(error->status, row.status) << row.why;
        EXPECT_NE(error->detail.find(row.named), std::string::npos) << row.why << ": " << error->detail;
    }
}

TEST(WebUiClient, APublishedClientReachesEveryRoute)
{
    std::string whyNot;
    const auto clients = servertest::installedApiClients(whyNot);
    if (!clients)
        GTEST_SKIP() << whyNot;
    servertest::DrawingBackend backend;
    // With previews, which /progress shows as the running picture.
    servertest::ServerWorld world(backend, [](ServerSettings& settings) { settings.previews = true; });
    const auto run = servertest::runPeer(clients->node, {QString::fromStdString((clients->folder / "webui.mjs").string()), QStringLiteral("drawing"),
                                                         QStringLiteral("http://127.0.0.1:%1").arg(world.port())});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    // txt2img, img2img, inpainting, the failing run and the interrupted one.
    const auto jobs = backend.jobs();
    ASSERT_EQ(jobs.size(), 5u);
    EXPECT_EQ(jobs[0].prompt, QStringLiteral("a lighthouse <lora:detail:0.5>")) << "LoRAs stay in the prompt, where the app reads them";
    EXPECT_EQ(jobs[0].imageCount, 4);
    EXPECT_EQ(jobs[0].seed, 11u);
    ASSERT_TRUE(jobs[0].hires.has_value());
    EXPECT_EQ(jobs[0].hires->steps, 2);
    EXPECT_EQ(jobs[2].startingImage.size(), QSize(64, 64));
    ASSERT_FALSE(jobs[2].maskImage.isNull());
    EXPECT_EQ(jobs[2].maskBlur, 2);
    EXPECT_FALSE(jobs[2].onlyMasked);
    EXPECT_EQ(jobs[2].spacing, Kavro::TimeStepSpacing::karras);
    ASSERT_EQ(jobs[2].controlNets.size(), 1u);
    EXPECT_EQ(jobs[2].controlNets[0].name, QStringLiteral("canny"));
    EXPECT_FALSE(jobs[2].controlNets[0].image.isNull());
    EXPECT_DOUBLE_EQ(jobs[2].controlNets[0].guidanceStart.value_or(0), 0.1);
}

TEST(WebUiClient, APictureMadeOnTheEngineCarriesTheRecipeTheWebUiReads)
{
    std::string whyNot;
    const auto clients = servertest::installedApiClients(whyNot);
    if (!clients)
        GTEST_SKIP() << whyNot;
    servertest::EngineWorld engine;
    servertest::ServerWorld world(*engine.backend);
    const auto run = servertest::runPeer(clients->node, {QString::fromStdString((clients->folder / "webui.mjs").string()), QStringLiteral("engine"),
                                                         QStringLiteral("http://127.0.0.1:%1").arg(world.port()), QStringLiteral("Tiny")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
}

}  // namespace
