// Upscalers the user added (tiny ESRGAN and Real-ESRGAN files made by python3-torch): run in
// tiles that give what one whole call gives, chosen by memory; kept and refused by the library;
// reached by the catalogue, the engine's upscale (by name and by file) and a hires pass.

#include "HeadlessFixture.h"

#include "core/engine/Upscaler.h"
#include "core/engine/UpscalerLibrary.h"
#include "core/engine/UpscalerNetwork.h"
#include "headless/HeadlessEngine.h"
#include "headless/HeadlessJob.h"
#include "core/recipes/GenerationParameters.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/TorchSaveFiles.h"
#include "testsupport/UpscalerFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>
#include <fstream>

using namespace Kavro;
namespace fs = std::filesystem;
using StableDiffusion::UpscalerArchitecture;

namespace {

// A picture with edges and gradients, of sides no tile divides evenly.
QImage patternPicture(int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB32);
    // The remainders wrap at 256 and give sharp edges between smooth ramps, and blue flips in
    // blocks 9 wide and 5 high. At (10, 20) red is (70 + 60) % 256 = 130, green is 200, and blue
    // is (1 + 4) % 2 * 255 = 255.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.setPixel(x, y, qRgb((x * 7 + y * 3) % 256, (x * y) % 256, ((x / 9 + y / 5) % 2) * 255));
    return picture;
}

// Returns the worst difference in a single colour channel, from 0 to 255, leaving alpha out. It
// walks the size of the first picture, so callers must check beforehand that both sizes match.
int largestDifference(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// The two tiny files in a scratch folder of their own, made once.
const fs::path& tinyUpscalerFiles()
{
    // A static local runs this once per process. A failed write is remembered too, as an empty
    // path, which the tests take as their cue to skip.
    static const fs::path folder = [] {
        const fs::path made = headlesstest::supportFolder().scratch / "tiny-upscalers";
        if (!testsupport::writeTinyUpscalers(made))
            return fs::path();
        return made;
    }();
    return folder;
}

// The files added to the support folder's library for one test, and taken out after it.
class AddedUpscalers {
public:
    // Opens a library on the support folder's own paths, the ones the headless engine uses. The
    // tiny files must exist by then, so tests check tinyUpscalerFiles() before they create this.
    AddedUpscalers()
        : library_(headlesstest::supportFolder().root / "upscalers", headlesstest::supportFolder().root / "upscaler-models")
    {
        for (const char* file : {testsupport::tinyRrdbUpscaler, testsupport::tinyCompactUpscaler})
            library_.add(tinyUpscalerFiles() / file);
    }
    ~AddedUpscalers()
    {
        // Takes out each name the library lists, not just the two added above, so a later test
        // starts with no added upscaler.
        for (const auto& name : library_.names())
            library_.remove(name);
    }
    const UpscalerLibrary& library() const { return library_; }

private:
    UpscalerLibrary library_;
};

// Staying on the CPU keeps GPU arithmetic out of the tile comparison, which tolerates a difference
// of just 1.
const StableDiffusion::MLModelConfiguration float32{StableDiffusion::MLComputeUnits::cpuOnly, nullptr, false};

}  // namespace

TEST(AddedUpscaler, TilesGiveWhatOneWholeCallGivesAndTheirSideFollowsTheMemoryBudget)
{
    if (tinyUpscalerFiles().empty())
        GTEST_SKIP() << testsupport::torchSaveMissing();
    // Made programs go into a folder of this test's own, while the weight files are read from the
    // shared scratch folder.
    testsupport::TemporaryDirectory models;
    const UpscalerLibrary library(tinyUpscalerFiles(), models.path());
    const QImage picture = patternPicture(150, 97);
    struct Row {
        const char* file;
        int scale;
        int tile;  // small enough for several tiles, larger than twice the margin
    };
    for (const Row& row : {Row{testsupport::tinyRrdbUpscaler, 4, 64}, Row{testsupport::tinyCompactUpscaler, 2, 24}}) {
        SCOPED_TRACE(row.file);
        // The library knows an upscaler by its file name without the extension.
        const auto entry = library.entry(QString::fromStdString(fs::path(row.file).stem().string()));
        ASSERT_TRUE(entry);
        const auto network = UpscalerNetwork::load(library.modelFolder(*entry), float32);
        EXPECT_EQ(network->scale(), row.scale);
        const QImage whole = network->predict(picture);
        // A 150×97 picture becomes 600×388 at ×4 and 300×194 at ×2.
        ASSERT_EQ(whole.size(), picture.size() * row.scale);
        std::vector<int> reported;
        const QImage tiled = network->predict(picture, {}, [&](int done, int) { reported.push_back(done); }, row.tile);
        ASSERT_EQ(tiled.size(), whole.size());
        // Even without overlap, 64-pixel tiles need 3 × 2 = 6 to cover 150×97, and 24-pixel tiles
        // need 7 × 5 = 35, so more than four reports is a modest bound for both.
        EXPECT_GT(reported.size(), 4u) << "several tiles ran";
        EXPECT_LE(largestDifference(whole, tiled), 1) << "no seams: within rounding everywhere";
        // A cancel stops it with no picture.
        StableDiffusion::CancellationToken cancelled;
        // Cancelled before the call, so the result does not depend on how quickly the network
        // runs.
        cancelled.cancel();
        EXPECT_TRUE(network->predict(picture, cancelled).isNull());
    }

    // The tile side the budget allows: never below what keeps anything, at most 1024, larger with more memory.
    UpscalerArchitecture esrgan;  // 23 blocks of 64 features, ×4
    UpscalerArchitecture compact{UpscalerArchitecture::Kind::compact, 4, 64, 32, 0, 1};
    for (const auto& architecture : {esrgan, compact}) {
        // With no budget at all the side falls to its floor. A tile of side s keeps s - 2 × margin
        // pixels once the margins are cut, so the floor must exceed twice the margin or nothing
        // would be left.
        const int small = UpscalerNetwork::tileSide(architecture, 0);
        const int budgeted = UpscalerNetwork::tileSide(architecture, UpscalerNetwork::defaultMemoryBudget);
        EXPECT_GT(small, 2 * UpscalerNetwork::tileMargin(architecture));
        EXPECT_GE(budgeted, small);
        EXPECT_EQ(budgeted % 8, 0);
        EXPECT_LT(budgeted, 1024) << "a gigabyte holds no 1024-pixel tile of a 64-feature ×4 network";
        // 2^50 bytes is far more than a 1024-pixel tile needs, so the cap sets the result here and
        // not the memory. The shift needs the 64-bit type because it would overflow an int.
        EXPECT_EQ(UpscalerNetwork::tileSide(architecture, std::int64_t(1) << 50), 1024);
    }
}

TEST(AddedUpscaler, TheLibraryKeepsWhatRunsAndRefusesWhatDoesNotWithOneLine)
{
    if (tinyUpscalerFiles().empty())
        GTEST_SKIP() << testsupport::torchSaveMissing();
    testsupport::TemporaryDirectory folder;
    // Uses folders of its own, so neither the additions nor the removal touch the support folder's
    // library.
    const UpscalerLibrary library(folder / "upscalers", folder / "models");
    const auto added = library.add(tinyUpscalerFiles() / testsupport::tinyRrdbUpscaler);
    EXPECT_EQ(added.name, QStringLiteral("Tiny-RRDB"));
    ASSERT_TRUE(added.architecture);
    EXPECT_EQ(added.architecture->scale, 4);
    EXPECT_TRUE(fs::exists(folder / "upscalers" / "Tiny-RRDB.pth")) << "kept as it came";

    const fs::path junk = folder / "junk.pth";
    std::ofstream(junk) << "not a weight file";
    const fs::path reserved = folder / "Real-ESRGAN.safetensors";
    // The contents come from a working upscaler, so the refusal has to be about the name, as the
    // expected message says.
    fs::copy_file(tinyUpscalerFiles() / testsupport::tinyCompactUpscaler, reserved);
    struct Refused {
        fs::path file;
        const char* says;
    };
    // The middle row offers the file added above a second time, so it relies on that first add
    // having succeeded.
    for (const Refused& row : {Refused{junk, "junk.pth: "}, Refused{tinyUpscalerFiles() / testsupport::tinyRrdbUpscaler, "is there already"},
                               Refused{reserved, "names a bundled upscaler"}}) {
        SCOPED_TRACE(row.file.filename().string());
        try {
            library.add(row.file);
            // Reached only if add() did not throw. It records a failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "added";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(row.says), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(library.names(), QStringList{QStringLiteral("Tiny-RRDB")}) << "nothing refused was kept";

    // The program is made once, and again when the file changes under its name.
    const fs::path program = library.modelFolder(added);
    // The write time of model.pt serves as the witness: unchanged means the program was reused,
    // changed means it was made again.
    const auto made = fs::last_write_time(program / "model.pt");
    EXPECT_EQ(library.modelFolder(added), program);
    EXPECT_EQ(fs::last_write_time(program / "model.pt"), made);
    fs::copy_file(tinyUpscalerFiles() / testsupport::tinyRrdbUpscaler, folder / "upscalers" / "Tiny-RRDB.pth",
                  fs::copy_options::overwrite_existing);
    // The copied bytes equal the old ones, so the time stamp is what marks the file as changed.
    // Setting it five seconds past the program's own time avoids relying on how finely the file
    // system keeps time.
    fs::last_write_time(folder / "upscalers" / "Tiny-RRDB.pth", made + std::chrono::seconds(5));
    library.modelFolder(added);
    EXPECT_NE(fs::last_write_time(program / "model.pt"), made);
    // The name is given in lower case, so removal must ignore case, and it must take the made
    // program away along with the weight file.
    library.remove(QStringLiteral("tiny-rrdb"));
    EXPECT_TRUE(library.names().isEmpty());
    EXPECT_FALSE(fs::exists(program));
}

TEST(AddedUpscaler, EveryHeadlessDoorReachesIt)
{
    if (tinyUpscalerFiles().empty())
        GTEST_SKIP() << testsupport::torchSaveMissing();
    // Comes before the engine so that the catalogue finds the files, and is destroyed after it.
    const AddedUpscalers added;
    HeadlessEngine engine(headlesstest::catalogue());
    const auto upscalers = engine.catalogue().upscalers();
    ASSERT_EQ(upscalers.size(), 2u) << "no bundled ones here: the two added";
    // Tiny-RRDB was added first but is listed second, so the list is not in the order of adding.
    EXPECT_EQ(upscalers[0].name, QStringLiteral("Tiny-Compact"));
    EXPECT_EQ(upscalers[0].scale, 2);
    EXPECT_EQ(upscalers[1].name, QStringLiteral("Tiny-RRDB"));
    EXPECT_EQ(upscalers[1].scale, 4);
    EXPECT_EQ(engine.catalogue().upscalerNames(), (QStringList{QStringLiteral("Tiny-Compact"), QStringLiteral("Tiny-RRDB")}));

    const QImage square = headlesstest::squarePicture();
    struct Door {
        const char* name;
        QString upscaler;
        QSize size;
    };
    // The picture is 256×256, so ×4 gives 1024×1024 and ×2 gives 512×512. The size alone therefore
    // tells which of the two upscalers ran.
    for (const Door& door : {Door{"by its name", QStringLiteral("Tiny-RRDB"), square.size() * 4},
                             Door{"by its name in another case", QStringLiteral("tiny-compact"), square.size() * 2},
                             Door{"by its file, as ComfyUI's loader lists it", QStringLiteral("Tiny-RRDB.pth"), square.size() * 4}}) {
        SCOPED_TRACE(door.name);
        const QImage enlarged = engine.upscale(square, door.upscaler);
        EXPECT_EQ(enlarged.size(), door.size);
    }
    // "Tiny" begins both names, so this shows that a partial name is refused and not matched to
    // one of them.
    EXPECT_THROW(engine.upscale(square, QStringLiteral("Tiny")), HeadlessError);

    // A hires pass through it: enlarged by the model (its program made afresh, so it shows it ran),
    // then to the second pass's size.
    engine.free();
    const fs::path programs = headlesstest::supportFolder().root / "upscaler-models";
    fs::remove_all(programs);
    for (const char* upscaler : {"Tiny-RRDB", "Tiny-Compact"}) {
        SCOPED_TRACE(upscaler);
        GenerationSettings job;
        job.model = QStringLiteral("Tiny");
        job.prompt = QStringLiteral("a cat");
        job.steps = 2;
        job.seed = 9u;
        // Both upscalers must end at 512×512, twice the 256 base. Tiny-RRDB first goes to 1024 and
        // is brought back down, while Tiny-Compact lands on 512 directly.
        job.hires = HiresSettings{2.0, {}, 1, 0.5, QString::fromLatin1(upscaler)};
        const JobResult result = engine.generate(job);
        ASSERT_EQ(result.images.size(), 1u);
        EXPECT_EQ(result.images[0].image.size(), QSize(512, 512));
        const QString recipe = result.images[0].image.text(QStringLiteral("parameters"));
        EXPECT_TRUE(recipe.contains(QStringLiteral("Hires upscaler: ") + upscaler));
        EXPECT_TRUE(fs::exists(programs / (std::string(upscaler) + ".mlmodelc") / "model.pt"));
        // Its recipe replays with the same upscaler, not with Latent.
        const RecipeJob replay = jobFromRecipe(*parseGenerationParameters(recipe), engine.catalogue());
        ASSERT_TRUE(replay.job.hires);
        EXPECT_EQ(replay.job.hires->upscaler, QString::fromLatin1(upscaler));
        EXPECT_FALSE(replay.notices.join(' ').contains(QStringLiteral("hires upscaler"))) << replay.notices.join("; ").toStdString();
    }
    headlesstest::runMainQueueUntilIdle();
}

// The window's upscale: a choice naming an added upscaler runs it, off the main thread, and the
// enlargement keeps the picture's recipe with the upscaler named.
TEST(AddedUpscaler, TheWindowsUpscaleRunsTheOneTheChoiceNames)
{
    if (tinyUpscalerFiles().empty())
        GTEST_SKIP() << testsupport::torchSaveMissing();
    testsupport::TemporaryDirectory folder;
    // The folder for bundled models does not exist, so the choice can be met only from the added
    // library.
    Upscaler upscaler(folder / "no-bundled-models", {}, UpscalerLibrary(tinyUpscalerFiles(), folder / "models"));
    QImage picture = headlesstest::squarePicture();
    // Gives the picture a recipe to carry, so the check below can tell that the upscaler's name
    // was added to its text.
    picture.setText(QStringLiteral("parameters"), QStringLiteral("a cat\nSteps: 2, Seed: 9, Size: 256x256"));
    ImageHandle result;
    bool completed = false;
    std::vector<int> reported;
    // The callbacks write to locals by reference, so the test must not leave this scope before
    // completion has been reported.
    upscaler.upscaleInBackground(
        makeImageHandle(picture), QStringLiteral("Tiny"), QStringLiteral("Tiny-Compact"),
        [&](ImageHandle image) {
            result = std::move(image);
            completed = true;
        },
        nullptr, {}, [&](int done, int) { reported.push_back(done); });
    while (!completed) {
        // The work runs on another thread, and what it posts to the main thread is delivered only
        // while events are processed here.
        QCoreApplication::processEvents();
        QThread::yieldCurrentThread();
    }
    // Completion may also bring an empty handle, so this must hold before the result is
    // dereferenced.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), QSize(512, 512)) << "its own scale, not the bundled models' 2048";
    EXPECT_TRUE(result->text(QStringLiteral("parameters")).contains(QStringLiteral("Postprocess upscaler: Tiny-Compact")))
        << result->text(QStringLiteral("parameters")).toStdString();
    EXPECT_FALSE(reported.empty());
    headlesstest::runMainQueueUntilIdle();
}
