// The mixed-precision decision kept beside each model, and the weights it then holds in bfloat16.

#include <StableDiffusion/MLModel.h>

#include "GraphRuns.h"

#include <runtime/CancelPoints.h>
#include <runtime/GatedActivation.h>
#include <runtime/GraphRewrites.h>
#include <runtime/HeldProducts.h>
#include <runtime/LargeBufferAllocator.h>
#include <runtime/MixedPrecision.h>
#include <runtime/PrecisionRecord.h>
#include <runtime/WeightPrecision.h>
#include <testsupport/DiskFull.h>
#include <testsupport/FileContents.h>
#include <testsupport/ModelFolder.h>

#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class RecordedCapability {
public:
    explicit RecordedCapability(bool native) { setBFloat16CapabilityCheck([native] { return native; }); }
    ~RecordedCapability() { setBFloat16CapabilityCheck({}); }
};

constexpr float recordNearOne = 1.0f + 1.0f / 512.0f;

// x · w with w = (1 + 2^-9, 1 + 2^-9). Minus 2 at x = (1, 1), float32 gives 2^-8 and bfloat16,
// which rounds w to 1, gives 0: far outside the bound, so the check refuses mixed precision.
// Without it the result stays within the bound and the check keeps it.
TinyModel recordProductModel(const std::string& tail) {
    return TinyModel{"def forward(self, x):\n    return torch.mm(x, self.w)" + tail + "\n",
                     {{"x", {1, 2}}},
                     {{"out", {1, 1}}},
                     {{"w", {2, 1}, recordNearOne}}};
}
const std::string cancelling = " - 2.0";

float runOnce(const MLModel& model) {
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>({1.0f, 1.0f}, {1, 2}))}});
    return model.prediction(input).featureValue("out")->shapedArray<float>().scalars()[0];
}

std::unique_ptr<MLModel> loadMixed(const fs::path& folder) {
    return MLModel::load(folder, MLModelConfiguration{MLComputeUnits::all});
}

nlohmann::json readJson(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Rewrites the record's decision, keeping its identity: what only a record that is read (rather
// than a check run again) can make the model do.
void forgeDecision(const fs::path& folder, const char* precision, const char* reason) {
    auto record = readJson(folder / runtime::precisionRecordFile);
    record["precision"] = precision;
    record["reason"] = reason;
    writeText(folder / runtime::precisionRecordFile, record.dump());
}

// Four products of 1024 x 1024 weights, each weight a large buffer in 32 bits and in bfloat16.
constexpr std::size_t side = 1024, fp32Bytes = side * side * 4, bf16Bytes = side * side * 2;
static_assert(bf16Bytes >= runtime::largeBufferThreshold);
TinyModel wideModel() {
    std::string source = "def forward(self, x):\n";
    std::vector<testsupport::Parameter> weights;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "w" + std::to_string(i);
        source += "    x = torch.matmul(x, self." + name + ")\n";
        weights.push_back({name, {side, side}, 0, 0.03, std::uint64_t(i + 1)});
    }
    source += "    return x\n";
    return {source, {{"x", {1, int(side)}}}, {{"out", {1, int(side)}}}, weights};
}

// The wide model's folder, with the large-buffer allocator in place as the first model load sets it.
fs::path wideFolder(const TemporaryDirectory& dir) {
    runtime::useLargeBufferAllocator(true);
    return testsupport::writeModelFolder(dir / "Wide.mlmodelc", wideModel());
}

// Forges a decision for mixed precision made by another runtime: one whose fingerprint has another
// `field`, or none at all when `field` is empty.
void forgeRuntime(const fs::path& folder, const std::string& field, const nlohmann::json& value) {
    forgeDecision(folder, "bfloat16Mixed", "");
    auto record = readJson(folder / runtime::precisionRecordFile);
    if (field.empty()) {
        record.erase("runtime");
    } else {
        record["runtime"][field] = value;
    }
    writeText(folder / runtime::precisionRecordFile, record.dump());
}

// A model's forward graph, inlined for the rewrites a test applies to it, then run in mixed
// precision: the graph as rewritten by the first call.
class RewrittenForward {
public:
    explicit RewrittenForward(const fs::path& folder)
        : module(torch::jit::load((folder / "model.pt").string())), graph(module.get_method("forward").graph()->copy()) {
        torch::jit::Inline(*graph);
    }

    at::Tensor run(const at::Tensor& x) {
        std::call_once(made_, [&] { function_ = std::make_unique<torch::jit::GraphFunction>("forward", graph, nullptr); });
        runtime::MixedPrecisionScope mixed;
        torch::jit::Stack stack{module._ivalue(), x};
        function_->run(stack);
        return stack.back().toTensor();
    }

    torch::jit::Module module;
    std::shared_ptr<torch::jit::Graph> graph;

private:
    std::once_flag made_;
    std::unique_ptr<torch::jit::GraphFunction> function_;
};

// Every value of `got` within 2^-bits of the largest of `expected`, of the same sizes: what
// products whose values are each rounded to bfloat16 once, but summed in another order, agree to.
::testing::AssertionResult withinRoundingOf(const at::Tensor& got, const at::Tensor& expected, int bits) {
    if (got.sizes() != expected.sizes()) return ::testing::AssertionFailure() << "sizes " << got.sizes() << " for " << expected.sizes();
    const double difference = (got.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>();
    const double allowed = std::ldexp(expected.to(at::kDouble).abs().max().item<double>(), -bits);
    if (difference <= allowed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "values differ by up to " << difference << ", over " << allowed;
}

// Each test starts as a fresh process would: no verdicts, and no buffers cached by tests before
// it (a weight loaded into a cached block twice its size would not show its own size).
class PrecisionRecord : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::forgetPrecisionVerdicts();
        runtime::releaseCachedLargeBuffers();
    }
    void TearDown() override { runtime::forgetPrecisionVerdicts(); }
    RecordedCapability native{true};
    TemporaryDirectory dir;
};

}  // namespace

TEST_F(PrecisionRecord, TheCheckIsWrittenOnceAndALaterProcessLoadsStraightIntoItsDecision) {
    struct Case {
        const char* name;
        std::string tail;
        MLModelPrecision decided;
        float result;
        int linesPerProcess;  // a float32 model says why in every process, once
    };
    const Case cases[] = {
        {"Kept", "", MLModelPrecision::bfloat16Mixed, 2.0f, 0},
        {"Refused", cancelling, MLModelPrecision::float32, 1.0f / 256.0f, 1},
    };
    for (const auto& c : cases) {
        runtime::forgetPrecisionVerdicts();
        const auto folder = testsupport::writeModelFolder(dir / (std::string(c.name) + ".mlmodelc"), recordProductModel(c.tail));
        testing::internal::CaptureStdout();
        {
            auto first = loadMixed(folder);
            EXPECT_FALSE(fs::exists(folder / runtime::precisionRecordFile)) << c.name << ": nothing is known before the check";
            EXPECT_EQ(runOnce(*first), c.result) << c.name;
            EXPECT_EQ(first->precision(), c.decided) << c.name;
        }
        const auto record = readJson(folder / runtime::precisionRecordFile);
        EXPECT_EQ(record["precision"], c.decided == MLModelPrecision::float32 ? "float32" : "bfloat16Mixed") << c.name;
        EXPECT_EQ(record["model"], *runtime::modelIdentity(folder)) << c.name;
        EXPECT_EQ(record["runtime"], runtime::runtimeFingerprint()) << c.name;

        runtime::forgetPrecisionVerdicts();
        auto later = loadMixed(folder);
        EXPECT_EQ(later->precision(), c.decided) << c.name << ": decided at load, before any call";
        EXPECT_EQ(runOnce(*later), c.result) << c.name;
        EXPECT_EQ(runOnce(*later), c.result) << c.name;
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2 * c.linesPerProcess) << printed;
        if (c.linesPerProcess) {
            EXPECT_THAT(printed, HasSubstr("Refused.mlmodelc runs in float32: its bfloat16 output"));
        }
    }
}

float runRecordModelAt(const MLModel& model, float x) {
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>({x, x}, {1, 2}))}});
    return model.prediction(input).featureValue("out")->shapedArray<float>().scalars()[0];
}

// Two processes check one model at once (here two loads made before either decided): the one
// whose check fails records float32; the other passes on its own input, finds that refusal when it
// comes to record its acceptance, and yields to it, so a later load runs in float32. And a check
// on an all-zero input decides nothing.
TEST_F(PrecisionRecord, ARefusalOutweighsAConcurrentAcceptanceAndZerosDecideNothing) {
    const auto folder = testsupport::writeModelFolder(dir / "Raced.mlmodelc", recordProductModel(cancelling));
    testing::internal::CaptureStdout();
    const auto refusing = loadMixed(folder);
    const auto accepting = loadMixed(folder);
    EXPECT_FLOAT_EQ(runRecordModelAt(*refusing, 1.0f), 2.0f * recordNearOne - 2.0f);  // float32: bfloat16 gives 0
    EXPECT_EQ(refusing->precision(), MLModelPrecision::float32);
    // At x = 10 bfloat16 is within the bound (18 for 18.04).
    EXPECT_FLOAT_EQ(runRecordModelAt(*accepting, 10.0f), 20.0f * recordNearOne - 2.0f);
    EXPECT_EQ(accepting->precision(), MLModelPrecision::float32);
    runtime::forgetPrecisionVerdicts();
    EXPECT_EQ(loadMixed(folder)->precision(), MLModelPrecision::float32);
    EXPECT_EQ(readJson(folder / runtime::precisionRecordFile)["precision"], "float32");

    const auto zeroed = testsupport::writeModelFolder(dir / "Zeroed.mlmodelc", recordProductModel(cancelling));
    const auto model = loadMixed(zeroed);
    EXPECT_FLOAT_EQ(runRecordModelAt(*model, 0.0f), -2.0f);
    EXPECT_FALSE(fs::exists(zeroed / runtime::precisionRecordFile)) << "an all-zero input decided the precision";
    EXPECT_FLOAT_EQ(runRecordModelAt(*model, 1.0f), 2.0f * recordNearOne - 2.0f);
    EXPECT_EQ(readJson(zeroed / runtime::precisionRecordFile)["precision"], "float32");
    testing::internal::GetCapturedStdout();
}

TEST_F(PrecisionRecord, ARecordedDecisionIsFollowedWithoutCheckingAgain) {
    // Forged decisions show the record is what decides: no check would choose either.
    const auto refused = testsupport::writeModelFolder(dir / "Refused.mlmodelc", recordProductModel(cancelling));
    const auto kept = testsupport::writeModelFolder(dir / "Kept.mlmodelc", recordProductModel(""));
    testing::internal::CaptureStdout();
    runOnce(*loadMixed(refused));
    runOnce(*loadMixed(kept));
    forgeDecision(refused, "bfloat16Mixed", "");
    forgeDecision(kept, "float32", "it was measured elsewhere");
    runtime::forgetPrecisionVerdicts();

    auto bf16 = loadMixed(refused);
    EXPECT_EQ(bf16->precision(), MLModelPrecision::bfloat16Mixed);
    EXPECT_EQ(runOnce(*bf16), 0.0f);
    auto fp32 = loadMixed(kept);
    EXPECT_EQ(fp32->precision(), MLModelPrecision::float32);
    EXPECT_EQ(runOnce(*fp32), 2 * recordNearOne);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("Kept.mlmodelc runs in float32: it was measured elsewhere\n"));
}

TEST_F(PrecisionRecord, ARecordOfOtherFilesOrUnreadableIsIgnoredAndRewritten) {
    // Each record below, were it followed, would run the refused model in bfloat16 (result 0).
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& other)> spoil;
    };
    const Case cases[] = {
        {"the model changed",
         [](const fs::path& folder, const fs::path&) {
             forgeDecision(folder, "bfloat16Mixed", "");
             testsupport::writeModelFolder(folder, recordProductModel(" - 2.0 * 1.0"));
         }},
        {"the record is corrupt", [](const fs::path& folder, const fs::path&) { writeText(folder / runtime::precisionRecordFile, "{\"format\": 1, \"mod"); }},
        {"the record belongs to another model",
         [](const fs::path& folder, const fs::path& other) {
             fs::copy_file(other / runtime::precisionRecordFile, folder / runtime::precisionRecordFile,
                           fs::copy_options::overwrite_existing);
         }},
        {"the record has the first format, which hashed the program's head only",
         [](const fs::path& folder, const fs::path&) {
             forgeDecision(folder, "bfloat16Mixed", "");
             auto record = readJson(folder / runtime::precisionRecordFile);
             record["format"] = 1;
             writeText(folder / runtime::precisionRecordFile, record.dump());
         }},
        {"the decision is unknown", [](const fs::path& folder, const fs::path&) { forgeDecision(folder, "float16", ""); }},
        {"the record names no runtime", [](const fs::path& folder, const fs::path&) { forgeRuntime(folder, "", {}); }},
        {"the record was made with another libtorch",
         [](const fs::path& folder, const fs::path&) { forgeRuntime(folder, "libtorch", "1.12.1"); }},
        {"the record was made under other rules",
         [](const fs::path& folder, const fs::path&) { forgeRuntime(folder, "rules", runtime::precisionRulesVersion - 1); }},
        {"the record was checked against another bound",
         [](const fs::path& folder, const fs::path&) { forgeRuntime(folder, "bound", 2 * bfloat16ErrorBound); }},
    };
    const auto other = testsupport::writeModelFolder(dir / "Kept.mlmodelc", recordProductModel(""));
    testing::internal::CaptureStdout();
    runOnce(*loadMixed(other));
    for (const auto& c : cases) {
        runtime::forgetPrecisionVerdicts();
        const auto folder = testsupport::writeModelFolder(dir / "Refused.mlmodelc", recordProductModel(cancelling));
        runOnce(*loadMixed(folder));
        c.spoil(folder, other);
        runtime::forgetPrecisionVerdicts();

        auto model = loadMixed(folder);
        EXPECT_EQ(runOnce(*model), 1.0f / 256.0f) << c.name;
        EXPECT_EQ(model->precision(), MLModelPrecision::float32) << c.name;
        const auto rewritten = runtime::readPrecisionRecord(folder, *runtime::modelIdentity(folder));
        ASSERT_TRUE(rewritten) << c.name;
        EXPECT_EQ(rewritten->precision, MLModelPrecision::float32) << c.name;
        EXPECT_THAT(rewritten->reason, HasSubstr("its bfloat16 output \"out\"")) << c.name;
    }
    testing::internal::GetCapturedStdout();
}

// A record is a few hundred bytes: whatever else is at its name is never read whole.
TEST_F(PrecisionRecord, ARecordTooLargeOrTooDeepIsIgnoredUnread) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> plant;
    };
    const Case cases[] = {
        {"six gigabytes (sparse)", [](const fs::path& record) { fs::resize_file(record, 6ull << 30); }},
        {"a megabyte", [](const fs::path& record) { writeText(record, std::string(1 << 20, ' ') + "{}"); }},
        {"nested deep", [](const fs::path& record) { writeText(record, std::string(60'000, '[')); }},
        {"nested just too deep for a record",
         [](const fs::path& record) {
             auto json = readJson(record);
             nlohmann::json deep = "x";
             for (int i = 0; i < 8; ++i) deep = nlohmann::json::array({deep});
             json["extra"] = deep;
             writeText(record, json.dump());
         }},
    };
    const auto folder = testsupport::writeModelFolder(dir / "Kept.mlmodelc", recordProductModel(""));
    testing::internal::CaptureStdout();
    runOnce(*loadMixed(folder));
    const auto identity = *runtime::modelIdentity(folder);
    const std::string good = testsupport::readFile(folder / runtime::precisionRecordFile);
    ASSERT_TRUE(runtime::readPrecisionRecord(folder, identity));
    for (const auto& c : cases) {
        writeText(folder / runtime::precisionRecordFile, good);
        c.plant(folder / runtime::precisionRecordFile);
        EXPECT_FALSE(runtime::readPrecisionRecord(folder, identity)) << c.name;
    }
    testing::internal::GetCapturedStdout();
}

// The record once knew the program by its first megabyte; models that share their first layers
// (a fine-tune and its base) copied with their times kept then shared a record.
TEST_F(PrecisionRecord, ARecordHoldsForTheWholeProgramAndNoOther) {
    const auto folder = testsupport::writeModelFolder(dir / "Base.mlmodelc", recordProductModel(""));
    testing::internal::CaptureStdout();
    runOnce(*loadMixed(folder));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fs::exists(folder / runtime::precisionRecordFile));

    // Copies keep the times, as `cp -p`, rsync -a and tar do.
    const auto copyKeepingTimes = [&](const fs::path& to) {
        fs::copy(folder, to, fs::copy_options::recursive);
        for (const char* name : {"model.json", "model.pt"})
            fs::last_write_time(to / name, fs::last_write_time(folder / name));
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& copy)> change;  // made keeping the times
        bool holds;
    };
    const Case cases[] = {
        {"a faithful copy", [](const fs::path&) {}, true},
        {"another tail behind the same head",
         [](const fs::path& copy) {
             const auto size = fs::file_size(copy / "model.pt");
             std::fstream file(copy / "model.pt", std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(static_cast<std::streamoff>(size - 1));
             file.put('\x5a');
         },
         false},
        {"a byte more at the end",
         [](const fs::path& copy) { std::ofstream(copy / "model.pt", std::ios::binary | std::ios::app).put('\0'); },
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path copy = dir / ("Copy" + std::to_string(index++) + ".mlmodelc");
        copyKeepingTimes(copy);
        const auto times = fs::last_write_time(copy / "model.pt");
        c.change(copy);
        fs::last_write_time(copy / "model.pt", times);
        const auto identity = *runtime::modelIdentity(copy);
        const auto decision = runtime::readPrecisionRecord(copy, identity);
        EXPECT_EQ(decision.has_value(), c.holds) << c.name;
        if (c.holds) {
            EXPECT_EQ(readJson(copy / runtime::precisionRecordFile)["model"], identity)
                << c.name << ": the record learns the copy's identity, so it is hashed once";
        }
    }
}

TEST_F(PrecisionRecord, PartialRecordsOfWritersThatDiedAreSweptAtLoad) {
    const auto folder = testsupport::writeModelFolder(dir / "Kept.mlmodelc", recordProductModel(""));
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool old;
        bool swept;
    };
    const Case cases[] = {
        {"precision.json.4194999.17.part", false, true},  // past the largest process id there can be
        {"precision.json." + own + ".17.part", false, false},  // a write of a live process, going on
        {"precision.json." + own + ".18.part", true, true},    // a live process's, hours old
        {"precision.json.part", false, false},                 // not a name the writer gives
        {"other.4194999.17.part", false, false},
    };
    for (const auto& c : cases) {
        writeText(folder / c.name, "{\"half");
        if (c.old) fs::last_write_time(folder / c.name, fs::file_time_type::clock::now() - std::chrono::hours(3));
    }
    testing::internal::CaptureStdout();
    loadMixed(folder);
    testing::internal::GetCapturedStdout();
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder / c.name), c.swept) << c.name;
}

TEST_F(PrecisionRecord, AFullDiskLeavesTheOldRecordAndNoPart) {
    const auto folder = testsupport::writeModelFolder(dir / "Kept.mlmodelc", recordProductModel(""));
    testing::internal::CaptureStdout();
    runOnce(*loadMixed(folder));
    testing::internal::GetCapturedStdout();
    const std::string before = testsupport::readFile(folder / runtime::precisionRecordFile);
    const auto identity = *runtime::modelIdentity(folder);
    std::optional<std::string> failure;
    {
        testsupport::DiskFillsAt disk(16);
        runtime::PrecisionDecision refusal{MLModelPrecision::float32, "a reason"};
        failure = runtime::writePrecisionRecord(folder, identity, refusal);
    }
    ASSERT_TRUE(failure);
    EXPECT_THAT(*failure, HasSubstr("File too large"));
    EXPECT_EQ(testsupport::readFile(folder / runtime::precisionRecordFile), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"model.json", "model.pt", "precision.json"}));
}

// An import checks the models in its staging folder while it holds that folder's lock, and a
// ControlNet's staging folder is its model's own: the record is written there under the import's
// lock (a second lock of the folder, even in this process, would wait for ever), and the folder is
// still locked against other processes afterwards.
TEST_F(PrecisionRecord, ARecordIsWrittenInAFolderThisProcessHoldsLocked) {
    const auto folder = testsupport::writeModelFolder(dir / "Staged.mlmodelc", recordProductModel(""));
    const auto identity = *runtime::modelIdentity(folder);
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    {
        const runtime::FolderLockedByThisProcess staging(folder);
        runtime::PrecisionDecision refusal{MLModelPrecision::float32, "a reason"};
        EXPECT_EQ(runtime::writePrecisionRecord(folder, identity, refusal), std::nullopt);
    }
    const auto recorded = runtime::readPrecisionRecord(folder, identity);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->reason, "a reason");
    const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the import's lock stays";
    ::close(other);
    ::close(held);
}

TEST_F(PrecisionRecord, AFolderThatCannotKeepTheRecordSaysSoOnceAndIsCheckedInEachProcess) {
    const auto folder = testsupport::writeModelFolder(dir / "Kept.mlmodelc", recordProductModel(""));
    // A folder in the record's place: the record cannot be renamed over it, whoever runs the test.
    fs::create_directory(folder / runtime::precisionRecordFile);
    const char* line = "Kept.mlmodelc cannot keep its precision decision (";
    for (int process = 0; process < 2; ++process) {
        runtime::forgetPrecisionVerdicts();
        testing::internal::CaptureStdout();
        for (int load = 0; load < 2; ++load) {
            auto model = loadMixed(folder);
            EXPECT_EQ(runOnce(*model), 2.0f);
            EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed);
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_THAT(printed, HasSubstr(line)) << process;
        EXPECT_THAT(printed, HasSubstr("); it is checked again in every process\n")) << process;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"model.json", "model.pt", "precision.json"})) << "no partial record is left";
}

TEST_F(PrecisionRecord, AFailureForWantOfMemoryIsNotRecordedAndTheNextProcessChecksAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised heap aborts on an impossible allocation";
#endif
    // The product comes out in bfloat16 only in mixed precision, and then the model asks for
    // more memory than any machine has.
    auto greedy = recordProductModel("");
    greedy.source = "def forward(self, x):\n"
                    "    y = torch.mm(x, self.w)\n"
                    "    if y.dtype == 15:\n"  // bfloat16
                    "        y = y + torch.empty([1 << 60]).sum()\n"
                    "    return y\n";
    const auto folder = testsupport::writeModelFolder(dir / "Greedy.mlmodelc", greedy);
    testing::internal::CaptureStdout();
    for (int process = 0; process < 2; ++process) {
        runtime::forgetPrecisionVerdicts();
        auto model = loadMixed(folder);
        EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed) << process << ": on trial";
        EXPECT_EQ(runOnce(*model), 2 * recordNearOne) << process;
        EXPECT_EQ(model->precision(), MLModelPrecision::float32) << process;
        EXPECT_FALSE(fs::exists(folder / runtime::precisionRecordFile)) << process;
        auto again = loadMixed(folder);
        EXPECT_EQ(again->precision(), MLModelPrecision::float32) << process << ": decided for this process";
        EXPECT_EQ(runOnce(*again), 2 * recordNearOne) << process;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_THAT(printed, HasSubstr("Greedy.mlmodelc runs in float32: it fails in bfloat16: ")) << printed;
}

TEST_F(PrecisionRecord, WeightsHeldInBFloat16GiveTheResultsOfCastingThemOnEveryCall) {
    // The first call checks the model with its weights converted by autocast on the fly; later
    // calls, and a later process loading from the record, use weights converted once, with the
    // same results. Weights read outside a product (bw, mw), normalisation parameters and the
    // weights of transposed convolutions (which autocast runs in 32-bit floats) keep their 32 bits.
    const auto folder = testsupport::writeModelFolder(
        dir / "Decoder.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.cw, self.cb, [1, 1], [1, 1])\n"
         "    h = torch.conv2d(h, self.c2)\n"
         "    h = torch.conv_transpose2d(h, self.tw)\n"
         "    h = torch.group_norm(h, 2, self.g, self.b, 1e-5)\n"
         "    t = torch.linear(h.flatten(2).transpose(1, 2), self.lw, self.lb)\n"
         "    t = torch.baddbmm(t, t, self.bw.expand(1, 8, 8))\n"
         "    return torch.matmul(t, self.mw) + self.mw.sum()\n",
         {{"x", {1, 4, 4, 4}}},
         {{"out", {1, 16, 8}}},
         {{"cw", {4, 4, 3, 3}, 0, 0.3, 1},
          {"c2", {4, 4, 1, 1}, 0, 0.5, 7},
          {"tw", {4, 4, 1, 1}, 0, 0.5, 8},
          {"cb", {4}, 0, 0.1, 2},
          {"g", {4}, 1.0},
          {"b", {4}, 0.0},
          {"lw", {8, 4}, 0, 0.5, 3},
          {"lb", {8}, 0, 0.1, 4},
          {"bw", {8, 8}, 0, 0.3, 5},
          {"mw", {8, 8}, 0, 0.5, 6}}});
    std::vector<float> x(64);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 9) / 9.0f - 0.45f;
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>(x, {1, 4, 4, 4}))}});
    auto call = [&](const MLModel& model) {
        const auto out = model.prediction(input).featureValue("out")->shapedArray<float>();
        return std::vector<float>(out.scalars().begin(), out.scalars().end());
    };
    auto model = loadMixed(folder);
    const auto checked = call(*model);
    ASSERT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed);
    const auto held = call(*model);
    EXPECT_EQ(held, checked) << "the weights the check measured";
    runtime::forgetPrecisionVerdicts();
    auto later = loadMixed(folder);
    EXPECT_EQ(call(*later), held) << "loaded from the record, as after the check";
    EXPECT_EQ(model->modelDescription().outputs[0].dataType, MLMultiArrayDataType::float32);

    auto module = torch::jit::load((folder / "model.pt").string());
    auto graph = module.get_method("forward").graph();
    torch::jit::Inline(*graph);
    EXPECT_EQ(runtime::holdProductWeightsInBFloat16(module, *graph), 5u);
    for (const char* name : {"cw", "cb", "c2", "lw", "lb"}) {
        EXPECT_EQ(module.attr(name).toTensor().scalar_type(), at::kBFloat16) << name;
    }
    for (const char* name : {"tw", "g", "b", "bw", "mw"}) {
        EXPECT_EQ(module.attr(name).toTensor().scalar_type(), at::kFloat) << name;
    }
}

TEST_F(PrecisionRecord, ConvolutionWeightsOnlyConvolutionsReadAreHeldInTheKernelsLayoutWithTheSameResults) {
    // cw: one convolution's weight; c2: two convolutions' with the same arguments; cp: two with
    // different padding; cs: a convolution's and read by a sum; cb: a bias.
    const auto folder = testsupport::writeModelFolder(
        dir / "Convolutions.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.cw, self.cb, [1, 1], [1, 1])\n"
         "    h = torch.conv2d(torch.conv2d(h, self.c2), self.c2)\n"
         "    h = torch.conv2d(h, self.cp, None, [1, 1], [1, 1]) + torch.conv2d(h, self.cp, None, [1, 1], [0, 0])[:, :, :1, :1]\n"
         "    h = torch.conv2d(h, self.cs, None, [1, 1], [1])\n"
         "    return h + self.cs.sum()\n",
         {{"x", {2, 4, 6, 6}}},
         {{"out", {2, 4, 6, 6}}},
         {{"cw", {4, 4, 3, 3}, 0, 0.3, 1},
          {"c2", {4, 4, 1, 1}, 0, 0.5, 2},
          {"cp", {4, 4, 3, 3}, 0, 0.3, 3},
          {"cs", {4, 4, 3, 3}, 0, 0.3, 4},
          {"cb", {4}, 0, 0.1, 5}}});
    RewrittenForward model(folder);
    auto& module = model.module;
    auto& graph = model.graph;
    EXPECT_EQ(runtime::holdConvolutions(*graph), 6);
    at::manual_seed(3);
    const auto x = at::rand({2, 4, 6, 6}) - 0.5;
    auto run = [&] { return model.run(x); };
    const auto plain = run();
    runtime::holdProductWeightsInBFloat16(module, *graph);
    EXPECT_TRUE(run().equal(plain));
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    EXPECT_EQ(runtime::reorderProductWeights(module, *graph), 2u);
    EXPECT_EQ(runtime::heldWeightSizes(module.attr("cw").toTensor()), (std::vector<std::int64_t>{4, 4, 3, 3}));
    EXPECT_EQ(runtime::heldWeightSizes(module.attr("c2").toTensor()), (std::vector<std::int64_t>{4, 4, 1, 1}));
    for (const char* name : {"cp", "cs", "cb"}) {
        EXPECT_TRUE(runtime::heldWeightSizes(module.attr(name).toTensor()).empty()) << name;
    }
    // The kernels chosen for pixels with their channels last sum in another order; each value is
    // rounded to bfloat16 once, either way.
    const auto held = run();
    EXPECT_EQ(held.scalar_type(), plain.scalar_type());
    EXPECT_TRUE(withinRoundingOf(held, plain, 7));
    EXPECT_TRUE(run().equal(held)) << "the weights brought into the kernels' layout at the first call";
    EXPECT_EQ(runtime::reorderProductWeights(module, *graph), 0u) << "held once";
    // Another shape: the weights follow the kernels' layout for it, and back.
    EXPECT_EQ(model.run(at::rand({1, 4, 20, 12}) - 0.5).sizes(), (std::vector<std::int64_t>{1, 4, 20, 12}));
    EXPECT_TRUE(run().equal(held));
}

TEST_F(PrecisionRecord, LinearWeightsOnlyLinearLayersReadAreHeldForTheKernelsWithTheSameResults) {
    // lw, l2: weights of linear layers only; ls: also summed; lb: a bias.
    const auto folder = testsupport::writeModelFolder(
        dir / "Linear.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.linear(x, self.lw, self.lb)\n"
         "    h = torch.linear(torch.linear(h, self.l2), self.l2)\n"
         "    return torch.linear(h, self.ls) + self.ls.sum()\n",
         {{"x", {2, 7, 6}}},
         {{"out", {2, 7, 6}}},
         {{"lw", {40, 6}, 0, 0.3, 1}, {"l2", {40, 40}, 0, 0.2, 2}, {"ls", {6, 40}, 0, 0.2, 3}, {"lb", {40}, 0, 0.1, 4}}});
    RewrittenForward model(folder);
    auto& module = model.module;
    auto& graph = model.graph;
    EXPECT_EQ(runtime::holdLinearLayers(*graph), 4);
    auto run = [&](const at::Tensor& x) { return model.run(x); };
    // Rows of two calls, and of one row (a time embedding's few rows take other kernels).
    at::manual_seed(4);
    std::vector<at::Tensor> inputs{at::rand({2, 7, 6}) - 0.5, at::rand({1, 1, 6}) - 0.5, at::rand({3, 30, 6}) - 0.5};
    // Then more row counts than the runtime keeps kernels for: it starts afresh on the way.
    for (std::int64_t rows = 2; rows <= 301; ++rows) inputs.push_back(at::rand({1, rows, 6}) - 0.5);
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    runtime::holdProductWeightsInBFloat16(module, *graph);
    std::vector<at::Tensor> plain;
    for (const auto& x : inputs) plain.push_back(run(x));
    EXPECT_EQ(runtime::reorderProductWeights(module, *graph), 2u);
    EXPECT_EQ(runtime::heldWeightSizes(module.attr("lw").toTensor()), (std::vector<std::int64_t>{40, 6}));
    EXPECT_EQ(runtime::heldWeightSizes(module.attr("l2").toTensor()), (std::vector<std::int64_t>{40, 40}));
    for (const char* name : {"ls", "lb"}) EXPECT_TRUE(runtime::heldWeightSizes(module.attr(name).toTensor()).empty()) << name;
    // Each value rounded to bfloat16 once either way, the sums in another order; the shapes
    // taken in turn and again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto held = run(inputs[i]);
            ASSERT_EQ(held.sizes(), plain[i].sizes());
            EXPECT_EQ(held.scalar_type(), plain[i].scalar_type());
            EXPECT_TRUE(withinRoundingOf(held, plain[i], 6)) << "input " << i;
        }
    }
}

// Which sums after a held product are made as its result is written: a timestep embedding's (one
// value per image and channel) and a residual's, the product on either side, a 32-bit addend
// (fused in the graph, the two operations at run time); not a product read twice, a sum with
// another alpha or a number, nor one after a write between the product and the sum. Each fused
// operation keeps a cancel point, and results stay within bfloat16's rounding of the plain graph's.
TEST_F(PrecisionRecord, SumsAfterHeldProductsAreMadeAsTheResultIsWrittenWhereNothingElseReadsIt) {
    const auto folder = testsupport::writeModelFolder(
        dir / "Sums.mlmodelc",
        {"def forward(self, x):\n"
         "    t = torch.linear(self.temb, self.tw)\n"
         "    h = torch.conv2d(x, self.cw, self.cb, [1, 1], [1, 1]) + t.unsqueeze(2).unsqueeze(3)\n"
         "    h = h + torch.conv2d(h, self.c2, None, [1, 1], [1, 1])\n"
         "    c = torch.conv2d(h, self.c3, None, [1, 1], [1, 1])\n"
         "    h = c + h + c\n"
         "    h = torch.add(torch.conv2d(h, self.c4, None, [1, 1], [1, 1]), h, alpha=2)\n"
         "    p = torch.conv2d(h, self.c5, None, [1, 1], [1, 1])\n"
         "    h = p + h.mul_(0.5)\n"
         "    r = h.flatten(2).transpose(1, 2)\n"
         "    r = r + torch.linear(r, self.lw, self.lb)\n"
         "    r = torch.linear(r, self.l2) + 1.0\n"
         "    r = torch.linear(r, self.l3) + self.f\n"
         "    h = r.transpose(1, 2).reshape(x.shape)\n"
         "    return torch.conv2d(h, self.c6, None, [1, 1], [1, 1]) + x\n",
         {{"x", {2, 40, 6, 6}}},
         {{"out", {2, 40, 6, 6}}},
         {{"temb", {2, 16}, 0, 1.0, 1},
          {"tw", {40, 16}, 0, 0.3, 2},
          {"cw", {40, 40, 3, 3}, 0, 0.05, 3},
          {"cb", {40}, 0, 0.1, 4},
          {"c2", {40, 40, 3, 3}, 0, 0.05, 5},
          {"c3", {40, 40, 3, 3}, 0, 0.05, 6},
          {"c4", {40, 40, 3, 3}, 0, 0.05, 7},
          {"c5", {40, 40, 3, 3}, 0, 0.05, 8},
          {"c6", {40, 40, 3, 3}, 0, 0.05, 9},
          {"lw", {40, 40}, 0, 0.15, 10},
          {"lb", {40}, 0, 0.1, 11},
          {"l2", {40, 40}, 0, 0.15, 12},
          {"l3", {40, 40}, 0, 0.15, 13},
          {"f", {40}, 0, 0.5, 14}}});
    // As the runtime runs graphs: the JIT's own autocast pass would cast around the operations it
    // knows and not around the fused ones.
    torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
    RewrittenForward plain(folder), fused(folder);
    for (auto* model : {&plain, &fused}) {
        ASSERT_EQ(runtime::holdConvolutions(*model->graph), 6);
        ASSERT_EQ(runtime::holdLinearLayers(*model->graph), 4);
    }
    EXPECT_EQ(runtime::fuseResidualSums(*fused.graph), 5);
    auto count = [&](const char* kind) {
        const auto symbol = c10::Symbol::fromQualString(kind);
        return std::count_if(fused.graph->nodes().begin(), fused.graph->nodes().end(),
                             [&](const torch::jit::Node* n) { return n->kind() == symbol; });
    };
    EXPECT_EQ(count("sdruntime::convolution_held_add"), 3);
    EXPECT_EQ(count("sdruntime::linear_held_add"), 2);
    EXPECT_EQ(count("sdruntime::convolution_held"), 3) << "read twice, with alpha 2, a write before the sum";
    EXPECT_EQ(count("sdruntime::linear_held"), 2) << "the time embedding's, the one plus a number";

    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    at::manual_seed(5);
    const auto x = at::rand({2, 40, 6, 6}) - 0.5;
    EXPECT_TRUE(fused.run(x).equal(plain.run(x))) << "the two operations while the weights are not held" << (fused.run(x) - plain.run(x)).abs().max() << fused.graph->toString();
    for (auto* model : {&plain, &fused}) {
        runtime::holdProductWeightsInBFloat16(model->module, *model->graph);
        EXPECT_EQ(runtime::reorderProductWeights(model->module, *model->graph), 10u);
    }
    EXPECT_EQ(fused.module.attr("f").toTensor().scalar_type(), at::kFloat) << "an addend is no product's operand";
    const auto expected = plain.run(x), got = fused.run(x);
    EXPECT_EQ(got.scalar_type(), expected.scalar_type());
    EXPECT_TRUE(withinRoundingOf(got, expected, 6));

    runtime::insertCancelPoints(*fused.graph);
    for (const auto* node : fused.graph->nodes()) {
        const std::string kind = node->kind().toQualString();
        if (kind != "sdruntime::convolution_held_add" && kind != "sdruntime::linear_held_add") continue;
        ASSERT_EQ(node->output()->uses().size(), 1u);
        EXPECT_EQ(std::string(node->output()->uses()[0].user->kind().toQualString()), "sdruntime::cancel_point");
    }
}

// Text embeddings that several cross-attentions project are rounded to bfloat16 once for all of
// their products, with the same results; not a tensor one product reads, nor one written between
// its readers.
TEST_F(PrecisionRecord, AnInputSeveralHeldProductsReadIsRoundedOnceForAllOfThem) {
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    const auto folder = testsupport::writeModelFolder(
        dir / "Shared.mlmodelc",
        {"def forward(self, x):\n"
         "    c = x.transpose(1, 2).contiguous()\n"
         "    h = torch.linear(c, self.wk) + torch.linear(c, self.wv)\n"
         "    h = torch.linear(h, self.wo)\n"
         "    d = h * 2.0\n"
         "    a = torch.linear(d, self.w1)\n"
         "    d.add_(1.0)\n"
         "    return a + torch.linear(d, self.w2)\n",
         {{"x", {2, 6, 7}}},
         {{"out", {2, 7, 6}}},
         {{"wk", {6, 6}, 0, 0.3, 1}, {"wv", {6, 6}, 0, 0.3, 2}, {"wo", {6, 6}, 0, 0.3, 3},
          {"w1", {6, 6}, 0, 0.3, 4}, {"w2", {6, 6}, 0, 0.3, 5}}});
    torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
    RewrittenForward plain(folder), shared(folder);
    for (auto* model : {&plain, &shared}) {
        ASSERT_EQ(runtime::holdLinearLayers(*model->graph), 5);
        runtime::holdProductWeightsInBFloat16(model->module, *model->graph);
        ASSERT_EQ(runtime::reorderProductWeights(model->module, *model->graph), 5u);
    }
    EXPECT_EQ(runtime::castProductInputsOnce(*shared.graph), 1);
    at::manual_seed(6);
    const auto x = at::rand({2, 6, 7}) - 0.5;
    EXPECT_TRUE(shared.run(x).equal(plain.run(x)));
    const auto cast = graphruns::parse(
        "graph(%x : Tensor):\n  %y : Tensor = sdruntime::bfloat16_for_products(%x)\n  return (%y)\n");
    EXPECT_TRUE(graphruns::run(cast, {x}).is_same(x)) << "in 32-bit floats, the input itself";
    runtime::MixedPrecisionScope mixed;
    EXPECT_EQ(graphruns::run(cast, {x}).scalar_type(), at::kBFloat16);
}

// A transformer block's way in and out of rows: a convolution only permuted into rows keeps its
// result in the kernels' layout, and one reading rows permuted back into pixels reads them as
// they lie; a convolution whose result something else reads too is left as it was. The results
// are those of the graph without the rewrite, bit for bit, and within rounding of 32-bit floats.
TEST_F(PrecisionRecord, PixelsMadeIntoRowsAndBackAreNotTransposedTwice) {
    const auto folder = testsupport::writeModelFolder(
        dir / "Rows.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.pi, self.pb, [1, 1], [0, 0])\n"
         "    r = h.permute(0, 2, 3, 1).reshape(2, 36, 40)\n"
         "    r = torch.linear(r, self.lw)\n"
         "    h = r.reshape(2, 6, 6, 40).permute(0, 3, 1, 2)\n"
         "    p = torch.conv2d(h, self.po, None, [1, 1], [0, 0]) + x\n"
         "    y = torch.conv2d(p, self.c3, None, [1, 1], [1, 1])\n"
         "    return y + y.permute(0, 2, 3, 1).permute(0, 3, 1, 2)\n",
         {{"x", {2, 40, 6, 6}}},
         {{"out", {2, 40, 6, 6}}},
         {{"pi", {40, 40, 1, 1}, 0, 0.15, 1},
          {"pb", {40}, 0, 0.1, 2},
          {"lw", {40, 40}, 0, 0.15, 3},
          {"po", {40, 40, 1, 1}, 0, 0.15, 4},
          {"c3", {40, 40, 3, 3}, 0, 0.05, 5}}});
    torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
    RewrittenForward wide(folder), plain(folder), rows(folder);
    for (auto* model : {&wide, &plain, &rows}) {
        ASSERT_EQ(runtime::holdConvolutions(*model->graph), 3);
        ASSERT_EQ(runtime::holdLinearLayers(*model->graph), 1);
        runtime::fuseResidualSums(*model->graph);
    }
    EXPECT_EQ(runtime::keepChannelsLastForRows(*rows.graph), 1);
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    at::manual_seed(8);
    const auto x = at::rand({2, 40, 6, 6}) - 0.5;
    EXPECT_TRUE(rows.run(x).equal(plain.run(x))) << "while the weights are not held";
    for (auto* model : {&plain, &rows}) {
        runtime::holdProductWeightsInBFloat16(model->module, *model->graph);
        ASSERT_EQ(runtime::reorderProductWeights(model->module, *model->graph), 4u);
    }
    const auto got = rows.run(x);
    EXPECT_TRUE(got.equal(plain.run(x)));
    EXPECT_TRUE(withinRoundingOf(got.to(at::kFloat), wide.run(x).to(at::kFloat), 6));
}

// A gated feed-forward's product is made as two, each finished as the kernels write it (the
// gate's GELU, then the product with it); not where a half is read again. The results agree with
// the three operations apart to within bfloat16's rounding, exactly while the weights are not
// held, and the float32 reference a check compares with is the whole product's.
TEST_F(PrecisionRecord, AGatedProductIsFinishedAsItsHalvesAreWritten) {
    const auto folder = testsupport::writeModelFolder(
        dir / "Gated.mlmodelc",
        {"def forward(self, x):\n"
         "    a, gate = torch.linear(x, self.w, self.b).chunk(2, -1)\n"
         "    h = a * torch.gelu(gate)\n"
         "    c, g = torch.linear(h, self.w2).chunk(2, -1)\n"
         "    return c * torch.gelu(g) + c\n",
         {{"x", {2, 9, 16}}},
         {{"out", {2, 9, 16}}},
         {{"w", {64, 16}, 0, 0.3, 1}, {"b", {64}, 0, 0.2, 2}, {"w2", {32, 32}, 0, 0.2, 3}}});
    torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
    RewrittenForward wide(folder), plain(folder), gated(folder);
    for (auto* model : {&plain, &gated}) {
        ASSERT_EQ(runtime::fuseGatedGelu(*model->graph), 2);
        ASSERT_EQ(runtime::holdLinearLayers(*model->graph), 2);
    }
    EXPECT_EQ(runtime::fuseGatedProducts(*gated.graph), 1) << "the second's first half is read again";
    at::manual_seed(9);
    const auto x = at::rand({2, 9, 16}) * 2 - 1;
    EXPECT_TRUE(gated.run(x).equal(plain.run(x))) << "while the weights are not held";
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    for (auto* model : {&plain, &gated}) {
        runtime::holdProductWeightsInBFloat16(model->module, *model->graph);
        ASSERT_EQ(runtime::reorderProductWeights(model->module, *model->graph), 2u);
    }
    const auto got = gated.run(x), expected = plain.run(x);
    EXPECT_EQ(got.scalar_type(), expected.scalar_type());
    EXPECT_TRUE(withinRoundingOf(got.to(at::kFloat), expected.to(at::kFloat), 6));
    EXPECT_TRUE(withinRoundingOf(got.to(at::kFloat), wide.run(x).to(at::kFloat), 6));
    runtime::WidenedHeldWeights widened;
    EXPECT_TRUE(at::allclose(gated.run(x).to(at::kFloat), plain.run(x).to(at::kFloat), 1e-5, 1e-6))
        << "the float32 reference of both halves";
}

// The products without a bias that read one input are made as one of their weights stacked:
// an attention's queries, keys and values (the values' result viewed across its rows, which a
// view of its columns of the joint result cannot be), and two products of another input. Not a
// product with a bias, one whose weight is read again, one whose result is read twice, nor two
// with a write to their input between them. The results equal the products apart in float32 up
// to the order of summation, and within bfloat16's rounding once the weights are held.
TEST_F(PrecisionRecord, ProductsOfOneInputAreMadeAsOneWithTheSameResults) {
    const auto folder = testsupport::writeModelFolder(
        dir / "Joined.mlmodelc",
        {"def forward(self, x):\n"
         "    b = x.size(0)\n"
         "    n = x.size(1)\n"
         "    q = torch.linear(x, self.wq).view(b, n, 2, 8).transpose(1, 2)\n"
         "    k = torch.linear(x, self.wk).view(b, n, 2, 8).transpose(1, 2)\n"
         "    v = torch.linear(x, self.wv).view(b, n * 12).view(b, n, 2, 6).transpose(1, 2)\n"
         "    s = torch.softmax(torch.matmul(q, k.transpose(2, 3)), -1)\n"
         "    h = torch.matmul(s, v).transpose(1, 2).reshape(b, n, 12) + torch.linear(x, self.wb, self.bb)\n"
         "    t = torch.tanh(h)\n"
         "    p = torch.linear(t, self.wp)\n"
         "    e = torch.linear(t, self.we) * torch.linear(t, self.wf) + p * p\n"
         "    u = t * 2.0\n"
         "    a = torch.linear(u, self.wx)\n"
         "    u.add_(1.0)\n"
         "    return e + torch.linear(t, self.wr) + self.wr.sum() + a * torch.linear(u, self.wy)\n",
         {{"x", {2, 9, 16}}},
         {{"out", {2, 9, 12}}},
         {{"wq", {16, 16}, 0, 0.3, 1}, {"wk", {16, 16}, 0, 0.3, 2}, {"wv", {12, 16}, 0, 0.3, 3},
          {"wb", {12, 16}, 0, 0.3, 4}, {"bb", {12}, 0, 0.2, 5}, {"wp", {12, 12}, 0, 0.3, 6},
          {"we", {12, 12}, 0, 0.3, 7}, {"wf", {12, 12}, 0, 0.3, 8}, {"wr", {12, 12}, 0, 0.3, 9},
          {"wx", {12, 12}, 0, 0.3, 10}, {"wy", {12, 12}, 0, 0.3, 11}}});
    torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
    RewrittenForward plain(folder), joined(folder);
    for (auto* model : {&plain, &joined}) {
        runtime::typeModuleTensors(model->module, *model->graph);
        ASSERT_EQ(runtime::holdLinearLayers(*model->graph), 10);
    }
    EXPECT_EQ(runtime::joinProductsOfOneInput(joined.module, *joined.graph), 2);
    auto count = [&](const char* kind) {
        int n = 0;
        runtime::forEachNode(joined.graph->block(), [&](const torch::jit::Node* node) { n += node->kind().toQualString() == std::string(kind); });
        return n;
    };
    EXPECT_EQ(count("sdruntime::linear_held"), 7) << "queries, keys and values; two of t; and the five left apart";
    EXPECT_EQ(runtime::joinProductsOfOneInput(joined.module, *joined.graph), 0) << "joined once";
    EXPECT_EQ(joined.module.attr("wq").toTensor().sizes(), (std::vector<std::int64_t>{44, 16}));
    EXPECT_EQ(joined.module.attr("wk").toTensor().numel(), 0) << "no weight kept twice";
    EXPECT_EQ(joined.module.attr("wf").toTensor().numel(), 0);
    for (const char* apart : {"wb", "wp", "wr", "wx", "wy"}) EXPECT_EQ(joined.module.attr(apart).toTensor().size(0), 12) << apart;

    at::manual_seed(3);
    const auto x = at::rand({2, 9, 16}) * 2 - 1;
    auto inFloat32 = [](RewrittenForward& model, const at::Tensor& input) {
        torch::jit::Stack stack{model.module._ivalue(), input};
        torch::jit::GraphFunction("forward", model.graph, nullptr).run(stack);
        return stack.back().toTensor();
    };
    const auto expected = inFloat32(plain, x);
    EXPECT_TRUE(at::allclose(inFloat32(joined, x), expected, 1e-5, 1e-6));
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    for (auto* model : {&plain, &joined}) {
        runtime::holdProductWeightsInBFloat16(model->module, *model->graph);
        runtime::reorderProductWeights(model->module, *model->graph);
    }
    EXPECT_FALSE(runtime::heldWeightSizes(joined.module.attr("wq").toTensor()).empty()) << "the stack held for the kernels";
    EXPECT_TRUE(withinRoundingOf(joined.run(x).to(at::kFloat), plain.run(x).to(at::kFloat), 6));
}

// An attention's width taken from its query weight's size leaves that weight to the products.
TEST_F(PrecisionRecord, AWeightReadForItsSizeIsStillHeldForItsProducts) {
    const auto folder = testsupport::writeModelFolder(
        dir / "Sized.mlmodelc",
        {"def forward(self, x):\n"
         "    d = self.wq.size(0) // 2 + self.wq.size(-1) + x.size(0)\n"
         "    return torch.linear(x, self.wq) * float(d)\n",
         {{"x", {2, 6}}},
         {{"out", {2, 8}}},
         {{"wq", {8, 6}, 0, 0.3, 1}}});
    torch::jit::GraphOptimizerEnabledGuard plainGraph(false);
    RewrittenForward before(folder), folded(folder);
    runtime::typeModuleTensors(folded.module, *folded.graph);
    EXPECT_EQ(runtime::foldModuleTensorSizes(*folded.graph), 2) << "the weight's two sizes, not the input's";
    at::manual_seed(7);
    const auto x = at::rand({2, 6});
    const auto expected = before.run(x);
    EXPECT_EQ(runtime::holdProductWeightsInBFloat16(before.module, *before.graph), 0u);
    EXPECT_EQ(runtime::holdProductWeightsInBFloat16(folded.module, *folded.graph), 1u);
    EXPECT_TRUE(folded.run(x).equal(expected)) << "autocast rounds the weight to bfloat16 anyway";
}

// One held weight shared by two threads whose calls want it in different layouts (a convolution
// of 320 channels at 16 x 16 pixels and at 64 x 64): each call moves it while the other waits,
// and neither computes on a layout being moved.
TEST_F(PrecisionRecord, AHeldWeightServesThreadsWhoseShapesWantItInDifferentLayouts) {
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    const auto folder = testsupport::writeModelFolder(dir / "Shared.mlmodelc",
                                                      {"def forward(self, x):\n"
                                                       "    return torch.conv2d(x, self.w, None, [1, 1], [1, 1])\n",
                                                       {{"x", {2, 320, 16, 16}}},
                                                       {{"out", {2, 320, 16, 16}}},
                                                       {{"w", {320, 320, 3, 3}, 0, 0.02, 1}}});
    RewrittenForward model(folder);
    auto& module = model.module;
    auto& graph = model.graph;
    ASSERT_EQ(runtime::holdConvolutions(*graph), 1);
    auto run = [&](const at::Tensor& x) { return model.run(x); };
    at::manual_seed(9);
    const std::vector<at::Tensor> inputs{at::rand({2, 320, 16, 16}) - 0.5, at::rand({2, 320, 64, 64}) - 0.5};
    runtime::holdProductWeightsInBFloat16(module, *graph);
    std::vector<at::Tensor> plain;
    for (const auto& x : inputs) plain.push_back(run(x));
    ASSERT_EQ(runtime::reorderProductWeights(module, *graph), 1u);

    std::atomic<int> wrong{0};
    auto work = [&](std::size_t i) {
        for (int round = 0; round < 12; ++round) {
            if (!withinRoundingOf(run(inputs[i]), plain[i], 6)) ++wrong;
        }
    };
    std::thread small(work, 0), large(work, 1);
    small.join();
    large.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Where the kernel library has no bfloat16 kernels, models told to run in mixed precision still
// run: no weight is held for those kernels and no recorded kernel shape is prepared, since making
// one would fail inside a call.
TEST_F(PrecisionRecord, NothingIsHeldOrPreparedForKernelsTheLibraryCannotMake) {
    if (runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has the kernels: the cases above hold weights for them";
    const auto folder = testsupport::writeModelFolder(dir / "Unheld.mlmodelc",
                                                      {"def forward(self, x):\n"
                                                       "    h = torch.conv2d(x, self.cw, None, [1, 1], [1, 1])\n"
                                                       "    return torch.linear(h.flatten(2).transpose(1, 2), self.lw)\n",
                                                       {{"x", {2, 8, 6, 6}}},
                                                       {{"out", {2, 36, 8}}},
                                                       {{"cw", {8, 8, 3, 3}, 0, 0.1, 1}, {"lw", {8, 8}, 0, 0.3, 2}}});
    RewrittenForward model(folder);
    ASSERT_EQ(runtime::holdConvolutions(*model.graph), 1);
    ASSERT_EQ(runtime::holdLinearLayers(*model.graph), 1);
    at::manual_seed(4);
    const auto x = at::rand({2, 8, 6, 6}) - 0.5;
    std::vector<std::string> shapes;
    at::Tensor before;
    {
        runtime::KernelShapeRecording recording;
        before = model.run(x);
        shapes = recording.shapes();
    }
    ASSERT_EQ(shapes.size(), 2u) << "the convolution's and the product's, as a check records them";
    EXPECT_EQ(runtime::holdProductWeightsInBFloat16(model.module, *model.graph), 2u);
    EXPECT_EQ(runtime::reorderProductWeights(model.module, *model.graph), 0u);
    EXPECT_TRUE(runtime::heldWeightSizes(model.module.attr("cw").toTensor()).empty());
    const auto kept = runtime::heldKernelStatistics();
    EXPECT_EQ(runtime::prepareKernels(shapes), 0u);
    EXPECT_EQ(runtime::heldKernelStatistics().convolutions, kept.convolutions);
    EXPECT_EQ(runtime::heldKernelStatistics().products, kept.products);
    EXPECT_TRUE(model.run(x).equal(before)) << "autocast rounds the weights to bfloat16 either way";
}

TEST_F(PrecisionRecord, AnOperationHoldsItsWeightsInBFloat16OnlyWhereAutocastRoundsThemAnyway) {
    // For each operation, an input and its weights (and bias, or added term) in 32 bits. Under
    // mixed precision the weights held in bfloat16 must give exactly what autocast gives with
    // the 32-bit ones; a libtorch whose autocast list changes shows here.
    using Weights = std::vector<at::Tensor>;
    struct Case {
        const char* op;
        std::vector<std::int64_t> input;
        std::vector<std::vector<std::int64_t>> weights;
        std::function<at::Tensor(const at::Tensor&, const Weights&)> run;
    };
    const Case cases[] = {
        {"aten::conv1d", {1, 3, 8}, {{4, 3, 3}, {4}}, [](auto& x, auto& w) { return at::conv1d(x, w[0], w[1]); }},
        {"aten::conv2d", {1, 3, 6, 6}, {{4, 3, 3, 3}, {4}}, [](auto& x, auto& w) { return at::conv2d(x, w[0], w[1]); }},
        {"aten::conv3d", {1, 2, 4, 4, 4}, {{3, 2, 2, 2, 2}, {3}},
         [](auto& x, auto& w) { return at::conv3d(x, w[0], w[1]); }},
        {"aten::conv_transpose1d", {1, 3, 8}, {{3, 4, 3}, {4}},
         [](auto& x, auto& w) { return at::conv_transpose1d(x, w[0], w[1]); }},
        {"aten::conv_transpose2d", {1, 3, 5, 5}, {{3, 4, 3, 3}, {4}},
         [](auto& x, auto& w) { return at::conv_transpose2d(x, w[0], w[1]); }},
        {"aten::conv_transpose3d", {1, 2, 3, 3, 3}, {{2, 3, 2, 2, 2}, {3}},
         [](auto& x, auto& w) { return at::conv_transpose3d(x, w[0], w[1]); }},
        {"sdruntime::convolution_held", {1, 3, 6, 6}, {{4, 3, 3, 3}, {4}},
         [](auto& x, auto& w) {
             static const auto held =
                 c10::Dispatcher::singleton()
                     .findSchemaOrThrow("sdruntime::convolution_held", "")
                     .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&,
                                       at::IntArrayRef, at::IntArrayRef, at::IntArrayRef, std::int64_t)>();
             return held.call(x, w[0], w[1], {1, 1}, {1, 1}, {1, 1}, 1);
         }},
        {"sdruntime::convolution_held_channels_last", {1, 3, 6, 6}, {{4, 3, 3, 3}, {4}},
         [](auto& x, auto& w) {
             static const auto held =
                 c10::Dispatcher::singleton()
                     .findSchemaOrThrow("sdruntime::convolution_held_channels_last", "")
                     .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&,
                                       at::IntArrayRef, at::IntArrayRef, at::IntArrayRef, std::int64_t)>();
             return held.call(x, w[0], w[1], {1, 1}, {1, 1}, {1, 1}, 1);
         }},
        {"sdruntime::linear_held_gated_gelu", {5, 6}, {{8, 6}, {8}},
         [](auto& x, auto& w) {
             static const auto held = c10::Dispatcher::singleton()
                                          .findSchemaOrThrow("sdruntime::linear_held_gated_gelu", "")
                                          .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
             return held.call(x, w[0], w[1]);
         }},
        {"aten::linear", {5, 6}, {{4, 6}, {4}}, [](auto& x, auto& w) { return at::linear(x, w[0], w[1]); }},
        {"sdruntime::linear_held", {5, 6}, {{4, 6}, {4}},
         [](auto& x, auto& w) {
             static const auto held = c10::Dispatcher::singleton()
                                          .findSchemaOrThrow("sdruntime::linear_held", "")
                                          .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
             return held.call(x, w[0], w[1]);
         }},
        {"aten::matmul", {2, 5, 6}, {{6, 4}}, [](auto& x, auto& w) { return at::matmul(x, w[0]); }},
        {"aten::mm", {5, 6}, {{6, 4}}, [](auto& x, auto& w) { return at::mm(x, w[0]); }},
        {"aten::bmm", {2, 5, 6}, {{2, 6, 4}}, [](auto& x, auto& w) { return at::bmm(x, w[0]); }},
        {"aten::addmm", {5, 6}, {{5, 4}, {6, 4}}, [](auto& x, auto& w) { return at::addmm(w[0], x, w[1]); }},
        {"aten::baddbmm", {2, 5, 6}, {{2, 5, 4}, {2, 6, 4}}, [](auto& x, auto& w) { return at::baddbmm(w[0], x, w[1]); }},
        {"aten::addbmm", {2, 5, 6}, {{5, 4}, {2, 6, 4}}, [](auto& x, auto& w) { return at::addbmm(w[0], x, w[1]); }},
        // The products, linear layers and convolutions still as traced, after the last rewrite.
        {"sdruntime::matmul_fixed_order", {2, 5, 6}, {{6, 4}},
         [](auto& x, auto& w) {
             static const auto op = c10::Dispatcher::singleton()
                                        .findSchemaOrThrow("sdruntime::matmul_fixed_order", "")
                                        .typed<at::Tensor(const at::Tensor&, const at::Tensor&)>();
             return op.call(x, w[0]);
         }},
        {"sdruntime::linear_fixed_order", {5, 6}, {{4, 6}, {4}},
         [](auto& x, auto& w) {
             static const auto op = c10::Dispatcher::singleton()
                                        .findSchemaOrThrow("sdruntime::linear_fixed_order", "")
                                        .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
             return op.call(x, w[0], w[1]);
         }},
        {"sdruntime::conv2d_fixed_order", {1, 3, 6, 6}, {{4, 3, 3, 3}, {4}},
         [](auto& x, auto& w) {
             static const auto op =
                 c10::Dispatcher::singleton()
                     .findSchemaOrThrow("sdruntime::conv2d_fixed_order", "")
                     .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&,
                                       at::IntArrayRef, at::IntArrayRef, at::IntArrayRef, std::int64_t)>();
             return op.call(x, w[0], w[1], {1, 1}, {1, 1}, {1, 1}, 1);
         }},
    };
    std::unordered_set<c10::Symbol> covered;
    for (const auto& c : cases) {
        const auto op = c10::Symbol::fromQualString(c.op);
        covered.insert(op);
        const bool listed = runtime::autocastProducts().count(op) != 0;
        at::manual_seed(11);
        const at::Tensor x = at::rand(c.input) * 2 - 1;
        Weights weights, held;
        for (const auto& shape : c.weights) {
            weights.push_back(at::rand(shape) - 0.5);
            held.push_back(weights.back().to(at::kBFloat16));
        }
        runtime::MixedPrecisionScope mixed;
        const at::Tensor cast = c.run(x, weights), fromHeld = c.run(x, held);
        EXPECT_EQ(fromHeld.scalar_type(), cast.scalar_type()) << c.op;
        EXPECT_EQ(cast.scalar_type() == at::kBFloat16 && fromHeld.equal(cast), listed)
            << c.op << (listed ? " is held in bfloat16 but autocast does not round it so"
                               : " is not held although autocast rounds it so");
    }
    for (const auto& op : runtime::autocastProducts()) {
        EXPECT_TRUE(covered.count(op)) << op.toQualString() << " is held in bfloat16 without a case here";
    }
}

TEST_F(PrecisionRecord, WeightsHeldInBFloat16TakeHalfTheirMemory) {
    // Each copy gets a block of its own size. The large-buffer cache reuses a block up to twice
    // the request, so a copy could otherwise take the freed 32-bit block of the weight before it
    // and the model would hardly shrink.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised runtime keeps every tensor on the checked heap";
#endif
    const auto folder = wideFolder(dir);

    auto module = torch::jit::load((folder / "model.pt").string());
    auto graph = module.get_method("forward").graph();
    torch::jit::Inline(*graph);
    runtime::releaseCachedLargeBuffers();
    const std::size_t before = runtime::largeBufferStatistics().liveBytes;
    ASSERT_EQ(runtime::holdProductWeightsInBFloat16(module, *graph), 4u);
    const std::size_t after = runtime::largeBufferStatistics().liveBytes;
    EXPECT_EQ(before - after, 4 * (fp32Bytes - bf16Bytes)) << "live large buffers " << before << " -> " << after;
}

TEST_F(PrecisionRecord, AModelLoadedFromItsRecordHoldsItsWeightsInBFloat16FromTheLoad) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-sanitised runtime keeps every tensor on the checked heap";
#endif
    if (!runtime::heldProductKernelsRun())
        GTEST_SKIP() << "without the kernel library's bfloat16 kernels, libtorch's own are too coarse for the check to keep mixed precision";
    const auto folder = wideFolder(dir);
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>::filled({1, int(side)}, [](std::span<float> b) {
                                 for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 7) / 7.0f - 0.4f;
                             }))}});
    runtime::releaseCachedLargeBuffers();
    const std::size_t before = runtime::largeBufferStatistics().liveBytes;
    auto weightBytes = [&] { return runtime::largeBufferStatistics().liveBytes - before; };
    {
        auto first = loadMixed(folder);
        EXPECT_EQ(weightBytes(), 4 * fp32Bytes) << "on trial, the check measures the weights as stored";
        first->prediction(input);
        ASSERT_EQ(first->precision(), MLModelPrecision::bfloat16Mixed);
        EXPECT_EQ(weightBytes(), 4 * bf16Bytes) << "held once the check keeps mixed precision";
    }
    runtime::forgetPrecisionVerdicts();
    auto later = loadMixed(folder);
    EXPECT_EQ(weightBytes(), 4 * bf16Bytes) << "held from the load on, before any call";
}

namespace {

// conv(x, w) averaged, minus one, with w = 1 + 2^-9 over a plane of 2 x 2 (its declared size).
// Ones at 2 x 2 cancel to 2^-9 in float32 and to 0 in bfloat16: refused. Tens at 4 x 4 give 9.0195
// in float32 and 9 in bfloat16: kept.
TinyModel planeModel() {
    return TinyModel{"def forward(self, x):\n    return torch.conv2d(x, self.w).mean([2, 3]) - 1.0\n",
                     {{"x", {1, 1, 2, 2}}},
                     {{"out", {1, 1}}},
                     {{"w", {1, 1, 1, 1}, recordNearOne}}};
}

float runPlaneAt(const MLModel& model, int side, float value) {
    MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>(value, {1, 1, side, side}))}});
    return model.prediction(input).featureValue("out")->shapedArray<float>().scalars()[0];
}

// Counts the precision checks started while it lives.
class CheckCount {
public:
    CheckCount() {
        setPrecisionCheckObserver([this](const fs::path&, PrecisionCheckEvent event) {
            if (event == PrecisionCheckEvent::started) ++started_;
        });
    }
    ~CheckCount() { setPrecisionCheckObserver({}); }
    int started() const { return started_; }

private:
    std::atomic<int> started_{0};
};

}  // namespace

// Each shape of work is checked at its first call and keeps its own decision, beside the model's
// own size's, in this process and on disk; a record made before shapes were kept still holds for
// the declared size, and a new shape is checked against it once.
TEST_F(PrecisionRecord, EachShapeIsCheckedOnceAndKeepsItsOwnDecision) {
    const auto folder = testsupport::writeModelFolder(dir / "Plane.mlmodelc", planeModel());
    const float refusedAtTwo = recordNearOne - 1.0f, keptAtFour = 9.0f;
    testing::internal::CaptureStdout();
    {
        CheckCount checks;
        const auto model = loadMixed(folder);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 2, 1.0f), refusedAtTwo);
        EXPECT_EQ(checks.started(), 1);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 4, 10.0f), keptAtFour) << "a shape of its own, kept in bfloat16";
        EXPECT_EQ(checks.started(), 2);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 2, 1.0f), refusedAtTwo);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 4, 10.0f), keptAtFour);
        EXPECT_EQ(checks.started(), 2) << "each shape is checked once";
    }
    const auto record = readJson(folder / runtime::precisionRecordFile);
    EXPECT_EQ(record["precision"], "float32");
    EXPECT_EQ(record["shapes"]["4x4"]["precision"], "bfloat16Mixed");
    {
        runtime::forgetPrecisionVerdicts();
        CheckCount checks;
        const auto model = loadMixed(folder);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 4, 10.0f), keptAtFour);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 2, 1.0f), refusedAtTwo);
        EXPECT_EQ(checks.started(), 0) << "a later process follows both records";
    }
    {
        auto old = record;
        old.erase("shapes");
        writeText(folder / runtime::precisionRecordFile, old.dump());
        runtime::forgetPrecisionVerdicts();
        CheckCount checks;
        const auto model = loadMixed(folder);
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 2, 1.0f), refusedAtTwo);
        EXPECT_EQ(checks.started(), 0) << "a record without shapes holds for the declared size";
        EXPECT_FLOAT_EQ(runPlaneAt(*model, 4, 10.0f), keptAtFour);
        EXPECT_EQ(checks.started(), 1);
    }
    EXPECT_EQ(readJson(folder / runtime::precisionRecordFile)["shapes"]["4x4"]["precision"], "bfloat16Mixed");
    testing::internal::GetCapturedStdout();
}

// Weights already held in bfloat16 for the kernels (the first shape kept mixed precision): a new
// shape's check compares with the same call in 32-bit floats from those weights, widened, in which
// w is 1: both give 0 for ones and 9 for tens, and every shape keeps mixed precision.
TEST_F(PrecisionRecord, ANewShapeIsCheckedAgainstWeightsHeldForTheKernels) {
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    const auto folder = testsupport::writeModelFolder(dir / "Held.mlmodelc", planeModel());
    CheckCount checks;
    const auto model = loadMixed(folder);
    EXPECT_FLOAT_EQ(runPlaneAt(*model, 4, 10.0f), 9.0f);
    EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed) << "the first decision holds the weights";
    EXPECT_FLOAT_EQ(runPlaneAt(*model, 2, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(runPlaneAt(*model, 8, 10.0f), 9.0f);
    EXPECT_EQ(checks.started(), 3);
    const auto record = readJson(folder / runtime::precisionRecordFile);
    EXPECT_EQ(record["precision"], "bfloat16Mixed");
    EXPECT_EQ(record["shapes"]["4x4"]["precision"], "bfloat16Mixed");
    EXPECT_EQ(record["shapes"]["8x8"]["precision"], "bfloat16Mixed");
}

// The check notes the shapes of the kernels its mixed-precision call computes with, and a later
// load creates them before any call; a record naming none, or lines that are no such shape, loads
// and runs as before. (Shapes of their own: other tests run in the same process.)
TEST_F(PrecisionRecord, ALoadCreatesTheKernelsOfTheShapesTheCheckRan) {
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    const auto folder = testsupport::writeModelFolder(
        dir / "Kernels.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.cw, self.cb, [1, 1], [1, 1])\n"
         "    return torch.linear(h, self.lw) + h[:, :, :, :4]\n",
         {{"x", {1, 3, 5, 7}}},
         {{"out", {1, 6, 5, 4}}},
         {{"cw", {6, 3, 3, 3}, 0, 0.3, 1}, {"cb", {6}, 0, 0.1, 2}, {"lw", {4, 7}, 0, 0.3, 3}}});
    const std::vector<std::string> expected{"convolution 1 3 5 7 6 3 3 1 1 1 1 0 0 1", "product 30 7 4 0 1"};
    std::vector<float> values(3 * 5 * 7);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.7f * float(i));
    const MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>(values, {1, 3, 5, 7}))}});
    auto result = [&](const MLModel& model) {
        const auto out = model.prediction(input).featureValue("out")->shapedArray<float>();
        return std::vector<float>(out.scalars().begin(), out.scalars().end());
    };
    std::vector<float> checked;
    {
        CheckCount checks;
        const auto model = loadMixed(folder);
        checked = result(*model);
        EXPECT_EQ(checks.started(), 1);
    }
    const auto record = readJson(folder / runtime::precisionRecordFile);
    ASSERT_EQ(record["precision"], "bfloat16Mixed");
    EXPECT_EQ(record["kernels"], nlohmann::json(expected));
    // The check's own calls ran the library's kernels; the call that then gave the decided
    // model's result created them. A new process starts without them.
    for (const auto& shape : expected) EXPECT_TRUE(runtime::holdsKernelsFor(shape)) << shape << ": the decided call ran them";
    runtime::forgetHeldKernels();
    for (const auto& shape : expected) EXPECT_FALSE(runtime::holdsKernelsFor(shape)) << shape;

    runtime::forgetPrecisionVerdicts();
    {
        const auto model = loadMixed(folder);
        for (const auto& shape : expected) EXPECT_TRUE(runtime::holdsKernelsFor(shape)) << shape << ": ready before any call";
        const auto kept = runtime::heldKernelStatistics();
        EXPECT_THAT(result(*model), ::testing::Pointwise(::testing::FloatNear(0.05f), checked));
        const auto after = runtime::heldKernelStatistics();
        EXPECT_EQ(after.convolutions, kept.convolutions) << "the call created none";
        EXPECT_EQ(after.products, kept.products) << "the call created none";
    }

    // A record naming no kernels holds as it is; one naming what this model cannot compute with
    // was not made by a check of it: it is dropped, and the next call's check writes it anew.
    struct Faulty {
        nlohmann::json kernels;
        int checks;
        const char* why;
    };
    const Faulty faulty[] = {
        {nullptr, 0, "no kernels"},
        {"convolution 1 3 5 7 6 3 3 1 1 1 1 0 0 1", 1, "kernels that are no list"},
        {nlohmann::json::array({5, "", "product", "product 30 7 4 0", "product 30 7 4 0 1 9", "product -30 7 4 0 1",
                                "product 30 7 4 2 1", "convolution 1 3 5 7 6 3 99 1 1 1 1 0 0 1",
                                "convolution 1 3 5 7 6 3 3 0 1 1 1 0 0 1", "convolution 99999999999 3 5 7 6 3 3 1 1 1 1 0 0 1",
                                "lamp 1 2 3", "product 30 7 4 0 1 x"}),
         1, "lines that are no shape at all"},
        {nlohmann::json::array({"convolution 1 4096 4096 4096 4096 3 3 1 1 1 1 0 0 1"}), 1,
         "a shape far beyond the model's, which crashed the kernel library as it was created"},
        {nlohmann::json::array({"convolution 1 3 16777216 7 6 3 3 1 1 1 1 0 0 1"}), 1, "a height beyond its inputs"},
        {nlohmann::json::array({"convolution 1 3 5 7 6 3 3 2 2 1 1 0 0 1"}), 1, "its weight at a stride the graph does not take"},
        {nlohmann::json::array({"product 30 7 16777216 0 1"}), 1, "a product of outputs no weight has"},
        {expected, 0, "its own shapes"},
    };
    for (const auto& row : faulty) {
        SCOPED_TRACE(row.why);
        auto edited = record;
        if (row.kernels.is_null()) edited.erase("kernels");
        else edited["kernels"] = row.kernels;
        writeText(folder / runtime::precisionRecordFile, edited.dump());
        runtime::forgetPrecisionVerdicts();
        CheckCount checks;
        testing::internal::CaptureStdout();
        const auto model = loadMixed(folder);
        EXPECT_THAT(result(*model), ::testing::Pointwise(::testing::FloatNear(0.05f), checked));
        EXPECT_EQ(model->precision(), MLModelPrecision::bfloat16Mixed) << "never float32 for a damaged record";
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(checks.started(), row.checks);
        EXPECT_EQ(said.find("names a kernel shape the model cannot have") != std::string::npos, row.checks == 1) << said;
        if (row.checks == 1) {
            EXPECT_EQ(readJson(folder / runtime::precisionRecordFile)["kernels"], nlohmann::json(expected)) << "rebuilt";
        }
    }
    for (const char* line : {"product 30 7 4 0", "convolution 1 3 5 7 6 3 99 1 1 1 1 0 0 1", "lamp 1 2 3"}) {
        EXPECT_EQ(runtime::prepareKernels({line}), 0u) << line;
    }
}

// What a record may name is what the model's rewritten graph computes with, at sizes its inputs
// allow; decided without running anything, so on any CPU.
TEST_F(PrecisionRecord, ARecordedKernelShapeMustBeOneTheModelCanHave) {
    const auto folder = testsupport::writeModelFolder(
        dir / "Shapes.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.cw, self.cb, [1, 1], [1, 1])\n"
         "    a, gate = torch.linear(h, self.lw).chunk(2, -1)\n"
         "    return a * torch.gelu(gate)\n",
         {{"x", {2, 3, 5, 7}}},
         {{"out", {2, 6, 5, 4}}},
         {{"cw", {6, 3, 3, 3}, 0, 0.3, 1}, {"cb", {6}, 0, 0.1, 2}, {"lw", {8, 7}, 0, 0.3, 3}}});
    auto module = torch::jit::load((folder / "model.pt").string());
    auto graph = module.get_method("forward").graph();
    torch::jit::Inline(*graph);
    runtime::fuseGatedGelu(*graph);
    runtime::holdConvolutions(*graph);
    runtime::holdLinearLayers(*graph);
    runtime::fuseGatedProducts(*graph);
    const runtime::ModelKernelShapes shapes(module, *graph, {{2, 3, 5, 7}});
    struct Row {
        std::string line;
        bool admitted;
        const char* why;
    };
    const std::vector<Row> rows{
        {"convolution 2 3 5 7 6 3 3 1 1 1 1 0 0 1", true, "the convolution at the declared size"},
        {"convolution 1 3 40 56 6 3 3 1 1 1 1 0 0 1", true, "smaller batches and sides up to 8 times the input's"},
        {"convolution 2 3 57 7 6 3 3 1 1 1 1 0 0 1", false, "a side beyond"},
        {"convolution 3 3 5 7 6 3 3 1 1 1 1 0 0 1", false, "a larger batch"},
        {"convolution 2 4096 5 7 6 3 3 1 1 1 1 0 0 1", false, "channels no weight has"},
        {"convolution 2 3 5 7 4096 3 3 1 1 1 1 0 0 1", false, "outputs no weight has"},
        {"convolution 2 3 5 7 6 1 1 1 1 1 1 0 0 1", false, "another kernel size"},
        {"convolution 2 3 5 7 6 3 3 2 1 1 1 0 0 1", false, "another stride"},
        {"convolution 2 3 5 7 6 3 3 1 1 0 0 0 0 1", false, "another padding"},
        {"convolution 2 3 5 7 6 3 3 1 1 1 1 1 1 1", false, "another dilation"},
        {"convolution 2 3 5 7 6 3 3 1 1 1 1 0 0 0", false, "without the bias it has"},
        {"convolution 1 4096 4096 4096 4096 3 3 1 1 1 1 0 0 1", false, "the line that crashed the kernel library"},
        {"product 60 7 4 0 3", true, "each half of the gated product"},
        {"product 60 7 8 0 0", false, "the whole weight: the graph computes it in halves"},
        {"product 16777216 7 4 0 3", false, "rows beyond 8 times the inputs' values"},
        {"product 60 4096 4 0 3", false, "inputs no weight has"},
        {"lamp 1 2 3", false, "no shape at all"},
    };
    for (const auto& row : rows) EXPECT_EQ(shapes.admits(row.line), row.admitted) << row.line << ": " << row.why;
}

// The kernels a load creates are those the rewritten graph runs: a gated feed-forward's two
// halves, each finished as it is written, and a convolution whose result is made rows; the first
// call after the load creates none.
TEST_F(PrecisionRecord, ALoadCreatesTheKernelsOfGatedHalvesAndOfRowsKeptChannelsLast) {
    if (!runtime::heldProductKernelsRun()) GTEST_SKIP() << "this CPU has no bfloat16 kernels to hold weights for";
    const auto folder = testsupport::writeModelFolder(
        dir / "GatedKernels.mlmodelc",
        {"def forward(self, x):\n"
         "    h = torch.conv2d(x, self.pi, None, [1, 1], [0, 0])\n"
         "    r = h.permute(0, 2, 3, 1).reshape(1, 35, 6)\n"
         "    a, gate = torch.linear(r, self.w, self.b).chunk(2, -1)\n"
         "    return a * torch.gelu(gate)\n",
         {{"x", {1, 3, 5, 7}}},
         {{"out", {1, 35, 8}}},
         {{"pi", {6, 3, 1, 1}, 0, 0.3, 1}, {"w", {16, 6}, 0, 0.3, 2}, {"b", {16}, 0, 0.1, 3}}});
    std::vector<float> values(3 * 5 * 7);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::cos(0.3f * float(i));
    const MLFeatureProvider input({{"x", MLMultiArray(MLShapedArray<float>(values, {1, 3, 5, 7}))}});
    auto result = [&](const MLModel& model) {
        const auto out = model.prediction(input).featureValue("out")->shapedArray<float>();
        return std::vector<float>(out.scalars().begin(), out.scalars().end());
    };
    std::vector<float> checked;
    {
        const auto model = loadMixed(folder);
        checked = result(*model);
    }
    const auto record = readJson(folder / runtime::precisionRecordFile);
    ASSERT_EQ(record["precision"], "bfloat16Mixed");
    const auto kernels = record["kernels"].get<std::vector<std::string>>();
    EXPECT_THAT(kernels, ::testing::UnorderedElementsAre("convolution 1 3 5 7 6 1 1 1 1 0 0 0 0 0", "product 35 6 8 1 3",
                                                         "product 35 6 8 1 2"))
        << "the gate's product with its GELU, the other half's with the product by it";

    runtime::forgetPrecisionVerdicts();
    const auto model = loadMixed(folder);
    for (const auto& shape : kernels) EXPECT_TRUE(runtime::holdsKernelsFor(shape)) << shape << ": ready before any call";
    const auto kept = runtime::heldKernelStatistics();
    EXPECT_THAT(result(*model), ::testing::Pointwise(::testing::FloatNear(0.05f), checked));
    const auto after = runtime::heldKernelStatistics();
    EXPECT_EQ(after.convolutions, kept.convolutions) << "the call created none";
    EXPECT_EQ(after.products, kept.products) << "the call created none";
}
