#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include <runtime/LargeBufferAllocator.h>

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

using namespace StableDiffusion;
using sdfixture::FolderOptions;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// The parts whose models are resident, in a fixed order, e.g. "unet controlNet".
std::string resident(const StableDiffusionPipeline& pipeline) {
    std::string names;
    auto add = [&](const char* name, bool isResident) {
        if (!isResident) return;
        if (!names.empty()) names += ' ';
        names += name;
    };
    auto textEncoder = std::dynamic_pointer_cast<TextEncoder>(pipeline.textEncoder());
    add("textEncoder", textEncoder && textEncoder->model()->isResident());
    bool unet = false;
    for (const auto& model : pipeline.unet().models()) unet = unet || model->isResident();
    add("unet", unet);
    add("decoder", pipeline.decoder().model()->isResident());
    add("encoder", pipeline.encoder() && pipeline.encoder()->model()->isResident());
    bool controlNet = false;
    if (pipeline.controlNet()) {
        for (const auto& model : pipeline.controlNet()->models()) controlNet = controlNet || model->isResident();
    }
    add("controlNet", controlNet);
    add("safetyChecker", pipeline.safetyChecker() && pipeline.safetyChecker()->model()->isResident());
    return names;
}

std::vector<std::string> fileNames(const std::vector<ManagedMLModelRef>& models) {
    std::vector<std::string> names;
    for (const auto& model : models) names.push_back(model->modelURL().filename().string());
    return names;
}

PipelineConfiguration request(std::uint32_t seed = 42) {
    PipelineConfiguration c("a red cat");
    c.negativePrompt = "blurry";
    c.stepCount = 4;
    c.seed = seed;
    return c;
}

const PipelineProgressHandler goOn = [](const PipelineProgress&) { return true; };

std::vector<CGImage> present(const PipelineImages& images) {
    std::vector<CGImage> result;
    for (const auto& image : images) {
        EXPECT_TRUE(image) << "an image was withheld";
        if (image) result.push_back(*image);
    }
    return result;
}

// Folders are written once per suite; writing TorchScript modules costs more than running them.
class SDPipeline : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TemporaryDirectory;
        sdfixture::writeFolder(folder("plain"));
        sdfixture::writeFolder(folder("chunked"), {.chunkedUnet = true});
        sdfixture::writeFolder(folder("controlled"), {.controlNets = {"Canny", "Depth"}});
        sdfixture::writeFolder(folder("full"), {.encoder = true, .safetyChecker = true});
        // ControlNets whose residuals are NaN or infinite, as damaged weights make them.
        sdfixture::writeFolder(folder("overflowing"), {.controlNets = {"NaN", "Infinite"}});
        for (const auto& [name, residual] : {std::pair<std::string, std::string>{"NaN", "c * 0.0 / 0.0"}, {"Infinite", "c * 0.0 + 1e76"}}) {
            const fs::path controlNet = folder("overflowing") / "controlnet" / (name + ".mlmodelc");
            fs::remove_all(controlNet);
            testsupport::writeModelFolder(
                controlNet, {"def forward(self, sample, timestep, encoder_hidden_states, controlnet_cond):\n"
                             "    c = torch.avg_pool2d(controlnet_cond, [2, 2]).mean(1, True).repeat(1, 4, 1, 1)\n"
                             "    return " + residual + "\n",
                             {{"sample", {2, 4, 8, 8}}, {"timestep", {2}}, {"encoder_hidden_states", {2, 4, 1, sdfixture::tokenCount}},
                              {"controlnet_cond", {2, 3, sdfixture::imageSize, sdfixture::imageSize}}},
                             {{"mid_block_res_sample", {2, 4, 8, 8}}}});
        }
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    static fs::path folder(const std::string& name) { return root->path() / name; }

    static TemporaryDirectory* root;
};
TemporaryDirectory* SDPipeline::root = nullptr;

}  // namespace

TEST_F(SDPipeline, FolderContentsChooseTheParts) {
    TemporaryDirectory dir;
    // Chunk 1 without chunk 2 does not count: the whole model is used.
    sdfixture::writeFolder(dir.path());
    sdfixture::writeUnetChunks(dir / "UnetChunk1.mlmodelc", dir / "unused.mlmodelc");

    struct Row {
        fs::path folder;
        std::vector<std::string> controlNets;
        bool disableSafety;
        std::vector<std::string> unet, controlNet;
        bool encoder, safetyChecker;
    };
    const Row rows[] = {
        {folder("plain"), {}, false, {"Unet.mlmodelc"}, {}, false, false},
        {dir.path(), {}, false, {"Unet.mlmodelc"}, {}, false, false},
        {folder("chunked"), {}, false, {"UnetChunk1.mlmodelc", "UnetChunk2.mlmodelc"}, {}, false, false},
        {folder("controlled"), {"Depth", "Canny"}, false, {"ControlledUnet.mlmodelc"}, {"Depth.mlmodelc", "Canny.mlmodelc"}, false, false},
        {folder("full"), {}, false, {"Unet.mlmodelc"}, {}, true, true},
        {folder("full"), {}, true, {"Unet.mlmodelc"}, {}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder.filename().string() + (row.disableSafety ? " without safety" : ""));
        StableDiffusionPipeline pipeline(row.folder, row.controlNets, {}, row.disableSafety);
        EXPECT_EQ(fileNames(pipeline.unet().models()), row.unet);
        EXPECT_EQ(pipeline.controlNet() ? fileNames(pipeline.controlNet()->models()) : std::vector<std::string>{},
                  row.controlNet);
        EXPECT_EQ(pipeline.encoder().has_value(), row.encoder);
        EXPECT_EQ(pipeline.safetyChecker().has_value(), row.safetyChecker);
        EXPECT_EQ(pipeline.canSafetyCheck(), row.safetyChecker);
        EXPECT_EQ(resident(pipeline), "");  // building loads nothing
    }
}

TEST_F(SDPipeline, ControlNetNamesMustBePlainNames) {
    const std::string names[] = {"", "..", "../Unet", "sub/Canny", "sub\\Canny", "Canny..", std::string("Can\0ny", 6)};
    for (const auto& name : names) {
        try {
            StableDiffusionPipeline pipeline(folder("controlled"), {"Canny", name});
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const PipelineArgumentError& error) {
            EXPECT_EQ(error.kind(), PipelineArgumentError::Kind::controlNetName);
            EXPECT_EQ(error.subject(), name);
        }
    }
}

TEST_F(SDPipeline, MissingTokenizerFileFailsConstruction) {
    TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path());
    fs::remove(dir / "merges.txt");
    EXPECT_THROW(StableDiffusionPipeline(dir.path(), {}), BPETokenizer::FileReadError);
}

TEST_F(SDPipeline, MissingRequiredModelFailsTheLoadInOrder) {
    TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path(), {.encoder = true});
    fs::remove_all(dir / "VAEDecoder.mlmodelc");

    struct Row {
        bool reduceMemory;
        std::string residentAfterFailure;
    };
    // Loading goes UNet, text encoder, decoder...; prewarming keeps nothing resident.
    for (const Row& row : {Row{false, "textEncoder unet"}, Row{true, ""}}) {
        SCOPED_TRACE(row.reduceMemory ? "reduceMemory" : "load all");
        StableDiffusionPipeline pipeline(dir.path(), {}, {}, false, row.reduceMemory);
        try {
            pipeline.loadResources();
            ADD_FAILURE() << "a pipeline without a decoder loaded";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.kind(), MLModelError::Kind::folderMissing);
            EXPECT_NE(error.subject().find("VAEDecoder.mlmodelc"), std::string::npos) << error.subject();
        }
        EXPECT_EQ(resident(pipeline), row.residentAfterFailure);
    }

    // Generation runs every step and fails only at decoding; a preview of it yields nothing.
    StableDiffusionPipeline pipeline(dir.path(), {});
    int steps = 0, emptyPreviews = 0;
    EXPECT_THROW(pipeline.generateImages(request(), [&](const PipelineProgress& progress) {
        ++steps;
        emptyPreviews += progress.currentImages().empty() ? 1 : 0;
        return true;
    }),
                 MLModelError);
    EXPECT_GT(steps, 0);
    EXPECT_EQ(emptyPreviews, steps);
}

TEST_F(SDPipeline, MissingOptionalModelsAreSkipped) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    EXPECT_NO_THROW(pipeline.loadResources());
    EXPECT_EQ(resident(pipeline), "textEncoder unet decoder");

    auto c = request();
    c.startingImage = sdfixture::solidImage(200, 10, 10);
    c.strength = 1.0f;  // the whole schedule: the starting image is ignored, no encoder needed
    EXPECT_EQ(pipeline.generateImages(c, goOn).size(), 1u);

    c.strength = 0.5f;
    int steps = 0;
    try {
        pipeline.generateImages(c, [&](const PipelineProgress&) { return ++steps > 0; });
        ADD_FAILURE() << "image-to-image ran without an encoder";
    } catch (const PipelineError& error) {
        EXPECT_EQ(error.code(), PipelineError::Code::startingImageProvidedWithoutEncoder);
    }
    EXPECT_EQ(steps, 0);
    pipeline.unloadResources();
    EXPECT_EQ(resident(pipeline), "");
}

TEST_F(SDPipeline, SeedAndSourceDecideTheImages) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    for (auto rng : {StableDiffusionRNG::numpyRNG, StableDiffusionRNG::torchRNG, StableDiffusionRNG::nvidiaRNG}) {
        SCOPED_TRACE(static_cast<int>(rng));
        auto c = request();
        c.rngType = rng;
        c.imageCount = 2;
        const auto first = present(pipeline.generateImages(c, goOn));
        ASSERT_EQ(first.size(), 2u);
        EXPECT_NE(first[0], first[1]) << "each image takes its own block of the noise stream";

        // A second pipeline on the same folder repeats the run exactly.
        StableDiffusionPipeline other(folder("plain"), {});
        EXPECT_EQ(present(other.generateImages(c, goOn)), first);

        c.seed = 43;
        EXPECT_NE(present(pipeline.generateImages(c, goOn)), first);
    }
    auto numpy = request(), torch = request();
    torch.rngType = StableDiffusionRNG::torchRNG;
    EXPECT_NE(present(pipeline.generateImages(numpy, goOn)), present(pipeline.generateImages(torch, goOn)));
}

TEST_F(SDPipeline, ImageZeroOfABatchIsTheSingleImage) {
    // Image 0 takes the first block of the noise stream and draws first from every step's fresh
    // generator (LCM draws at each step), so adding a second image leaves it unchanged. The SDE
    // samplers' images share one Brownian tree of the run's seed, image 0 its first block.
    StableDiffusionPipeline pipeline(folder("plain"), {});
    for (const auto scheduler : {StableDiffusionScheduler::lcmScheduler, StableDiffusionScheduler::dpmpp2MSDEScheduler,
                                 StableDiffusionScheduler::dpmppSDEScheduler}) {
        SCOPED_TRACE(static_cast<int>(scheduler));
        auto c = request();
        c.schedulerType = scheduler;
        const auto single = present(pipeline.generateImages(c, goOn));
        c.imageCount = 2;
        const auto pair = present(pipeline.generateImages(c, goOn));
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_EQ(pair[0], single[0]);
        EXPECT_NE(pair[1], pair[0]);
    }
}

TEST_F(SDPipeline, EverySchedulerRunsToTheEnd) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    for (auto scheduler : {StableDiffusionScheduler::pndmScheduler, StableDiffusionScheduler::dpmSolverMultistepScheduler,
                           StableDiffusionScheduler::lcmScheduler, StableDiffusionScheduler::discreteFlowScheduler}) {
        auto c = request();
        c.schedulerType = scheduler;
        std::vector<int> steps;
        int reported = -1;
        const auto images = pipeline.generateImages(c, [&](const PipelineProgress& progress) {
            steps.push_back(progress.step);
            reported = progress.stepCount;
            return true;
        });
        EXPECT_EQ(images.size(), 1u) << static_cast<int>(scheduler);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(static_cast<int>(steps.size()), reported);
        EXPECT_EQ(steps.back(), reported - 1);
    }
}

TEST_F(SDPipeline, NegativePromptIsTheUnconditionedRow) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    auto run = [&](const std::string& prompt, const std::string& negative) {
        auto c = request();
        c.prompt = prompt;
        c.negativePrompt = negative;
        c.guidanceScale = 0;  // guided noise is then exactly row 0
        return present(pipeline.generateImages(c, goOn));
    };
    EXPECT_EQ(run("a red cat", "blurry"), run("blurry", "blurry"));
    EXPECT_NE(run("a red cat", "blurry"), run("a red cat", "a red cat"));
}

TEST_F(SDPipeline, ChunkedUnetGivesTheWholeModelsImages) {
    StableDiffusionPipeline whole(folder("plain"), {}), chunked(folder("chunked"), {});
    auto c = request();
    c.imageCount = 2;
    EXPECT_EQ(present(chunked.generateImages(c, goOn)), present(whole.generateImages(c, goOn)));
}

TEST_F(SDPipeline, ControlNetImagesSteerTheRun) {
    StableDiffusionPipeline controlled(folder("controlled"), {"Canny", "Depth"});
    auto c = request();
    c.controlNetInputs = {sdfixture::solidImage(0, 0, 0), sdfixture::solidImage(0, 0, 0)};
    const auto dark = present(controlled.generateImages(c, goOn));
    c.controlNetInputs[1] = sdfixture::solidImage(255, 255, 255);
    EXPECT_NE(present(controlled.generateImages(c, goOn)), dark);
    // The run makes each image as its guidance says, from the image as given.
    c.controlNetGuidance.resize(2);
    c.controlNetGuidance[1].controlImage.preprocessor = ControlPreprocessor::invert;
    EXPECT_EQ(present(controlled.generateImages(c, goOn)), dark) << "white inverted steers as black does";

    // A pipeline without ControlNet converts the images and leaves them unused.
    StableDiffusionPipeline plain(folder("plain"), {});
    EXPECT_EQ(present(plain.generateImages(c, goOn)), present(plain.generateImages(request(), goOn)));
}

TEST_F(SDPipeline, LatentsThatStopBeingFiniteStopTheRunWithAnError) {
    struct Row {
        std::string controlNet;
        const char* why;
    };
    const std::vector<Row> rows{{"NaN", "residuals of NaN"}, {"Infinite", "infinite residuals"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        StableDiffusionPipeline pipeline(folder("overflowing"), {row.controlNet});
        auto c = request();
        c.controlNetInputs = {sdfixture::solidImage(255, 255, 255)};
        int reported = 0;
        try {
            pipeline.generateImages(c, [&](const PipelineProgress&) { return ++reported, true; });
            ADD_FAILURE() << "a picture was made";
        } catch (const PipelineError& error) {
            EXPECT_EQ(error.code(), PipelineError::Code::latentsNotFinite);
        }
        EXPECT_EQ(reported, 0) << "the first step's latents already stop it";
    }
}

TEST_F(SDPipeline, HandlerAnsweringFalseStopsTheRun) {
    for (int stopAt : {0, 2}) {
        StableDiffusionPipeline pipeline(folder("plain"), {}, {}, false, /*reduceMemory=*/true);
        int calls = 0;
        const auto images = pipeline.generateImages(request(), [&](const PipelineProgress& progress) {
            ++calls;
            return progress.step < stopAt;
        });
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(calls, stopAt + 1);
        // Nothing after the stop runs: the UNet is not unloaded and nothing is decoded.
        EXPECT_EQ(resident(pipeline), "unet");
    }
}

// A cancelled run stops at the next stage it reaches; what it never reached was never loaded (the
// folder's models load on first use and stay), so a run cancelled after its last step neither
// decodes nor checks an image it will drop.
TEST_F(SDPipeline, CancellationStopsTheRunBetweenStages) {
    struct Row {
        const char* why;
        int cancelAtStep;  // -1: before the run
        int reports;
        std::string resident;
    };
    const Row rows[] = {
        {"cancelled before the run: not even the text encoder runs", -1, 0, ""},
        {"cancelled during step 1: step 2 never runs", 1, 2, "textEncoder unet"},
        {"cancelled during the last step: no decode, no safety check", 3, 4, "textEncoder unet"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        StableDiffusionPipeline pipeline(folder("full"), {}, {}, false, /*reduceMemory=*/false);
        auto c = request();
        if (row.cancelAtStep < 0) c.cancellation.cancel();
        int reports = 0;
        const auto images = pipeline.generateImages(c, [&](const PipelineProgress& progress) {
            ++reports;
            // The token, not the answer, stops it: the handler keeps saying go on.
            if (progress.step == row.cancelAtStep) progress.configuration.cancellation.cancel();
            return true;
        });
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(reports, row.reports);
        EXPECT_EQ(resident(pipeline), row.resident);
    }

    StableDiffusionPipeline pipeline(folder("full"), {}, {}, false, false);
    PipelineConfiguration c("p");
    c.cancellation.cancel();
    EXPECT_TRUE(pipeline.decodeToImages({MLShapedArray<float>(0.0f, {1, 4, 8, 8})}, c).empty());
    EXPECT_EQ(resident(pipeline), "") << "a cancelled decode loads nothing";
}

// Cancelled inside a UNet call (between its two products, from a hook in the model), the run
// stops in that call: its step is never reported, the call never reaches its second point, and
// the run ends as a cancelled one, without an error. The pipeline then runs whole.
TEST_F(SDPipeline, CancellationStopsTheRunInsideAModelCall) {
    TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path());
    testsupport::writeModelFolder(
        dir / "Unet.mlmodelc",
        {"def forward(self, sample, timestep, encoder_hidden_states):\n"
         "    a = testsupport.reached(torch.matmul(sample, self.w))\n"
         "    b = testsupport.reached(torch.matmul(a, self.w))\n"
         "    return b * 0.1 + encoder_hidden_states.mean([1, 2, 3], True) - timestep.view(2, 1, 1, 1) * 0.0001\n",
         {{"sample", {2, 4, 8, 8}}, {"timestep", {2}}, {"encoder_hidden_states", {2, 4, 1, sdfixture::tokenCount}}},
         {{"noise_pred", {2, 4, 8, 8}}},
         {{"w", {8, 8}, 0, 0.3, 5}}});
    StableDiffusionPipeline pipeline(dir.path(), {}, {}, false, false);
    auto c = request();
    const auto token = c.cancellation;
    // Armed once step 1 is reported: the next point reached is the first of step 2's call.
    int reports = 0, cancelledAt = 0;
    testsupport::ModelHook hook([&](int reached) {
        if (reports == 2 && !cancelledAt) {
            cancelledAt = reached;
            token.cancel();
        }
    });
    const auto images = pipeline.generateImages(c, [&](const PipelineProgress&) {
        ++reports;
        return true;
    });
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(reports, 2);
    EXPECT_GT(cancelledAt, 0);
    EXPECT_EQ(hook.reached(), cancelledAt);

    EXPECT_EQ(pipeline.generateImages(request(), {}).size(), 1u);
}

TEST_F(SDPipeline, ReduceMemoryKeepsOnlyTheStageAtWork) {
    struct Row {
        bool reduceMemory;
        std::string afterLoad, duringSteps, afterRun;
    };
    const std::string everything = "textEncoder unet decoder encoder controlNet";
    const Row rows[] = {
        {true, "", "unet controlNet", ""},
        {false, everything, everything, everything},
    };
    TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path(), {.controlNets = {"Canny"}, .encoder = true});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reduceMemory ? "reduceMemory" : "load all");
        StableDiffusionPipeline pipeline(dir.path(), {"Canny"}, {}, false, row.reduceMemory);
        pipeline.loadResources();
        EXPECT_EQ(resident(pipeline), row.afterLoad);

        auto c = request();
        c.controlNetInputs = {sdfixture::solidImage(10, 20, 30)};
        c.startingImage = sdfixture::solidImage(200, 100, 0);
        c.strength = 0.75f;
        std::vector<std::string> seen;
        pipeline.generateImages(c, [&](const PipelineProgress&) {
            seen.push_back(resident(pipeline));
            return true;
        });
        ASSERT_FALSE(seen.empty());
        for (const auto& s : seen) EXPECT_EQ(s, row.duringSteps);
        EXPECT_EQ(resident(pipeline), row.afterRun);
    }
}

// Records every model load ("+Name") and drop ("-Name") while alive, with whatever the test adds.
class ResidencyLog {
public:
    ResidencyLog() {
        setModelResidencyObserver([this](const fs::path& model, bool resident) {
            add((resident ? "+" : "-") + model.stem().string());
        });
    }
    ~ResidencyLog() { setModelResidencyObserver(nullptr); }
    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        text_ += (text_.empty() ? "" : " ") + event;
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Each model loads once for its stage and, with reduceMemory, is dropped as the stage ends: the
// text encoder after both prompts, the image encoder after the starting latents (whose shape the
// UNet's description gives without loading it), ControlNet and UNet after the last step
// (never between steps), the decoder after decoding and the checker after its check; without it
// everything loads up front and nothing is dropped.
TEST_F(SDPipeline, EachStageLoadsItsModelsOnceAndReduceMemoryDropsThemWhenItEnds) {
    struct Row {
        bool reduceMemory;
        std::string load, generation;
    };
    const Row rows[] = {
        {true,
         "+TextEncoder -TextEncoder +ControlledUnet -ControlledUnet +VAEDecoder -VAEDecoder +VAEEncoder -VAEEncoder "
         "+Canny -Canny +SafetyChecker -SafetyChecker",
         "+TextEncoder -TextEncoder +VAEEncoder -VAEEncoder +Canny +ControlledUnet step step step -Canny -ControlledUnet "
         "+VAEDecoder -VAEDecoder +SafetyChecker -SafetyChecker"},
        {false, "+ControlledUnet +TextEncoder +VAEDecoder +VAEEncoder +Canny +SafetyChecker", "step step step"},
    };
    TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path(), {.controlNets = {"Canny"}, .encoder = true, .safetyChecker = true});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reduceMemory ? "reduceMemory" : "load all");
        ResidencyLog log;
        StableDiffusionPipeline pipeline(dir.path(), {"Canny"}, {}, false, row.reduceMemory);
        pipeline.loadResources();
        EXPECT_EQ(log.take(), row.load);

        auto c = request();
        c.stepCount = 3;
        c.controlNetInputs = {sdfixture::solidImage(10, 20, 30)};
        c.startingImage = sdfixture::solidImage(200, 100, 0);
        c.strength = 0.75f;
        EXPECT_EQ(pipeline.generateImages(c, [&](const PipelineProgress&) {
            log.add("step");
            return true;
        }).size(), 1u);
        EXPECT_EQ(log.take(), row.generation);
        pipeline.unloadResources();
    }
}

// A generation leaves none of its decoder's buffers cached: the next generation's UNet call would
// hand them back anyway, and until then they keep a decode's worth of memory resident. The
// models stay loaded either way; with reduceMemory the decoder goes too.
TEST_F(SDPipeline, AGenerationKeepsNoBuffersOfItsDecodingAfterIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised build keeps tensors on the checked heap";
#endif
    TemporaryDirectory dir;
    // At 512 x 512 the decoder's image (3 MB of floats) is a large buffer.
    sdfixture::writeFolder(dir.path(), {.imageSide = 512});
    for (const bool reduceMemory : {false, true}) {
        SCOPED_TRACE(reduceMemory ? "reduceMemory" : "load all");
        StableDiffusionPipeline pipeline(dir.path(), {}, {}, /*disableSafety=*/true, reduceMemory);
        pipeline.loadResources();
        auto c = request();
        c.stepCount = 2;
        ASSERT_TRUE(runtime::isUsingLargeBufferAllocator());
        const auto before = runtime::largeBufferStatistics();
        EXPECT_EQ(present(pipeline.generateImages(c, goOn)).size(), 1u);
        const auto after = runtime::largeBufferStatistics();
        EXPECT_GT(after.hits + after.misses, before.hits + before.misses) << "the run made no large buffer";
        EXPECT_EQ(after.cachedBytes, 0u);
        EXPECT_EQ(resident(pipeline), reduceMemory ? "" : "textEncoder unet decoder");
    }
}

TEST_F(SDPipeline, ImageToImageStartsFromTheEncodedImage) {
    StableDiffusionPipeline pipeline(folder("full"), {}, {}, /*disableSafety=*/true);
    auto c = request();
    c.stepCount = 10;
    c.strength = 0.5f;
    c.startingImage = sdfixture::solidImage(250, 0, 0);
    int stepCount = 0;
    const auto red = present(pipeline.generateImages(c, [&](const PipelineProgress& p) {
        stepCount = p.stepCount;
        return true;
    }));
    EXPECT_LT(stepCount, 10);  // the strength trims the schedule
    c.startingImage = sdfixture::solidImage(0, 0, 250);
    EXPECT_NE(present(pipeline.generateImages(c, goOn)), red);

    // A strength too small for one step: a schedule of exactly n entries runs none and decodes the
    // noised image; PNDM's n + 1 entries leave its last timestep, which runs and is reported.
    c.strength = 0.0f;
    struct Row {
        StableDiffusionScheduler scheduler;
        int steps;
    };
    for (const Row& row : {Row{StableDiffusionScheduler::dpmSolverMultistepScheduler, 0},
                           Row{StableDiffusionScheduler::pndmScheduler, 1}}) {
        c.schedulerType = row.scheduler;
        int calls = 0;
        const auto images = pipeline.generateImages(c, [&](const PipelineProgress& progress) {
            EXPECT_EQ(progress.stepCount, row.steps);
            return ++calls > 0;
        });
        EXPECT_EQ(images.size(), 1u);
        EXPECT_EQ(calls, row.steps) << static_cast<int>(row.scheduler);
    }
}

TEST_F(SDPipeline, PreviewsDecodeWhatTheRunWillReturn) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    auto c = request();
    c.useDenoisedIntermediates = true;
    c.imageCount = 2;
    PipelineImages lastPreview;
    const auto images = pipeline.generateImages(c, [&](const PipelineProgress& progress) {
        EXPECT_EQ(progress.prompt, c.prompt);
        EXPECT_EQ(progress.configuration, c);
        EXPECT_EQ(progress.currentLatentSamples.size(), 2u);
        EXPECT_FALSE(progress.safetyCheckApplies());
        lastPreview = progress.currentImages();
        return true;
    });
    EXPECT_EQ(lastPreview, images);
}

TEST_F(SDPipeline, SafetyCheckWithholdsUnsafeImagesInPlace) {
    // Decoded, a latent of -1 is dark and one of +1 is bright; the checker rejects bright images.
    const MLShapedArray<float> dark(-1.0f, {1, 4, 8, 8}), bright(1.0f, {1, 4, 8, 8});
    for (bool reduceMemory : {false, true}) {
        SCOPED_TRACE(reduceMemory ? "reduceMemory" : "load all");
        StableDiffusionPipeline pipeline(folder("full"), {}, {}, false, reduceMemory);
        PipelineConfiguration c("p");
        const auto checked = pipeline.decodeToImages({dark, bright, dark}, c);
        ASSERT_EQ(checked.size(), 3u);
        EXPECT_TRUE(checked[0]);
        EXPECT_FALSE(checked[1]);
        EXPECT_EQ(checked[2], checked[0]);
        EXPECT_EQ(resident(pipeline), reduceMemory ? "" : "decoder safetyChecker");

        pipeline.unloadResources();
        c.disableSafety = true;
        EXPECT_EQ(present(pipeline.decodeToImages({dark, bright, dark}, c)).size(), 3u);
        EXPECT_FALSE(pipeline.safetyChecker()->model()->isResident()) << "the checker is not consulted";
    }

    // Built without safety, the pipeline returns every image whatever the request says.
    StableDiffusionPipeline unchecked(folder("full"), {}, {}, /*disableSafety=*/true);
    EXPECT_EQ(present(unchecked.decodeToImages({bright}, PipelineConfiguration("p"))).size(), 1u);
}

TEST_F(SDPipeline, RefusesRequestsBeforeAnyModelRuns) {
    StableDiffusionPipeline pipeline(folder("full"), {}, {}, /*disableSafety=*/true);
    struct Row {
        void (*apply)(PipelineConfiguration&);
        PipelineArgumentError::Kind kind;
        const char* message;
    };
    const Row rows[] = {
        {[](PipelineConfiguration& c) { c.imageCount = 0; }, PipelineArgumentError::Kind::imageCount,
         "image count 0 is below 1"},
        // The flow scheduler has no alpha products: the starting image would get weight 0.
        {[](PipelineConfiguration& c) {
             c.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
             c.startingImage = sdfixture::solidImage(250, 0, 0);
             c.strength = 0.5f;
         },
         PipelineArgumentError::Kind::pipelineMode, "image-to-image with the discrete flow scheduler is not supported"},
        {[](PipelineConfiguration& c) { c.stepCount = 1; }, PipelineArgumentError::Kind::stepCount,
         "PNDMScheduler cannot run 1 step"},
        {[](PipelineConfiguration& c) { c.clipSkip = 0; }, PipelineArgumentError::Kind::clipSkip, "CLIP skip 0 is below 1"},
        // The fixture's encoder has no clip skip input, as models imported before it.
        {[](PipelineConfiguration& c) { c.clipSkip = 2; }, PipelineArgumentError::Kind::clipSkip,
         "CLIP skip 2 needs a text encoder that can skip layers; import the model again to use it"},
    };
    for (const Row& row : rows) {
        auto c = request();
        row.apply(c);
        try {
            pipeline.generateImages(c, goOn);
            ADD_FAILURE() << row.message;
        } catch (const PipelineArgumentError& error) {
            EXPECT_EQ(error.kind(), row.kind) << row.message;
            EXPECT_STREQ(error.what(), row.message);
        }
        EXPECT_EQ(resident(pipeline), "") << "refused before the prompts were encoded: " << row.message;
    }
    // At full strength the starting image plays no part, so the flow scheduler may run.
    auto c = request();
    c.schedulerType = StableDiffusionScheduler::discreteFlowScheduler;
    c.startingImage = sdfixture::solidImage(250, 0, 0);
    EXPECT_EQ(present(pipeline.generateImages(c, goOn)).size(), 1u);
}

TEST_F(SDPipeline, EmptyHandlerNeverStops) {
    StableDiffusionPipeline pipeline(folder("plain"), {});
    EXPECT_EQ(present(pipeline.generateImages(request(), {})), present(pipeline.generateImages(request(), goOn)));
}

TEST_F(SDPipeline, OptionalFilesThatCannotBeExaminedCountAsAbsent) {
    TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path());
    // A link to itself makes every look at the name fail with a loop error, not "not found".
    for (const char* name : {"UnetChunk1.mlmodelc", "SafetyChecker.mlmodelc", "VAEEncoder.mlmodelc"}) {
        fs::create_symlink(name, dir / name);
    }
    StableDiffusionPipeline pipeline(dir.path(), {});
    EXPECT_EQ(fileNames(pipeline.unet().models()), std::vector<std::string>{"Unet.mlmodelc"});
    EXPECT_FALSE(pipeline.encoder());
    EXPECT_FALSE(pipeline.safetyChecker());
}
