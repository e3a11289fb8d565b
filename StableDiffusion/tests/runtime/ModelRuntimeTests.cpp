#include <StableDiffusion/MLModel.h>

#include <runtime/ErrorCause.h>
#include <testsupport/ModelFolder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <sys/stat.h>

using namespace StableDiffusion;
using testsupport::Feature;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;
using ::testing::HasSubstr;

namespace {

MLFeatureProvider features(std::initializer_list<std::pair<const std::string, MLMultiArray>> list) {
    return MLFeatureProvider(std::map<std::string, MLMultiArray>(list));
}

MLMultiArray floats(std::vector<float> values, Shape shape) {
    return MLMultiArray(MLShapedArray<float>(std::move(values), std::move(shape)));
}

std::vector<float> floatsOf(const MLFeatureProvider& provider, const std::string& name) {
    const MLMultiArray* value = provider.featureValue(name);
    EXPECT_NE(value, nullptr) << name;
    return value ? value->shapedArray<float>().scalarsCopy() : std::vector<float>{};
}

// The process's threads, by id.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
    return ids;
}

const TinyModel scaleModel{
    "def forward(self, sample, timestep):\n    return sample * timestep\n",
    {{"sample", {1, 2}}, {"timestep", {1}}},
    {{"noise_pred", {1, 2}}},
};

}  // namespace

TEST(ModelRuntime, DescriptionKeepsDeclaredOrderTypesAndShapes) {
    TemporaryDirectory dir;
    auto folder = testsupport::writeModelFolder(
        dir / "TextEncoder.mlmodelc",
        {"def forward(self, input_ids):\n    x = input_ids.float()\n    return (x, x.sum())\n",
         {{"input_ids", {1, 77}, "int32"}},
         {{"last_hidden_state", {1, 77}}, {"pooled_outputs", {}, "float16"}}});
    auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuAndNeuralEngine});
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "input_ids");
    EXPECT_EQ(d.inputs[0].dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(d.inputs[0].shape, (Shape{1, 77}));
    ASSERT_EQ(d.outputs.size(), 2u);
    EXPECT_EQ(d.outputs[1].name, "pooled_outputs");
    EXPECT_EQ(d.outputs[1].dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);

    // Float inputs are converted to the declared int32; outputs arrive in their declared types.
    std::vector<float> ids(77, 2.0f);
    auto out = model->prediction(features({{"input_ids", floats(ids, {1, 77})}}));
    EXPECT_EQ(out.featureValue("pooled_outputs")->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(floatsOf(out, "pooled_outputs"), std::vector<float>{154.f});
}

TEST(ModelRuntime, BrokenFoldersGiveTypedErrorsNamingTheFile) {
    TemporaryDirectory dir;
    testsupport::writeModelFolder(dir / "Good.mlmodelc", scaleModel);

    struct Row {
        const char* name;
        std::function<std::filesystem::path()> make;
        MLModelError::Kind kind;
        const char* mentions;
    };
    auto copyGood = [&](const std::string& name) {
        std::filesystem::copy(dir / "Good.mlmodelc", dir / name);
        return dir / name;
    };
    auto withDescription = [&](const std::string& name, const std::string& json) {
        auto folder = copyGood(name);
        std::ofstream(folder / "model.json") << json;
        return folder;
    };
    const std::vector<Row> rows{
        {"missing folder", [&] { return dir / "Absent.mlmodelc"; }, MLModelError::Kind::folderMissing, "Absent.mlmodelc"},
        {"package for another runtime",
         [&] {
             auto f = copyGood("Other.mlmodelc");
             std::filesystem::remove(f / "model.pt");
             std::ofstream(f / "coremldata.bin") << "x";
             return f;
         },
         MLModelError::Kind::programMissing, "model.pt"},
        {"corrupt program",
         [&] {
             auto f = copyGood("Corrupt.mlmodelc");
             std::ofstream(f / "model.pt", std::ios::trunc) << "not a zip archive";
             return f;
         },
         MLModelError::Kind::programUnreadable, "Corrupt.mlmodelc/model.pt"},
        {"no description",
         [&] {
             auto f = copyGood("NoJson.mlmodelc");
             std::filesystem::remove(f / "model.json");
             return f;
         },
         MLModelError::Kind::descriptionInvalid, "NoJson.mlmodelc/model.json"},
        {"json syntax", [&] { return withDescription("Syntax.mlmodelc", "{\"inputs\": ["); },
         MLModelError::Kind::descriptionInvalid, "Syntax.mlmodelc"},
        {"inputs not a list", [&] { return withDescription("NotList.mlmodelc", R"({"inputs": {}, "outputs": []})"); },
         MLModelError::Kind::descriptionInvalid, "\"inputs\""},
        {"unknown data type",
         [&] { return withDescription("Type.mlmodelc", R"({"inputs": [{"name":"x","dataType":"bool","shape":[1]}], "outputs": []})"); },
         MLModelError::Kind::descriptionInvalid, "\"x\""},
        {"negative dimension",
         [&] { return withDescription("Neg.mlmodelc", R"({"inputs": [{"name":"x","dataType":"float32","shape":[1,-4]}], "outputs": []})"); },
         MLModelError::Kind::descriptionInvalid, "\"x\""},
        {"shape of strings",
         [&] { return withDescription("Str.mlmodelc", R"({"inputs": [{"name":"x","dataType":"float32","shape":["1"]}], "outputs": []})"); },
         MLModelError::Kind::descriptionInvalid, "\"x\""},
        {"missing outputs", [&] { return withDescription("NoOut.mlmodelc", R"({"inputs": []})"); },
         MLModelError::Kind::descriptionInvalid, "\"outputs\""},
        {"description nested past the limit",
         [&] {
             return withDescription("Deep.mlmodelc", "{\"x\": " + std::string(256, '[') + std::string(256, ']') + "}");
         },
         MLModelError::Kind::descriptionInvalid, "nested deeper than 256"},
        // A FIFO would keep the loader waiting for a writer for ever.
        {"description that is a FIFO",
         [&] {
             auto f = copyGood("FifoJson.mlmodelc");
             std::filesystem::remove(f / "model.json");
             EXPECT_EQ(::mkfifo((f / "model.json").c_str(), 0600), 0);
             return f;
         },
         MLModelError::Kind::descriptionInvalid, "not a regular file"},
        {"description that leads to a device",
         [&] {
             auto f = copyGood("DeviceJson.mlmodelc");
             std::filesystem::remove(f / "model.json");
             std::filesystem::create_symlink("/dev/zero", f / "model.json");
             return f;
         },
         MLModelError::Kind::descriptionInvalid, "not a regular file"},
        {"program that is a FIFO",
         [&] {
             auto f = copyGood("FifoProgram.mlmodelc");
             std::filesystem::remove(f / "model.pt");
             EXPECT_EQ(::mkfifo((f / "model.pt").c_str(), 0600), 0);
             return f;
         },
         MLModelError::Kind::programUnreadable, "not a regular file"},
    };
    for (const auto& row : rows) {
        try {
            MLModel::load(row.make(), {});
            ADD_FAILURE() << row.name << ": loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.name << ": " << e.what();
            EXPECT_THAT(e.what(), HasSubstr(row.mentions)) << row.name;
        }
    }
}

// libtorch's messages run over many lines; ours keep their cause and the call that failed.
TEST(ModelRuntime, LoadAndPredictionErrorsKeepLibtorchsCause) {
    TemporaryDirectory dir;
    const TinyModel product{"def forward(self, x):\n    return torch.mm(x, self.w)\n",
                            {{"x", {1, 2}}},
                            {{"out", {1, 1}}},
                            {{"w", {3, 1}, 1.0}}};

    const auto lacking = testsupport::writeModelFolder(dir / "Lacking.mlmodelc", product);
    testsupport::editProgramSource(lacking, "torch.mm(", "torch.frobnicate(");
    try {
        MLModel::load(lacking, {});
        ADD_FAILURE() << "loaded";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::programUnreadable);
        EXPECT_THAT(e.what(), HasSubstr("cannot be read: Unknown builtin op: aten::frobnicate. (in torch.frobnicate)"));
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }

    auto model = MLModel::load(testsupport::writeModelFolder(dir / "Mismatched.mlmodelc", product), {});
    try {
        model->prediction(features({{"x", floats({1, 2}, {1, 2})}}));
        ADD_FAILURE() << "predicted";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed);
        EXPECT_THAT(e.what(), HasSubstr("Prediction of Mismatched.mlmodelc failed: mat1 and mat2 shapes cannot be "
                                        "multiplied (1x2 and 3x1) (in torch.mm)"));
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
}

TEST(ModelRuntime, ErrorCausesAreOneLineOfWhatLibtorchSaid) {
    struct Row {
        const char* why;
        std::string text;
        std::string cause;
    };
    const Row rows[] = {
        {"one line", "shape mismatch", "shape mismatch"},
        {"a first line that is empty", "\nUnknown type name 'Foo':\n  File \"code/x.py\"\n", "Unknown type name 'Foo':"},
        {"the interpreter's traceback",
         "The following operation failed in the TorchScript interpreter.\n"
         "Traceback of TorchScript, serialized code (most recent call last):\n"
         "  File \"code/__torch__.py\", line 8, in forward\n"
         "    return torch.conv2d(x, w)\n"
         "           ~~~~~~~~~~~~ <--- HERE\n"
         "RuntimeError: Given groups=1, weight of size [4, 3, 3, 3], expected input to have 3 channels\n"
         "and more on another line\n",
         "Given groups=1, weight of size [4, 3, 3, 3], expected input to have 3 channels (in torch.conv2d)"},
        {"a traceback without its error line",
         "The following operation failed in the TorchScript interpreter.\n    y = f(x)\n        ~ <--- HERE\n",
         "y = f(x) (in f)"},
        {"nothing at all", "", "no reason given"},
    };
    for (const Row& row : rows) EXPECT_EQ(runtime::errorCause(row.text), row.cause) << row.why;
}

TEST(ModelRuntime, PredictionChecksInputsAndIgnoresExtras) {
    TemporaryDirectory dir;
    auto model = MLModel::load(testsupport::writeModelFolder(dir / "Unet.mlmodelc", scaleModel), {});

    auto out = model->prediction(features({{"sample", floats({1, 2}, {1, 2})},
                                           {"timestep", floats({3}, {1})},
                                           {"unused", floats({0}, {1})}}));
    EXPECT_EQ(out.featureNames(), std::vector<std::string>{"noise_pred"});
    EXPECT_EQ(floatsOf(out, "noise_pred"), (std::vector<float>{3, 6}));

    struct Row { const char* name; MLFeatureProvider input; MLModelError::Kind kind; const char* feature; };
    for (const auto& row : std::vector<Row>{
             {"missing", features({{"sample", floats({1, 2}, {1, 2})}}), MLModelError::Kind::inputMissing, "timestep"},
             {"wrong shape", features({{"sample", floats({1, 2}, {2, 1})}, {"timestep", floats({3}, {1})}}),
              MLModelError::Kind::inputShape, "sample"},
         }) {
        try {
            model->prediction(row.input);
            ADD_FAILURE() << row.name;
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.name;
            EXPECT_EQ(e.subject(), row.feature) << row.name;
            EXPECT_THAT(e.what(), HasSubstr(row.feature));
        }
    }
}

// Calls on one thread share the thread pools the first call sized: a call that sized them again
// rebuilt the library's second pool, whose fresh threads spun beside the call's own (a fifth of a
// small classifier's call, several percent of a UNet's).
TEST(ModelRuntime, CallsOnOneThreadStartNoThreads) {
    TemporaryDirectory dir;
    auto model = MLModel::load(testsupport::writeModelFolder(dir / "Unet.mlmodelc", scaleModel), {});
    const auto input = features({{"sample", floats({1, 2}, {1, 2})}, {"timestep", floats({3}, {1})}});
    const int previous = at::get_num_threads();
    at::set_num_threads(3);  // pools of more than one thread, as outside the tests
    model->prediction(input);
    const auto before = threadIds();
    for (int call = 0; call < 3; ++call) model->prediction(input);
    const auto after = threadIds();
    at::set_num_threads(previous);
    EXPECT_EQ(after, before);
}

// A thread that loaded a model gives back the workers its parallel work kept: a loader that lives
// on would otherwise leave the process more worker threads than processors, and the runtime's
// workers then sleep between parallel regions of the threads that run the models.
TEST(ModelRuntime, AThreadThatLoadedAModelKeepsNoWorkers) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Unet.mlmodelc", scaleModel);
    const int previous = at::get_num_threads();
    at::set_num_threads(3);
    std::vector<std::string> workers, kept;
    // The loader lives on after its load, as an application's main thread does.
    std::thread([&] {
        (void)at::get_num_threads();  // this thread's pool size, set before the threads are counted
        const auto before = threadIds();
        // Parallel work on this thread, as a load's own is: its workers stay for the next.
        (void)at::ones({1 << 22}).mul_(2);
        for (const auto& id : threadIds())
            if (!before.count(id)) workers.push_back(id);
        MLModel::load(folder, {});
        // Released workers end as soon as they are let go.
        const auto alive = [](const std::string& id) { return std::filesystem::exists("/proc/self/task/" + id); };
        for (const auto& worker : workers) {
            for (int look = 0; look < 1000000 && alive(worker); ++look) std::this_thread::yield();
            if (alive(worker)) kept.push_back(worker);
        }
    }).join();
    at::set_num_threads(previous);
    EXPECT_FALSE(workers.empty());
    EXPECT_THAT(kept, ::testing::IsEmpty());
}

// A load hands back only its own thread's workers: a model running on another thread meanwhile
// (a generation while the app loads its safety classifier) keeps its team and its results.
TEST(ModelRuntime, ALoadLeavesTheWorkersOfAThreadRunningAModel) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(dir / "Unet.mlmodelc", scaleModel);
    auto model = MLModel::load(folder, {});
    const auto input = features({{"sample", floats({1, 2}, {1, 2})}, {"timestep", floats({3}, {1})}});
    const int previous = at::get_num_threads();
    at::set_num_threads(3);
    std::vector<std::string> workers;
    bool kept = true, right = true;
    std::atomic<int> stage{0};
    std::thread runner([&] {
        (void)at::get_num_threads();
        const auto before = threadIds();
        (void)at::ones({1 << 22}).mul_(2);  // the runner's team, kept for its next region
        for (const auto& id : threadIds())
            if (!before.count(id)) workers.push_back(id);
        stage = 1;
        while (stage.load() != 2) {
            right = right && floatsOf(model->prediction(input), "noise_pred") == std::vector<float>{3, 6};
            (void)at::ones({1 << 22}).mul_(2);
        }
        for (const auto& worker : workers) kept = kept && std::filesystem::exists("/proc/self/task/" + worker);
    });
    while (stage.load() != 1) std::this_thread::yield();
    for (int load = 0; load < 3; ++load) (void)MLModel::load(folder, {});
    stage = 2;
    runner.join();
    at::set_num_threads(previous);
    ASSERT_FALSE(workers.empty());
    EXPECT_TRUE(kept) << "the runner's workers were let go by another thread's load";
    EXPECT_TRUE(right);
}

TEST(ModelRuntime, TupleDictAndBoolResultsMapToDeclaredOutputs) {
    TemporaryDirectory dir;
    auto dictModel = MLModel::load(
        testsupport::writeModelFolder(
            dir / "Dict.mlmodelc",
            {"def forward(self, x) -> Dict[str, Tensor]:\n    return {'doubled': x * 2.0, 'positive': x > 0.0}\n",
             {{"x", {3}}},
             {{"positive", {3}}, {"doubled", {3}}}}),
        {});
    auto out = dictModel->prediction(features({{"x", floats({-1, 0, 2}, {3})}}));
    EXPECT_EQ(floatsOf(out, "doubled"), (std::vector<float>{-2, 0, 4}));
    EXPECT_EQ(floatsOf(out, "positive"), (std::vector<float>{0, 0, 1}));

    // A result that does not match the declared outputs is an error, not a partial answer.
    auto tupleModel = MLModel::load(
        testsupport::writeModelFolder(dir / "Tuple.mlmodelc",
                                      {"def forward(self, x):\n    return (x, x)\n", {{"x", {1}}}, {{"a", {1}}}}),
        {});
    try {
        tupleModel->prediction(features({{"x", floats({1}, {1})}}));
        ADD_FAILURE();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::outputInvalid);
    }

    // A program that fails at run time reports the model.
    auto failing = MLModel::load(
        testsupport::writeModelFolder(dir / "Fail.mlmodelc",
                                      {"def forward(self, x):\n    return x.view(7)\n", {{"x", {2}}}, {{"y", {7}}}}),
        {});
    try {
        failing->prediction(features({{"x", floats({1, 2}, {2})}}));
        ADD_FAILURE();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed);
        EXPECT_THAT(e.what(), HasSubstr("Fail.mlmodelc"));
    }

    // Memory the program cannot get is told apart: the app reports it as too little memory. The
    // request is beyond any address space, so it fails at once whatever the overcommit policy.
    auto hungry = MLModel::load(
        testsupport::writeModelFolder(
            dir / "Hungry.mlmodelc",
            {"def forward(self, x):\n    return torch.empty([1152921504606846976]).sum() + x\n", {{"x", {1}}}, {{"y", {1}}}}),
        {});
    try {
        hungry->prediction(features({{"x", floats({1}, {1})}}));
        ADD_FAILURE();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::allocationFailed) << e.what();
        EXPECT_THAT(e.what(), HasSubstr("Hungry.mlmodelc"));
    }
}

TEST(ModelRuntime, SameTypeInputsAndOutputsCrossWithoutCopies) {
    TemporaryDirectory dir;
    auto identity = MLModel::load(
        testsupport::writeModelFolder(dir / "Id.mlmodelc",
                                      {"def forward(self, x):\n    return x\n", {{"x", {2, 2}}}, {{"y", {2, 2}}}}),
        {});
    MLShapedArray<float> input({1, 2, 3, 4}, {2, 2});
    auto out = identity->prediction(features({{"x", MLMultiArray(input)}}));
    auto y = out.featureValue("y")->shapedArray<float>();
    EXPECT_EQ(y.scalars().data(), input.scalars().data());

    // The output keeps the shared storage alive, and writing either side detaches it.
    input = MLShapedArray<float>();
    EXPECT_EQ(y.scalarsCopy(), (std::vector<float>{1, 2, 3, 4}));
}

// A model declared for two guidance rows runs a call of one row when the call says so: every
// input declared with more rows takes that many, each row as the two-row call computes it.
TEST(ModelRuntime, ACallOfFewerRowsTakesThemOnEveryBatchedInput) {
    TemporaryDirectory dir;
    auto model = MLModel::load(testsupport::writeModelFolder(
                                   dir / "Unet.mlmodelc",
                                   {"def forward(self, sample, timestep, scale):\n"
                                    "    x = torch.conv2d(sample, self.w, None, [1, 1], [1, 1])\n"
                                    "    return x * timestep.view(-1, 1, 1, 1) * scale[0, 0]\n",
                                    {{"sample", {2, 3, 4, 4}}, {"timestep", {2}}, {"scale", {1, 1}}},
                                    {{"noise_pred", {2, 5, 4, 4}}},
                                    {{"w", {5, 3, 3, 3}, 0, 1.0, 3}}}),
                               MLModelConfiguration{MLComputeUnits::cpuOnly});
    std::vector<float> values(2 * 3 * 16);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i));
    const MLMultiArray both = floats(values, {2, 3, 4, 4});
    const MLMultiArray second = floats(std::vector<float>(values.begin() + 48, values.end()), {1, 3, 4, 4});
    const auto scale = floats({2}, {1, 1});
    const auto guided = model->prediction(features({{"sample", both}, {"timestep", floats({7, 7}, {2})}, {"scale", scale}}));
    const auto one = model->prediction(features({{"sample", second}, {"timestep", floats({7}, {1})}, {"scale", scale}}), {1});
    // The convolution kernels block a batch of one otherwise than one of two: the same row to the
    // last bits of float32 rounding, not bit for bit.
    const auto all = floatsOf(guided, "noise_pred");
    const auto row = floatsOf(one, "noise_pred");
    ASSERT_EQ(row.size(), 80u);
    for (std::size_t i = 0; i < row.size(); ++i) EXPECT_NEAR(row[i], all[80 + i], 1e-5f * (1.0f + std::abs(all[80 + i]))) << i;

    struct Row {
        const char* why;
        MLFeatureProvider input;
        MLPredictionOptions options;
        const char* refused;
    };
    for (const auto& row : std::vector<Row>{
             {"one row without saying so", features({{"sample", second}, {"timestep", floats({7}, {1})}, {"scale", scale}}), {}, "sample"},
             {"rows that disagree", features({{"sample", second}, {"timestep", floats({7, 7}, {2})}, {"scale", scale}}), {1}, "timestep"},
         }) {
        try {
            model->prediction(row.input, row.options);
            ADD_FAILURE() << row.why;
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::inputShape) << row.why;
            EXPECT_EQ(e.subject(), row.refused) << row.why;
        }
    }
}

TEST(ModelRuntime, BatchPredictionKeepsInputOrder) {
    TemporaryDirectory dir;
    auto model = MLModel::load(testsupport::writeModelFolder(dir / "Unet.mlmodelc", scaleModel), {});
    std::vector<MLFeatureProvider> batch;
    for (float t : {1.f, 2.f, 3.f}) {
        batch.push_back(features({{"sample", floats({1, 10}, {1, 2})}, {"timestep", floats({t}, {1})}}));
    }
    auto results = model->predictions(MLBatchProvider(batch));
    ASSERT_EQ(results.count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const float t = static_cast<float>(i + 1);
        EXPECT_EQ(floatsOf(results.features(i), "noise_pred"), (std::vector<float>{t, 10 * t}));
    }
}

// A model program is code: one that reads or writes files through TorchScript, directly or in a
// method it calls, is refused at load with the operation's name, before any of it runs; tensor
// arithmetic loads as before.
TEST(ModelPrograms, OnlyTensorArithmeticIsLoaded) {
    TemporaryDirectory dir;
    std::ofstream(dir / "secret.txt") << "abcdabcdabcdabcd";
    const std::string secret = (dir / "secret.txt").string();
    struct Case {
        const char* why;
        std::string source;
        const char* refused;  // the operation named, or nullptr when the program loads
    };
    const Case cases[] = {
        {"arithmetic", "def forward(self, x):\n    return torch.softmax(torch.matmul(x, x) * 0.5, -1)\n", nullptr},
        {"reading a file", "def forward(self, x):\n    return x + torch.from_file('" + secret + "', False, 4).view(1, 4)[0:1, 0:1]\n",
         "aten::from_file"},
        {"reading a file in a method it calls",
         "def peek(self, x):\n    return torch.from_file('" + secret + "', False, 1)\n"
         "def forward(self, x):\n    return x + self.peek(x).sum()\n",
         "aten::from_file"},
        {"printing what it is given", "def forward(self, x):\n    print(x)\n    return x\n", "prim::Print"},
        {"writing a file", "def forward(self, x):\n    torch.save(x, '" + (dir / "out.pt").string() + "')\n    return x\n",
         "aten::save"},
        {"a view of strides it chooses", "def forward(self, x):\n    return torch.as_strided(x, [1, 1], [1, 1], 4096)\n",
         "aten::as_strided"},
        {"setting a tensor over another's storage", "def forward(self, x):\n    y = torch.zeros([1, 1])\n    y.set_(x)\n    return y\n",
         "aten::set_"},
        {"unfilled memory of strides it chooses", "def forward(self, x):\n    return x + torch.empty_strided([1, 1], [1, 1])\n",
         "aten::empty_strided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = testsupport::writeModelFolder(dir / "Program.mlmodelc", TinyModel{c.source, {{"x", {1, 1}}}, {{"y", {1, 1}}}, {}});
        try {
            MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
            EXPECT_EQ(c.refused, nullptr) << "loaded";
        } catch (const MLModelError& error) {
            ASSERT_NE(c.refused, nullptr) << error.what();
            EXPECT_EQ(error.kind(), MLModelError::Kind::programRefused) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(std::string("uses the operation ") + c.refused)) << error.what();
        }
        std::filesystem::remove_all(folder);
    }
}

// Reading a program calls the `__setstate__` of each object it holds, before any method could be
// checked: a program with one is refused before it is read, and none of it runs.
TEST(ModelPrograms, AStateSetterIsRefusedBeforeItRuns) {
    TemporaryDirectory dir;
    int ran = 0;
    const testsupport::ModelHook hook([&](int) { ++ran; });
    const std::string forward = "def forward(self, x):\n    return x * self.w\n";
    struct Case {
        const char* why;
        std::string methods;
        bool refused;
    };
    const Case cases[] = {
        {"a program of arithmetic", "", false},
        {"a module whose state setter runs its own code",
         "def __getstate__(self):\n    return self.w\n"
         "def __setstate__(self, state: Tensor):\n    self.w = testsupport.reached(state)\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = testsupport::writeModelFolder(
            dir / "Program.mlmodelc", TinyModel{forward + c.methods, {{"x", {1, 1}}}, {{"y", {1, 1}}}, {{"w", {1, 1}, 2.0}}});
        try {
            MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
            EXPECT_FALSE(c.refused) << "loaded";
        } catch (const MLModelError& error) {
            EXPECT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.kind(), MLModelError::Kind::programRefused) << error.what();
            EXPECT_THAT(error.what(), HasSubstr("uses the operation __setstate__")) << error.what();
        }
        EXPECT_EQ(ran, 0) << "nothing of the program ran";
        std::filesystem::remove_all(folder);
    }
}

// What tracing a UNet, a text encoder or an autoencoder from PyTorch records (arithmetic on sizes
// as tensors, a causal mask filled in place, attention scores made over an empty tensor, nearest
// upsampling) loads and runs; the program below is saved the way traced code is written.
TEST(ModelPrograms, WhatTracedModelsRecordIsLoaded) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "Traced.mlmodelc",
        TinyModel{"def forward(self, x):\n"
                  "    n = torch.size(x, 1)\n"
                  "    half = torch.floor_divide(torch.tensor(n), 2)\n"
                  "    k = int(half)\n"
                  "    a, b = torch.chunk(x, 2, 1)\n"
                  "    scores = torch.baddbmm(torch.empty([1, 1, 1]), torch.unsqueeze(a, 0), torch.transpose(torch.unsqueeze(b, 0), 1, 2), beta=0, alpha=0.5)\n"
                  "    mask = torch.triu_(torch.ones([2, 2]), 1)\n"
                  "    up = torch.upsample_nearest2d(torch.view(x, [1, 1, 1, 4]), None, [2.0, 2.0])\n"
                  "    r = torch.true_divide(torch.lift_fresh(torch.tensor(k)), 2)\n"
                  "    s = torch.ScalarImplicit(half)\n"
                  "    return x + torch.sum(scores) + torch.sum(mask) + torch.mean(up) + r + torch.mul(torch.ones([1]), s)\n",
                  {{"x", {1, 4}}},
                  {{"y", {1, 4}}}});
    // Traced code turns sizes into tensors with a primitive scripts cannot name.
    testsupport::editProgramSource(folder, "torch.tensor(n)", "ops.prim.NumToTensor(n)");
    auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
    // 5.5 of the scores, 1 of the mask, 2.5 of the upsampled mean, 1 of r, 2 of s.
    EXPECT_EQ(floatsOf(model->prediction(features({{"x", floats({1, 2, 3, 4}, {1, 4})}})), "y"),
              (std::vector<float>{13, 14, 15, 16}));
}

// A UNet's up path joins each upsampled tensor to the skip its down path kept. Programs written
// before sizes of any multiple of 8 doubled the side; where the down path halved an odd side the
// doubled tensor is one cell too long, so as such a program loads each doubling takes its skip's
// size, as programs are written now: at every size both forms give the same result.
TEST(ModelRuntime, AnOlderUNetProgramsUpsamplingsTakeTheirSkipsSizes) {
    const auto program = [](const std::string& upsampledSize) {
        const std::string upsample = "    x = torch.upsample_nearest2d(x, " + upsampledSize + ")\n";
        return TinyModel{"def forward(self, sample):\n"
                         "    x = torch.conv2d(sample, self.w, self.b, [1, 1], [1, 1])\n"
                         "    skips = [x]\n"
                         "    x = torch.conv2d(x, self.w, self.b, [2, 2], [1, 1])\n"
                         "    skips.append(x)\n"
                         "    x = torch.conv2d(x, self.w, self.b, [2, 2], [1, 1])\n" +
                             upsample +
                             "    x = torch.conv2d(x, self.w, self.b, [1, 1], [1, 1])\n"
                             "    x = torch.conv2d(torch.cat([x, skips.pop()], 1), self.w8, self.b, [1, 1], [1, 1])\n" +
                             upsample +
                             "    x = torch.conv2d(x, self.w, self.b, [1, 1], [1, 1])\n"
                             "    return torch.conv2d(torch.cat([x, skips.pop()], 1), self.w8, self.b, [1, 1], [1, 1])\n",
                         {{"sample", {1, 4, 16, 16}}},
                         {{"noise_pred", {1, 4, 16, 16}}},
                         {{"w", {4, 4, 3, 3}, 0, 0.3, 1}, {"w8", {4, 8, 3, 3}, 0, 0.3, 2}, {"b", {4}, 0, 0.1, 3}}};
    };
    TemporaryDirectory dir;
    const auto older = MLModel::load(testsupport::writeModelFolder(dir / "Older.mlmodelc", program("[x.size(2) * 2, x.size(3) * 2]")), {});
    const auto current =
        MLModel::load(testsupport::writeModelFolder(dir / "Current.mlmodelc", program("[skips[-1].size(2), skips[-1].size(3)]")), {});
    struct Case {
        int height, width;
        const char* why;
    };
    for (const Case c : {Case{16, 16, "halved evenly: doubling is the skip's size"}, Case{15, 13, "odd sides: 15, 8, 4 up to 8, 15"},
                         Case{9, 10, "odd one way only"}}) {
        std::vector<float> values(std::size_t(4 * c.height * c.width));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = float((i * 37) % 11) / 11.0f - 0.5f;
        const auto input = features({{"sample", floats(values, {1, 4, c.height, c.width})}});
        const auto fromOlder = older->prediction(input);
        const auto fromCurrent = current->prediction(input);
        EXPECT_EQ(fromOlder.featureValue("noise_pred")->shape(), (Shape{1, 4, c.height, c.width})) << c.why;
        EXPECT_EQ(floatsOf(fromOlder, "noise_pred"), floatsOf(fromCurrent, "noise_pred")) << c.why;
    }
}
