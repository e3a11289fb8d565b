// An import killed at any stage leaves nothing for good: the next import beside it sweeps its
// staging folder, its claim on the name and a refiner it placed in its base's folder unchecked.

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ImportPrecisionCheck.h>

#include "testsupport/Checkpoints.h"
#include "testsupport/FileContents.h"
#include "testsupport/ControlNets.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

const testsupport::SDCheckpointSize smallSD1{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};
const testsupport::SDCheckpointSize smallXL{{64, 128}, {false, true}, 64, 2, 49408, {32, 32, 32, 32}, false, 6, 128, 3, {1, 2}};
const testsupport::SDCheckpointSize smallRefiner{
    {64, 128, 128}, {false, true, false}, 0, 0, 49408, {32, 32, 32, 32}, false, 5, 128, 3, {1, 2, 1}, true};

// The items of `folder` whose names start with ".staging-".
std::vector<std::string> stagingItems(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".staging-")) names.push_back(name);
    }
    return names;
}

TEST(InterruptedImport, WhatAKilledImportLeftIsSweptByTheNextOne) {
    TemporaryDirectory dir;
    testsupport::writeSDBenchTokenizer(dir / "tokenizer");
    // A multi-folder layout carries its own tokenizer, so the tool needs none of its own.
    testsupport::writeSDCheckpoint(dir / "sd.safetensors", smallSD1, at::kHalf, 5);
    testsupport::writeMultiFolderLayout(testsupport::readSafeTensors(dir / "sd.safetensors"), dir / "sd", dir / "tokenizer");
    testsupport::writeSafeTensors(dir / "canny.safetensors", testsupport::controlNetTensors(smallSD1, at::kHalf, 11));
    testsupport::writeSDCheckpoint(dir / "xl.safetensors", smallXL, at::kHalf, 21);
    testsupport::writeSDCheckpoint(dir / "refiner.safetensors", smallRefiner, at::kHalf, 22);
    const fs::path models = dir / "models", controlNets = dir / "controlnet";
    fs::create_directories(controlNets);
    CheckpointImportOptions base;
    base.imageSize = 256;
    base.tokenizerFolder = dir / "tokenizer";
    importCheckpoint(dir / "xl.safetensors", models / "XL", base);

    struct Row {
        fs::path input;
        fs::path output;
        std::string stage;
        const char* why;
    };
    const std::string checking = "Checking the model on this computer…";
    const std::vector<Row> rows{
        {dir / "sd", models / "Tiny", "Writing Unet.mlmodelc", "killed between two models"},
        {dir / "sd", models / "Tiny", checking, "killed as the check begins, all written"},
        {dir / "canny.safetensors", controlNets / "canny.mlmodelc", "Writing the ControlNet", "a ControlNet killed as it is written"},
        {dir / "canny.safetensors", controlNets / "canny.mlmodelc", checking, "a ControlNet killed in its check"},
        {dir / "refiner.safetensors", models / "XL", checking, "a refiner killed in its check, already in its base's folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.stage == checking && !importPrecisionCheckRuns()) continue;  // no check, so no stage to be killed in
        const bool refiner = row.input.filename() == "refiner.safetensors";
        const fs::path parent = refiner ? row.output : row.output.parent_path();
        const std::string command = "KAVRO_IMPORT_KILL_AT='" + row.stage + "' " + std::string(KAVRO_IMPORT_TOOL) + " " +
                                    row.input.string() + " " + row.output.string() + (refiner ? "" : " --size 256") + " > " +
                                    (dir / "out.txt").string() + " 2>&1";
        const int status = std::system(command.c_str());
        // The shell may report its child's death as an exit status of 128 + the signal.
        const bool killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                            (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
        ASSERT_TRUE(killed) << "status " << status << ": " << testsupport::readFile(dir / "out.txt");
        EXPECT_FALSE(stagingItems(parent).empty()) << "the kill came mid-import";

        // The next import of the same name sweeps it all and succeeds.
        CheckpointImportOptions again = base;
        if (refiner) again.imageSize.reset();
        importCheckpoint(row.input, row.output, again);
        EXPECT_TRUE(fs::exists(refiner ? row.output / "UnetRefiner.mlmodelc" / "model.pt" : row.output / "model.json") ||
                    fs::exists(row.output / "Unet.mlmodelc" / "model.pt"));
        EXPECT_EQ(stagingItems(parent), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(row.output / ".kavro-import")) << "the marker leaves once the folder is in place";
        fs::remove_all(refiner ? row.output / "UnetRefiner.mlmodelc" : row.output);
    }

    // What a start-up sweep sees: a killed import's folder and claim, and a live one's, which stays.
    fs::create_directories(models / ".staging-Live-1");
    std::ofstream(models / ".staging-Live-1" / ".kavro-import").close();
    const int live = ::open((models / ".staging-Live-1").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
    fs::create_directories(models / ".staging-Dead-2");
    std::ofstream(models / ".staging-Dead-2" / ".kavro-import").close();
    std::ofstream(models / ".staging-Dead.lock").close();
    sweepInterruptedImports(models);
    EXPECT_EQ(stagingItems(models), std::vector<std::string>{".staging-Live-1"});
    ::close(live);
}

}  // namespace
