// The importer's last stage runs the check its caller hands it, on the whole folder before it is
// put in place: what the check says decides the import, and without a check nothing is run.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/ManagedMLModel.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/ControlNets.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

const testsupport::SDCheckpointSize hookedSD1{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};

class ImportCheckHook : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeSDBenchTokenizer(dir / "tokenizer");
        testsupport::writeSDCheckpoint(dir / "sd.safetensors", hookedSD1, at::kHalf, 5);
        options.imageSize = 256;
        options.tokenizerFolder = dir / "tokenizer";
    }

    // What is in the import's folder besides the inputs: the output, or something left behind.
    std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name != "tokenizer" && !name.ends_with(".safetensors")) names.push_back(name);
        }
        return names;
    }

    TemporaryDirectory dir;
    CheckpointImportOptions options;
};

TEST_F(ImportCheckHook, TheChecksVerdictDecidesTheImportAndAStoppedOrFailedOneLeavesNothing) {
    using Outcome = CheckpointCheckResult::Outcome;
    const struct {
        Outcome outcome;
        std::string message;
        CheckpointImportError::Kind kind;
        const char* why;
    } rows[] = {
        {Outcome::failed, "The imported model does not run: out of range", CheckpointImportError::Kind::damaged, "failed"},
        {Outcome::cancelled, "", CheckpointImportError::Kind::cancelled, "cancelled"},
    };
    const fs::path out = dir / "Model";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        int checks = 0;
        bool checkingReported = false;
        options.check = [&](const CheckpointCheckRequest& request) -> CheckpointCheckResult {
            ++checks;
            // The whole folder, before it is in place, with the import's progress and token.
            EXPECT_TRUE(fs::exists(request.folder / "Unet.mlmodelc" / "model.pt"));
            EXPECT_TRUE(fs::exists(request.folder / "ImportedModel.json"));
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(request.architecture, CheckpointArchitecture::stableDiffusion1);
            EXPECT_FALSE(request.controlNet);
            EXPECT_TRUE(request.cancellation.sharesFlagWith(options.cancellation));
            EXPECT_TRUE(request.carryOn());
            return {row.outcome, row.message};
        };
        try {
            importCheckpoint(dir / "sd.safetensors", out, options, [&](const CheckpointImportProgress& progress) {
                checkingReported = checkingReported || progress.checking;
                return true;
            });
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), row.kind) << e.what();
            if (!row.message.empty()) {
                EXPECT_EQ(e.what(), row.message);
            }
        }
        EXPECT_EQ(checks, 1);
        EXPECT_TRUE(checkingReported);
        EXPECT_EQ(written(), std::vector<std::string>{}) << "no model folder, staging folder or claim is left";
    }

    // A check that passes lets the folder into place; a ControlNet's check is told what it checks.
    CheckpointImportOptions passing = options;
    std::vector<CheckpointCheckRequest> requests;
    passing.check = [&](const CheckpointCheckRequest& request) {
        requests.push_back(request);
        return CheckpointCheckResult{};
    };
    importCheckpoint(dir / "sd.safetensors", out, passing);
    EXPECT_TRUE(fs::exists(out / "Unet.mlmodelc" / "model.pt"));
    testsupport::writeSafeTensors(dir / "canny.safetensors", testsupport::controlNetTensors(hookedSD1, at::kHalf, 11));
    // The user's switch for 8-bit products travels with the request, so the check runs the models as they will run.
    passing.eightBitProducts = false;
    importCheckpoint(dir / "canny.safetensors", dir / "canny.mlmodelc", passing);
    EXPECT_TRUE(fs::exists(dir / "canny.mlmodelc"));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].controlNet);
    EXPECT_TRUE(requests[0].eightBitProducts);
    EXPECT_TRUE(requests[1].controlNet);
    EXPECT_FALSE(requests[1].eightBitProducts);
}

TEST_F(ImportCheckHook, WithoutACheckTheFolderIsWrittenAndNoModelIsRun) {
    std::atomic<int> loads = 0;
    setModelResidencyObserver([&](const fs::path&, bool resident) { loads += resident ? 1 : 0; });
    bool checkingReported = false;
    importCheckpoint(dir / "sd.safetensors", dir / "Model", options, [&](const CheckpointImportProgress& progress) {
        checkingReported = checkingReported || progress.checking;
        return true;
    });
    setModelResidencyObserver({});
    EXPECT_TRUE(fs::exists(dir / "Model" / "Unet.mlmodelc" / "model.pt"));
    EXPECT_FALSE(checkingReported) << "no check stage";
    EXPECT_EQ(loads, 0);
}

// Where byte products may not run (the user's switch, or a CPU without them), no import check runs
// for them: an import then says it checks the model only where mixed precision is decided.
TEST(EightBitDecision, TheImportChecksWhereMixedPrecisionOrEightBitProductsAreDecided) {
    const struct {
        bool nativeBFloat16;
        bool eightBitSwitch;
        bool runs;
    } rows[] = {
        {true, false, true},
        {true, true, true},
        {false, false, false},
        {false, true, cpuRunsEightBitProducts()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "bfloat16 " << row.nativeBFloat16 << ", 8 bits " << row.eightBitSwitch);
        setBFloat16CapabilityCheck([&] { return row.nativeBFloat16; });
        EXPECT_EQ(importPrecisionCheckRuns(row.eightBitSwitch), row.runs);
        EXPECT_EQ(static_cast<bool>(importPrecisionCheck(row.eightBitSwitch)), row.runs);
    }
    setBFloat16CapabilityCheck({});
}

}  // namespace
