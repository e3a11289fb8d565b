// The model picker's row: state tests, what the row shows, the notices and the model-change
// warning as tables over the pure rules; the tap, the alert and the reconnection on the real
// shared objects; and the rendered rows, popovers and alert.
#include "ModelRowWorld.h"
#include "ui/kit/PlatformWording.h"

#include "core/network/QWebSocketClient.h"
#include "platform/MainPoster.h"
#include "testsupport/ScreenCheck.h"
#include "testsupport/WebSocketPeer.h"
#include "ui/picker/ModelRowsModel.h"
#include "core/preparation/ModelImport.h"
#include "ui/startup/StartupController.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QProcess>
#include <QQmlContext>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <fstream>

using namespace modelrowworld;
using namespace Kavro;
using namespace Kavro::ModelRow;
using Kind = PipelineState::Kind;
using StableDiffusion::MLComputeUnits;

// --- State tests -------------------------------------------------------------------------------

TEST(ModelRowState, TestsOverThePreparationTheModesAndTheFlags)
{
    // This is a whole model id, the form that downloaderModelId also takes. The predicates below
    // compare the two, so a short name such as "quant" in either place would match nothing.
    const std::string self = "coreml-quant";
    struct Row {
        const char* why;
        RowFacts facts;
        bool downloading, loading, failed, busy;
    };
    // Preparing a model needs two facts together, the state and the id of the model being loaded,
    // so this helper sets both. The fraction alone is not enough: 0.3 without an id appears below
    // as a separate row and counts for no model.
    const auto downloadingOf = [](const char* id, double fraction) {
        return facts([=](RowFacts& f) { f.state = PipelineState::downloading(fraction); f.downloaderModelId = id; });
    };
    // The four flags stand in the order downloading, loading, failed, busy. A fraction of 0 counts
    // as idle even when the id matches, and -0.0 is there because it must land on the same side of
    // the limit as 0.
    const Row rows[] = {
        {"idle: downloading 0, no loader", facts(), false, false, false, false},
        {"downloading 0 of this model", downloadingOf("coreml-quant", 0), false, false, false, false},
        {"downloading -0 of this model", downloadingOf("coreml-quant", -0.0), false, false, false, false},
        {"downloading this model", downloadingOf("coreml-quant", 0.3), true, false, false, true},
        {"downloading another model", downloadingOf("coreml-full", 0.3), false, false, false, false},
        {"downloading without a loader",
         facts([](RowFacts& f) { f.state = PipelineState::downloading(0.3); }), false, false, false, false},
        {"unpacking this model",
         facts([](RowFacts& f) { f.state = PipelineState::of(Kind::uncompressing); f.downloaderModelId = "coreml-quant"; }),
         true, false, false, true},
        {"loading another model makes every row busy",
         facts([](RowFacts& f) { f.state = PipelineState::of(Kind::loading); f.downloaderModelId = "coreml-full"; }),
         false, false, false, true},
        {"loading this model",
         facts([](RowFacts& f) { f.state = PipelineState::of(Kind::loading); f.downloaderModelId = "coreml-quant"; }),
         false, true, false, true},
        {"failed for this model",
         facts([](RowFacts& f) { f.state = PipelineState::failed({}); f.downloaderModelId = "coreml-quant"; }),
         false, false, true, false},
        {"remote mode: loading does not count",
         facts([](RowFacts& f) { f.state = PipelineState::of(Kind::loading); f.downloaderModelId = "coreml-quant"; f.useRemoteGen = true; }),
         false, true, false, false},
        {"remote mode: this model's download does not count",
         facts([](RowFacts& f) { f.state = PipelineState::downloading(0.5); f.downloaderModelId = "coreml-quant"; f.useRemoteGen = true; }),
         true, false, false, false},
        {"worker mode cancels remote mode",
         facts([](RowFacts& f) { f.state = PipelineState::of(Kind::loading); f.useRemoteGen = true; f.remoteWorkerModeIsOn = true; }),
         false, false, false, true},
        {"generation runs, remote or not",
         facts([](RowFacts& f) { f.generationIsRunning = true; f.useRemoteGen = true; }), false, false, false, true},
        {"ControlNet frames", facts([](RowFacts& f) { f.cnIsExtractingvideoFrames = true; }), false, false, false, true},
        {"starting-image frames", facts([](RowFacts& f) { f.siIsExtractingvideoFrames = true; }), false, false, false, true},
        {"preprocess image", facts([](RowFacts& f) { f.isGeneratingPreprocessImage = true; }), false, false, false, true},
    };
    // All four predicates run on each row, so a row also fixes what must stay false. A failed
    // load, for example, sets only the failed flag and leaves the controls usable.
    for (const Row& row : rows) {
        EXPECT_EQ(isDownloadingThisModel(row.facts, self), row.downloading) << row.why;
        EXPECT_EQ(isLoadingThisModel(row.facts, self), row.loading) << row.why;
        EXPECT_EQ(loadingFailedForThisModel(row.facts, self), row.failed) << row.why;
        // Busy is not simply the sum of the other flags. A download counts only when it is this
        // model's, while a load counts whichever model it is for: coreml-full loading gives
        // loading false and busy true for coreml-quant. In remote mode neither counts, though a
        // running generation still does.
        EXPECT_EQ(controlsBusy(row.facts, self), row.busy) << row.why;
    }
    // Remote mode needs useRemoteGen set and worker mode off. The pair of checks changes only the
    // second flag, so the difference in the result comes from it alone.
    EXPECT_TRUE(isRemoteMode(facts([](RowFacts& f) { f.useRemoteGen = true; })));
    EXPECT_FALSE(isRemoteMode(facts([](RowFacts& f) { f.useRemoteGen = true; f.remoteWorkerModeIsOn = true; })));
}

TEST(ModelRowState, NetworkEntriesKeepListOrder)
{
    // The list holds the same id twice with different counts, after an entry for another model. A
    // lookup that sorted, merged or took the last match would give a different answer from the one
    // expected here.
    const std::vector<NembaModel> list{{"coreml-other", 9}, {"coreml-quant", 3}, {"coreml-quant", 7}};
    // The facts keep the address of the list and not a copy, so the list has to live at least as
    // long as f.
    const RowFacts f = facts([&](RowFacts& r) { r.availableModelsInNemba = &list; });
    const auto entries = nembaEntries(f, "coreml-quant");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].availableCount, 3);
    // Duplicates are not added up: the entries 3 and 7 give 3, not 10. A model that is absent from
    // the list gives 0.
    EXPECT_EQ(nembaWorkerCount(f, "coreml-quant"), 3) << "the first entry's count";
    EXPECT_EQ(nembaWorkerCount(f, "coreml-full"), 0);
}

// --- Display -----------------------------------------------------------------------------------

TEST(ModelRowDisplay, AvailabilitySymbol)
{
    // Idiom and compute units are part of each row because the same installed model can get a
    // different symbol when only one of them changes.
    struct Row {
        const char* why;
        const char* id;
        bool installed;
        DeviceIdiom idiom;
        MLComputeUnits units;
        const char* symbol;
    };
    const auto ne = MLComputeUnits::cpuAndNeuralEngine;
    const auto gpu = MLComputeUnits::cpuAndGPU;
    // The rows show which rule wins when several apply. Not being installed comes first, and then
    // the app's own models take a device symbol before the compute units are looked at: "kavro" on
    // a phone with the neural engine gives "iphone", where "xl" with the same facts gives
    // "nosign".
    const Row rows[] = {
        {"user model not installed", "user", false, DeviceIdiom::desktop, gpu, "nosign"},
        {"other model not installed", "quant", false, DeviceIdiom::phone, ne, "arrow.down"},
        {"own XL model on a phone, other units", "kavro", true, DeviceIdiom::phone, ne, "iphone"},
        {"own model on a tablet", "kavro", true, DeviceIdiom::tablet, gpu, "ipad"},
        {"own model on the desktop", "kavro", true, DeviceIdiom::desktop, ne, "externaldrive"},
        {"other XL model, other units", "xl", true, DeviceIdiom::phone, ne, "nosign"},
        {"original-only model, other units", "gpu", true, DeviceIdiom::phone, ne, "nosign"},
        {"original-only model on CPU and GPU", "gpu", true, DeviceIdiom::phone, gpu, "externaldrive"},
        {"installed other model", "quant", true, DeviceIdiom::tablet, ne, "externaldrive"},
        {"installed user model is no own model", "user", true, DeviceIdiom::phone, ne, "externaldrive"},
    };
    for (const Row& row : rows) {
        // Only these two facts vary; the rest keep what facts() gives, so a change in the symbol
        // can be put down to the row's own columns.
        const RowFacts f = facts([&](RowFacts& r) { r.idiom = row.idiom; r.computeUnits = row.units; });
        EXPECT_EQ(statusSymbolName(model(row.id), row.installed, f), row.symbol) << row.why;
    }
    // Case-sensitive: "Kavro" is not the maker's mark.
    ModelInfo named = model("quant");
    // The phone idiom matters for this check. On the desktop an own model and any other usable
    // model both show "externaldrive", so a wrong match would go unnoticed there; on a phone it
    // would turn the symbol into "iphone".
    named.modelVersion = "Kavro_like";
    EXPECT_EQ(statusSymbolName(named, true, facts([](RowFacts& r) { r.idiom = DeviceIdiom::phone; })), "externaldrive");
}

TEST(ModelRowDisplay, SizeNameAndResolution)
{
    // The size keeps one decimal when it is a whole number and shows two when it needs them, so
    // 2.0 and 2.35 are both expected. Installed models and user models give an empty text, with no
    // brackets left over.
    EXPECT_EQ(downloadSizeText(model("gpu"), false), "(2.0 GB)");
    EXPECT_EQ(downloadSizeText(model("full"), false), "(2.35 GB)");
    EXPECT_EQ(downloadSizeText(model("full"), true), "") << "installed";
    EXPECT_EQ(downloadSizeText(model("user"), false), "") << "a user model";

    // The name gains exactly three trailing spaces for a model with an encoder or ControlNet
    // support, and the separate flag says whether a symbol goes with them. Comparing the text
    // alone could not tell "Enc" from "CN" handling.
    EXPECT_EQ(decoratedName("Plain", model("quant")).text, "Plain");
    ModelInfo encoder = model("quant");
    encoder.supportsEncoder = true;
    EXPECT_EQ(decoratedName("Enc", encoder).text, "Enc   ");
    EXPECT_FALSE(decoratedName("Enc", encoder).controlNetSymbol) << "encoder only: spaces, no symbol";
    EXPECT_EQ(decoratedName("CN", model("xl")).text, "CN   ");
    EXPECT_TRUE(decoratedName("CN", model("xl")).controlNetSymbol);

    ModelInfo custom = model("quant");
    // For a listed model the custom size belongs to the original variant only. The same record
    // gives 768px for original and 512px for splitEinsum, so the variant has to be passed along
    // with the model.
    custom.customSize = ModelSize{768, 768};
    EXPECT_EQ(resolutionLabel(custom, AttentionVariant::original), "768px") << "the model's own size";
    EXPECT_EQ(resolutionLabel(custom, AttentionVariant::splitEinsum), "512px");
    // The custom size of 768 is still set here. The expected 1024px shows that the XL size applies
    // to a split variant without the custom size getting in the way.
    custom.isXL = true;
    EXPECT_EQ(resolutionLabel(custom, AttentionVariant::splitEinsumV2), "1024px");
    // An imported model's one folder serves every variant, at the size it was imported at.
    ModelInfo imported = model("user");
    // This is the opposite of the rule for listed models above, where only one variant took the
    // custom size, so the loop goes through every variant and not just the original one.
    imported.customSize = ModelSize{256, 256};
    for (AttentionVariant variant : allAttentionVariants)
        EXPECT_EQ(resolutionLabel(imported, variant), "256px") << int(variant);
    ModelInfo sd3 = model("quant");
    // The two SD3 flags are set one after the other on the same record. The first leaves the size
    // at 512px and only the second raises it to 1024px, so isSD3 by itself must not be read as a
    // large model.
    sd3.isSD3 = true;
    EXPECT_EQ(resolutionLabel(sd3, AttentionVariant::original), "512px") << "SD3 without the XL flag";
    sd3.isSD3XL = true;
    EXPECT_EQ(resolutionLabel(sd3, AttentionVariant::original), "1024px");
}

// An imported 768 px model's row names 768px from its folder, also when its list entry (written
// before the entry kept sizes) names none.
TEST(ModelRowDisplay, AnImportedModelsRowNamesTheSizeItsFolderRecords)
{
    struct Row {
        const char* why;
        const char* description;  // ImportedModel.json; empty: none
        bool installed;
        const char* shown;
    };
    // Only a number in an installed folder is taken. The text "768" in quotes falls back to 512px
    // just as a missing record does, and the last row has a good record that is ignored because
    // the variant is not installed.
    const Row rows[] = {
        {"a 768 px import", R"({"architecture": "Stable Diffusion 2.x", "imageSize": 768})", true, "768px"},
        {"no record in the folder", "", true, "512px"},
        {"a size that cannot be right", R"({"imageSize": "768"})", true, "512px"},
        {"not installed: the entry's", R"({"imageSize": 768})", false, "512px"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        RowWorld world;
        const ModelInfo record = model("user");
        // The entry must not name a size itself. If it did, 768px could come from the entry and
        // the test would no longer show that the folder was read.
        ASSERT_FALSE(record.customSize);
        // The folder name comes from packageName for the original variant, the same call the
        // callback below makes. The two have to agree, or the row would look in a folder that was
        // never written.
        const std::filesystem::path folder =
            world.root.paths().sdModelsFolder() / record.packageName(AttentionVariant::original);
        // The folder is created even when there is no description, so that row covers a folder
        // without a record and not a missing folder.
        std::filesystem::create_directories(folder);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the row is built and reads the file.
        if (*row.description)
            std::ofstream(folder / "ImportedModel.json") << row.description;
        ModelRowEnvironment e = world.environment();
        const bool installed = row.installed;
        // The view learns what is installed from this callback and not from the disk. That is why
        // the last row can have a folder with a valid record and still count as not installed.
        e.installedVariants = [installed](const ModelInfo&) {
            return installed ? InstalledVariants{AttentionVariant::original} : InstalledVariants{};
        };
        e.recordedImageSize = [&world](const ModelInfo& model, AttentionVariant variant) {
            return Kavro::recordedImageSize(world.root.paths().sdModelsFolder() / model.packageName(variant));
        };
        // The environment is copied into the shared object here, so both callbacks have to be in
        // place before this line. Setting them on e afterwards would not reach the view.
        ModelRowViewModel view(record, std::make_shared<const ModelRowEnvironment>(e), world.bindings, QString());
        EXPECT_EQ(view.resolutionText(), QString::fromLatin1(row.shown));
    }
}

TEST(ModelRowDisplay, StatusIndicatorPerRow)
{
    // The indicator depends on two separate ids: the active one, fixed here for the whole table,
    // and the one being prepared, which each row sets for itself.
    const std::string active = "coreml-quant";
    struct Row {
        const char* why;
        const char* id;
        bool installed;
        RowFacts facts;
        IndicatorKind kind;
        const char* color;
        const char* help;
    };
    // State and loader id are set together, since an indicator for a download or a failure needs
    // both. The remote flag is off unless a row asks for it.
    const auto preparing = [](const char* id, PipelineState state, bool remote = false) {
        return facts([=](RowFacts& f) { f.state = state; f.downloaderModelId = id; f.useRemoteGen = remote; });
    };
    // A download or unpacking shows on the row it belongs to, whether or not that model is active.
    // Loading shows a spinner only on the active row, so coreml-full loading leaves its own row
    // with the placeholder. Among the checkmark rows, yellow stands for not installed or failed,
    // and remote mode turns it green while the failure text stays.
    const Row rows[] = {
        {"download of this row", "full", false, preparing("coreml-full", PipelineState::downloading(0.4)),
         IndicatorKind::progressBar, "progressTint", ""},
        {"unpacking this row", "full", false, preparing("coreml-full", PipelineState::of(Kind::uncompressing)),
         IndicatorKind::gear, "", ""},
        {"active model loading", "quant", true, preparing("coreml-quant", PipelineState::of(Kind::loading)),
         IndicatorKind::spinner, "", ""},
        {"another model loading shows nothing here", "full", true, preparing("coreml-full", PipelineState::of(Kind::loading)),
         IndicatorKind::placeholder, "clear", ""},
        {"active, installed", "quant", true, facts(), IndicatorKind::checkmark, "tripPositiveGreen", "Selected model."},
        {"active, not installed", "quant", false, facts(), IndicatorKind::checkmark, "pauseYellow", "Selected model."},
        {"active, its load failed", "quant", true, preparing("coreml-quant", PipelineState::failed({})),
         IndicatorKind::checkmark, "pauseYellow", "Model loading failed."},
        {"remote mode: green despite the failure", "quant", false, preparing("coreml-quant", PipelineState::failed({}), true),
         IndicatorKind::checkmark, "tripPositiveGreen", "Model loading failed."},
        {"any other row", "full", true, facts(), IndicatorKind::placeholder, "clear", ""},
    };
    for (const Row& row : rows) {
        const Indicator indicator = statusIndicator(model(row.id), row.installed, active, row.facts);
        // The kinds are compared by name so that a failure prints a readable word and not a bare
        // enum value.
        EXPECT_EQ(indicatorKindName(indicator.kind), indicatorKindName(row.kind)) << row.why;
        EXPECT_EQ(indicator.look.color, row.color) << row.why;
        EXPECT_EQ(indicator.look.help, row.help) << row.why;
        // The placeholder is still returned as an indicator and is hidden by an opacity of 0; the
        // other kinds in the table are fully opaque.
        EXPECT_EQ(indicator.look.opacity, row.kind == IndicatorKind::placeholder ? 0 : 1) << row.why;
    }
    // This uses the facts of the first row, so that row has to stay a download of coreml-full at
    // 0.4. The fraction must come through unchanged as the bar's progress.
    EXPECT_DOUBLE_EQ(statusIndicator(model("full"), false, active, rows[0].facts).progress, 0.4);
}

TEST(ModelRowDisplay, IconBadgeAndNameLooks)
{
    // The two sets of facts differ only in the idiom. The icon's opacity of 0.5 for the first and
    // 1 for the second therefore comes from the phone rule and not from the running generation.
    const auto busyMac = facts([](RowFacts& f) { f.generationIsRunning = true; });
    const auto busyPhone = facts([](RowFacts& f) { f.generationIsRunning = true; f.idiom = DeviceIdiom::phone; });
    EXPECT_EQ(availabilityIcon(model("xl"), true, facts()).color, "lcmFucs");
    EXPECT_EQ(availabilityIcon(model("quant"), true, facts()).color, "adb_grad");
    EXPECT_EQ(availabilityIcon(model("quant"), false, facts()).color, "secondary");
    EXPECT_EQ(availabilityIcon(model("quant"), true, facts()).help, "Model installed.");
    EXPECT_EQ(availabilityIcon(model("quant"), false, facts()).help, "Download model.");
    EXPECT_EQ(availabilityIcon(model("quant"), true, busyMac).opacity, 0.5);
    EXPECT_EQ(availabilityIcon(model("gpu"), true, facts()).opacity, 0.5) << "needs CPU and GPU on a Mac";
    EXPECT_EQ(availabilityIcon(model("quant"), true, busyPhone).opacity, 1) << "always 1 on phones";

    // The list covers three cases: a listed model with workers, a listed model with a count of 0,
    // and models such as "gpu" and "xl" that are not listed. Facts made from it point to this
    // vector, so it must outlive them.
    const std::vector<NembaModel> list{{"coreml-quant", 1500}, {"coreml-full", 0}};
    const auto remote = facts([&](RowFacts& f) { f.useRemoteGen = true; f.availableModelsInNemba = &list; });
    // The count goes through the short form tested further down: 1500 is 1.5 thousand and becomes
    // "1.5k".
    EXPECT_EQ(networkBadge(model("quant"), remote).countText, "1.5k");
    EXPECT_EQ(networkBadge(model("quant"), remote).look.color, "tripPositiveGreen");
    EXPECT_EQ(networkBadge(model("full"), remote).countText, "") << "a count of 0 shows the symbol alone";
    EXPECT_EQ(networkBadge(model("full"), remote).look.color, "tripPositiveGreen") << "listed is available";
    EXPECT_EQ(networkBadge(model("gpu"), remote).look.color, "secondary");
    // Neither "xl" nor "gpu" is in the list, yet their symbols differ. The symbol follows the
    // model, while the colour follows whether the network lists it.
    EXPECT_EQ(networkBadge(model("xl"), remote).look.symbol, "bolt.fill");
    EXPECT_EQ(networkBadge(model("gpu"), remote).look.symbol, "atom");

    // The second argument says whether the model is installed and the third whether the pointer is
    // over the row. The first two checks swap them, so the colour can only come from hovering; the
    // phone check then has an installed model without hovering and gets "primary".
    EXPECT_EQ(nameLook(model("quant"), true, false, facts()).color, "secondary") << "Mac: hover decides";
    EXPECT_EQ(nameLook(model("quant"), false, true, facts()).color, "primary");
    EXPECT_EQ(nameLook(model("quant"), true, false, busyPhone).color, "primary") << "phone: installed decides";
    EXPECT_EQ(nameLook(model("quant"), true, false, busyMac).opacity, 0.75);
    EXPECT_EQ(nameLook(model("quant"), true, false, remote).offset, -16);
}

TEST(ModelRowDisplay, WorkerCounts)
{
    // The unit is chosen before rounding, which is why 999999 becomes "1000.0k" and not "1M": it
    // is below a million, and 999.999 then rounds to 1000.0. Whole results drop the decimal, so
    // 1000 is "1k". Zero and negative counts are printed as they are.
    const std::pair<std::int64_t, const char*> rows[] = {
        {1, "1"},         {999, "999"},     {1000, "1k"},           {1500, "1.5k"},   {999999, "1000.0k"},
        {2'000'000, "2M"}, {2'500'000, "2.5M"}, {0, "0"},          {-3, "-3"},       {1050, "1.1k"},
    };
    for (const auto& [count, text] : rows)
        EXPECT_EQ(formatWorkerCount(count), text) << count;
}

// The same table written in Python, over 0…10^7: every count below 20,000, the range around the
// switch to millions, and every 97th count up to ten million.
TEST(ModelRowDisplay, WorkerCountsAgreeWithAPythonPort)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    // The expected texts come back one per line in the order of this vector, so an index is enough
    // to match them. Counts that appear in two of the ranges are harmless for the same reason.
    std::vector<std::int64_t> counts;
    for (std::int64_t n = 0; n <= 20000; ++n)
        counts.push_back(n);
    // Both sides of one million are covered without gaps, because the unit changes there and the
    // rounding just below it gives the four-digit "1000.0k".
    for (std::int64_t n = 990'000; n <= 1'010'000; ++n)
        counts.push_back(n);
    for (std::int64_t n = 20001; n <= 10'000'000; n += 97)
        counts.push_back(n);
    // The steps of 97 starting at 20001 end at 9,999,943, so the upper end has to be added by
    // hand.
    counts.push_back(10'000'000);
    QByteArray input;
    for (const std::int64_t n : counts)
        input += QByteArray::number(qlonglong(n)) + '\n';
    // The port divides as floating point and formats with %.1f, which rounds the binary value of
    // the quotient. 1050 gives 1.05, stored slightly above that, and so becomes "1.1k". The C++
    // side has to match such cases to the last digit, and not only the whole thousands.
    const char* port = R"(
import sys
def f(n):
    if n >= 1000000:
        x = n / 1000000
        return "%dM" % int(x) if x == int(x) else "%.1fM" % x
    if n >= 1000:
        x = n / 1000
        return "%dk" % int(x) if x == int(x) else "%.1fk" % x
    return str(n)
sys.stdout.write("".join(f(int(line)) + "\n" for line in sys.stdin))
)";
    QProcess process;
    process.start(python, {QStringLiteral("-c"), QString::fromLatin1(port)});
    ASSERT_TRUE(process.waitForStarted());
    process.write(input);
    // The script reads standard input to its end before it writes anything. Without closing the
    // channel it would never see that end, and the wait below would run into its limit of two
    // minutes.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(120'000));
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    // The output ends with a line break, so splitting it leaves one empty piece after the last
    // count; that is the extra 1. The check also makes the indexing in the loop below stay in
    // range.
    ASSERT_EQ(lines.size(), qsizetype(counts.size() + 1));
    // ADD_FAILURE does not stop the test, so a systematic difference would print well over a
    // hundred thousand lines. The loop gives up after five.
    int mismatches = 0;
    for (std::size_t i = 0; i < counts.size() && mismatches < 5; ++i)
        if (formatWorkerCount(counts[i]).toUtf8() != lines[qsizetype(i)]) {
            ++mismatches;
            ADD_FAILURE() << counts[i] << ": " << formatWorkerCount(counts[i]).toStdString() << " vs "
                          << lines[qsizetype(i)].toStdString();
        }
}

// --- Notices and the warning -------------------------------------------------------------------

TEST(ModelRowNotice, MessageFollowsTheState)
{
    const std::string busy = ", please wait or cancel the active process.";
    struct Row {
        const char* why;
        const char* id;
        bool installed;
        RowFacts facts;
        std::string message;
        bool fixedHeight, remove;
        double margin;
    };
    // The base facts use the neural engine, which is what makes the "gpu" model need its note. The
    // extra change is optional, and it is tested before the call because calling an empty
    // std::function throws an exception.
    const auto ne = [](std::function<void(RowFacts&)> more = {}) {
        return facts([=](RowFacts& f) { f.computeUnits = MLComputeUnits::cpuAndNeuralEngine; if (more) more(f); });
    };
    // The rows run from the strongest rule to the weakest. A missing user model wins, then the
    // note about compute units, which appears even while a generation runs, and then the running
    // work. The loading text is the fallback: the second row gets it although nothing is loading.
    const Row rows[] = {
        {"missing imported model", "user", false, ne(), missingModelMessage, false, true, 8},
        {"installed user model: the busy message", "user", true,
         ne(), "A model is currently loading" + busy, false, false, 16},
        {"other model needing CPU and GPU, whatever runs", "gpu", false,
         ne([](RowFacts& f) { f.generationIsRunning = true; }), gpuNoteMessage, true, false, 16},
        {"generation runs", "quant", true, ne([](RowFacts& f) { f.generationIsRunning = true; }),
         "Generation in progress, please wait or cancel the active process.", false, false, 16},
        {"this model downloads", "quant", true,
         ne([](RowFacts& f) { f.state = PipelineState::downloading(0.2); f.downloaderModelId = "coreml-quant"; }),
         "This model is currently downloading" + busy, false, false, 16},
    };
    for (const Row& row : rows) {
        const Notice notice = busyNotice(model(row.id), row.installed, row.facts);
        // Worded for the row's profile: the desktop names its own processing units.
        EXPECT_EQ(notice.message, wordedFor(row.facts.idiom, QString::fromStdString(row.message))) << row.why;
        EXPECT_EQ(notice.fixedHeight, row.fixedHeight) << row.why;
        EXPECT_EQ(notice.showsRemove, row.remove) << row.why;
        EXPECT_EQ(notice.outerMargin, row.margin) << row.why;
    }
    // This model meets two conditions at once, as it is a user model and also runs only on CPU and
    // GPU. While it is missing, the missing-model notice with its remove button wins; once
    // installed, the same facts give the compute-unit note.
    ModelInfo gpuUser = model("user");
    gpuUser.hasOriginalVersionOnly = true;
    const Notice missing = busyNotice(gpuUser, false, ne());
    EXPECT_TRUE(missing.showsRemove);
    EXPECT_TRUE(missing.fixedHeight) << "the missing-model text is fixed at 40 points too";
    EXPECT_EQ(busyNotice(gpuUser, true, ne()).message, wordedFor(ne().idiom, QString::fromUtf8(gpuNoteMessage)))
        << "found again by a rescan";
}

TEST(ModelRowWarning, Composition)
{
    // The whole list is passed along with the chosen model because the performance warning names
    // other entries from it.
    const ModelList all = rowEntries();
    const auto idle = PipelineState();
    // The second argument says whether the model is installed, and it alone turns the title from
    // starting a session into downloading. The message is just the short name after a line break
    // when nothing is being prepared.
    auto w = composeModelChangeWarning(model("quant"), true, idle, all);
    EXPECT_EQ(w.title, "Do you want to start a new session?");
    EXPECT_EQ(w.message, "\nQuant Six");
    EXPECT_FALSE(w.slowList);
    w = composeModelChangeWarning(model("quant"), false, PipelineState::of(Kind::ready), all);
    EXPECT_EQ(w.title, "Do you want to download this model?");

    // A load or a download already under way puts an explanation in front of the name. The two
    // differ in what confirming does: a load goes on until the app is restarted, while a download
    // is interrupted.
    w = composeModelChangeWarning(model("quant"), true, PipelineState::of(Kind::loading), all);
    EXPECT_EQ(w.message,
              "\nA model is being initiated. If you wish to interrupt this process, tap 'Select Model', then quit and "
              "restart Kavro to initiate a new session with Quant Six.");
    w = composeModelChangeWarning(model("quant"), false, PipelineState::downloading(0.1), all);
    EXPECT_EQ(w.message,
              "\nA model is currently downloading. Tapping 'Download Model' will interrupt this process and then "
              "download and install Quant Six.");
    w = composeModelChangeWarning(model("quant"), false, PipelineState::downloading(0), all);
    EXPECT_EQ(w.message, "\nQuant Six") << "downloading 0 is idle";

    // Even with idle state the slow model gets the warning title. The list is an optional value,
    // so it is asserted before it is dereferenced on the next line.
    w = composeModelChangeWarning(model("slowa"), true, idle, all);
    EXPECT_EQ(w.title, "Performance Warning");
    ASSERT_TRUE(w.slowList);
    EXPECT_EQ(*w.slowList, "Slow A, Slow B") << "every slowest entry, the chosen one included";
    EXPECT_EQ(w.message,
              "At least an iPhone 14 Pro or an iPad with Apple Silicon M1 is recommended to run this model.\n\nThe "
              "following models perform better on Kavro for macOS: Slow A, Slow B.\n\nFor improved performance and "
              "stability on iOS, we strongly recommend using the 6-bit models.\n\n\nSlow A");

    w = composeModelChangeWarning(model("full"), true, idle, all);
    EXPECT_EQ(w.title, "Performance Warning") << "non-quantized, on every profile";
    EXPECT_EQ(w.message,
              "The selected model may strain some iOS devices, potentially causing performance issues. For better "
              "performance and stability, we strongly recommend using the 6-bit models.\n\n\nFull Precision");

    ModelInfo imported = model("user");
    // With the flag cleared, this import looks like the "full" model above, which got the
    // performance warning. The plain title shows that an import is exempt from it.
    imported.quantized = false;
    w = composeModelChangeWarning(imported, true, idle, all);
    EXPECT_EQ(w.title, "Do you want to start a new session?") << "no 6-bit build exists of an import";
}

TEST(ModelRowWarning, TheDesktopNamesNoPhoneOrTablet)
{
    const ModelList all = rowEntries();
    struct Row {
        const char* model;
        PipelineState state;
        const char* desktopMessage;
    };
    // Every row is composed as installed below. That is why the download text here ends with
    // starting a session, where the earlier test, with the model not installed, ends with
    // downloading and installing it.
    const Row rows[] = {
        {"quant", PipelineState::of(Kind::loading),
         "\nA model is being initiated. If you wish to interrupt this process, click 'Select Model', then quit and "
         "restart Kavro to initiate a new session with Quant Six."},
        {"quant", PipelineState::downloading(0.1),
         "\nA model is currently downloading. Clicking 'Download Model' will interrupt this process and then initiate "
         "a new session with Quant Six."},
        {"slowa", PipelineState(),
         "A computer with plenty of memory is recommended to run this model.\n\nThe most demanding models are: Slow A, "
         "Slow B.\n\nFor improved performance and stability, we strongly recommend using the 6-bit models.\n\n\nSlow A"},
        {"full", PipelineState(),
         "The selected model may strain some computers, potentially causing performance issues. For better performance "
         "and stability, we strongly recommend using the 6-bit models.\n\n\nFull Precision"},
    };
    for (const Row& row : rows) {
        const auto desktop = composeModelChangeWarning(model(row.model), true, row.state, all, DeviceIdiom::desktop);
        EXPECT_EQ(desktop.message, row.desktopMessage) << row.model;
        for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::tablet}) {
            const auto phone = composeModelChangeWarning(model(row.model), true, row.state, all, idiom);
            // The call on the right leaves out the idiom, so this also holds the default argument
            // to the wording for phones and tablets. Changing that default would alter the texts
            // the previous test expects.
            EXPECT_EQ(phone.message, composeModelChangeWarning(model(row.model), true, row.state, all).message)
                << "phones and tablets keep the texts above";
            // The wording must differ from the desktop's while the title stays the same, so a row
            // whose text happened to be shared would fail here.
            EXPECT_NE(phone.message, desktop.message) << row.model;
            EXPECT_EQ(phone.title, desktop.title);
        }
    }
}

// --- Actions, pure -------------------------------------------------------------------------------

TEST(ModelRowActions, TapDecisions)
{
    const std::vector<NembaModel> offers{{"coreml-full", 2}};
    struct Row {
        const char* why;
        const char* id;
        bool installed;
        RowFacts facts;
        SelectAction action;
    };
    // The offers are captured by reference because the facts store their address; a copy inside
    // the lambda would leave a dangling pointer once the lambda is gone. The extra change runs
    // last, so a row can override what remote mode sets.
    const auto remote = [&](std::function<void(RowFacts&)> more) {
        return facts([=, &offers](RowFacts& f) { f.useRemoteGen = true; f.availableModelsInNemba = &offers; more(f); });
    };
    // While something is downloading above 0 or unpacking, a tap proposes the model even where a
    // notice would otherwise appear: "user" is proposed during unpacking but gets the notice at a
    // fraction of 0. In remote mode an offered model is proposed at once. For one that is not
    // offered, a running generation, an open socket, a lost network and a closed socket each lead
    // to their own row, and only the last of these reconnects.
    const Row rows[] = {
        {"installed, local", "quant", true, facts(), SelectAction::proposeModel},
        {"installed, local, generation runs", "quant", true,
         facts([](RowFacts& f) { f.generationIsRunning = true; }), SelectAction::proposeModel},
        {"not installed, downloading 0: user-model test decides", "user", false,
         facts([](RowFacts& f) { f.state = PipelineState::downloading(0); f.downloaderModelId = "coreml-full"; }),
         SelectAction::showNotice},
        {"not installed, another model downloads", "gpu", false,
         facts([](RowFacts& f) { f.state = PipelineState::downloading(0.5); f.downloaderModelId = "coreml-full"; }),
         SelectAction::proposeModel},
        {"not installed, unpacking: a missing user model is proposed too", "user", false,
         facts([](RowFacts& f) { f.state = PipelineState::of(Kind::uncompressing); }), SelectAction::proposeModel},
        {"original only, other units", "gpu", false, facts(), SelectAction::showNotice},
        {"original only, CPU and GPU", "gpu", false,
         facts([](RowFacts& f) { f.computeUnits = MLComputeUnits::cpuAndGPU; }), SelectAction::proposeModel},
        {"user model, CPU and GPU", "user", false,
         facts([](RowFacts& f) { f.computeUnits = MLComputeUnits::cpuAndGPU; }), SelectAction::showNotice},
        {"remote, offered, not installed", "full", false, remote([](RowFacts&) {}), SelectAction::proposeModel},
        {"remote, not offered, busy", "quant", false,
         remote([](RowFacts& f) { f.generationIsRunning = true; }), SelectAction::proposeModel},
        {"remote, not offered, socket open", "quant", true,
         remote([](RowFacts& f) { f.socketIsConnected = true; f.networkIsReachable = true; }),
         SelectAction::showNetworkPopover},
        {"remote, not offered, offline", "quant", false, remote([](RowFacts&) {}), SelectAction::showNetworkPopover},
        {"remote, not offered, closed, reachable", "quant", false,
         remote([](RowFacts& f) { f.networkIsReachable = true; }), SelectAction::reconnect},
    };
    for (const Row& row : rows)
        EXPECT_EQ(selectActionName(selectModelAction(model(row.id), row.installed, row.facts)),
                  selectActionName(row.action))
            << row.why;
}

TEST(ModelRowActions, AlertLabelAndNetworkPopover)
{
    // A running load is looked at before installation: the same installed model gives "Select
    // Model" while loading and "Load Model" when idle.
    EXPECT_EQ(alertButtonLabel(true, PipelineState::of(Kind::loading)), "Select Model");
    EXPECT_EQ(alertButtonLabel(true, PipelineState()), "Load Model");
    EXPECT_EQ(alertButtonLabel(false, PipelineState::downloading(0.4)), "Download Model");

    struct Row {
        const char* why;
        RowFacts facts;
        bool offline;
        const char* title;
        bool connect;
        double width, height;
    };
    // Being offline is decided before the connection and has its own size and no title. Otherwise
    // the socket chooses between the two titles and the connect button, and the tier changes the
    // name. Only the connected popover of the faster tier is taller, 176 instead of 120.
    const Row rows[] = {
        {"offline", facts([](RowFacts& f) { f.useRemoteGen = true; }), true, "", false, 350, 40},
        {"connected", facts([](RowFacts& f) { f.useRemoteGen = true; f.networkIsReachable = true; f.socketIsConnected = true; }),
         false, "Model Unavailable in Nemba ⚛", false, 300, 120},
        {"connected, faster tier",
         facts([](RowFacts& f) { f.useRemoteGen = true; f.useNembaPlus = true; f.networkIsReachable = true; f.socketIsConnected = true; }),
         false, "Model Unavailable in Nemba+ ⚛", false, 300, 176},
        {"disconnected", facts([](RowFacts& f) { f.useRemoteGen = true; f.networkIsReachable = true; }),
         false, "Connect to Nemba ⚛", true, 300, 120},
        {"disconnected, faster tier",
         facts([](RowFacts& f) { f.useRemoteGen = true; f.useNembaPlus = true; f.networkIsReachable = true; }),
         false, "Connect to Nemba+ ⚛", true, 300, 120},
    };
    for (const Row& row : rows) {
        const NembaPopover popover = nembaPopover(row.facts);
        EXPECT_EQ(popover.offline, row.offline) << row.why;
        // The titles contain a character outside Latin-1, so they have to be decoded as UTF-8 to
        // compare equal.
        EXPECT_EQ(popover.title, QString::fromUtf8(row.title)) << row.why;
        EXPECT_EQ(popover.showsConnect, row.connect) << row.why;
        EXPECT_EQ(popover.maxWidth, row.width) << row.why;
        EXPECT_EQ(popover.height, row.height) << row.why;
    }
    // The rows are addressed by position, with 1 as the connected case and 0 as the offline one. A
    // row added in front would make these two lines test something else.
    EXPECT_EQ(nembaPopover(rows[1].facts).message,
              "No remote workers are currently available for jobs with this model. Please select another model.");
    EXPECT_EQ(nembaPopover(rows[0].facts).message, "Please check your internet connection");
}

// --- The row on the shared objects ---------------------------------------------------------------

// Flag writes come with the tap; proposing runs later from the main queue.
TEST(ModelRowViewModel, TapWritesFlagsAtOnceAndProposesLater)
{
    struct Row {
        const char* why;
        const char* id;
        std::function<void(RowWorld&)> setUp;
        bool proposes, notice, popover;
    };
    const Row rows[] = {
        {"installed other model", "full", [](RowWorld& w) { w.installed.insert("coreml-full"); }, true, false, false},
        {"missing user model", "user", [](RowWorld&) {}, false, true, false},
        {"original only on other units", "gpu", [](RowWorld&) {}, false, true, false},
        {"remote, socket open", "quant",
         [](RowWorld& w) { w.remoteMode(); w.manager.setIsConnected(true); w.setReachable(true); }, false, false, true},
    };
    for (const Row& row : rows) {
        RowWorld world;
        // The set-up runs before the row is made, so the row starts from the installed models and
        // the network state of its case.
        row.setUp(world);
        auto r = world.row(row.id);
        r->selectModel();
        EXPECT_EQ(r->showDisableModelChangesPopup(), row.notice) << row.why;
        EXPECT_EQ(r->showModelNotInNembaAlert(), row.popover) << row.why;
        EXPECT_EQ(world.bindings.model(), "quant") << row.why << ": nothing proposed inside the tap";
        // The proposal is only queued by the tap. The checks above it see the flags as the tap
        // left them, and those below see the choice and the alert after the queue has run.
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(world.bindings.model(), row.proposes ? r->modelVersion() : QString("quant")) << row.why;
        EXPECT_EQ(r->showsModelChangeAlert(), row.proposes) << row.why;
    }
}

TEST(ModelRowViewModel, TappingTheRunningModelOnlyChangesTheChoice)
{
    RowWorld world;
    world.installed.insert("coreml-quant");
    // The choice starts out as a version that is neither stored nor in the row, so the change to
    // "quant" below can only come from the tap.
    world.bindings.setModel("something-else");
    auto r = world.row("quant");
    r->selectModel();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(world.bindings.model(), "quant");
    EXPECT_FALSE(r->showsModelChangeAlert());
    EXPECT_TRUE(r->modelSwitchWarningTitle().isEmpty());
    EXPECT_EQ(world.defaults().stringForKey("model"), QString("coreml-quant")) << "only the registered default";
    // The string above would be "coreml-quant" whether it was stored or only registered as a
    // default. This flag is what tells the two apart, because a confirmed switch to another model
    // sets it.
    EXPECT_FALSE(world.defaults().boolForKey("modelWasChanged")) << "nothing stored";
}

TEST(ModelRowViewModel, ConfirmStoresTheSelectionAndSwitches)
{
    RowWorld world;
    world.installed.insert("coreml-full");
    auto r = world.row("full");
    // Capturing begins after the row exists, so the expected lines are those of the tap and the
    // confirmation only.
    testsupport::CapturedConsole console;
    r->selectModel();
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(r->showsModelChangeAlert());
    EXPECT_EQ(r->alertButtonLabel(), "Load Model");
    // Confirming closes the alert, stores the id, marks the change and moves to the switching
    // screen. It works on the choice that the queued proposal has written, which is why the queue
    // has to be emptied first.
    r->switchToSelectedModel();
    EXPECT_FALSE(r->showsModelChangeAlert());
    EXPECT_EQ(world.defaults().stringForKey("model"), QString("coreml-full"));
    EXPECT_EQ(world.defaults().boolForKey("modelWasChanged"), true);
    EXPECT_EQ(world.services.settings().model().modelId, "coreml-full") << "read back through Settings";
    EXPECT_EQ(world.bindings.currentView(), int(StartupController::ViewKind::switchingModel));
    EXPECT_FALSE(world.services.pipeStates().didCancelDownload());
    // The whole output is compared, order included. The second line still names coreml-quant, the
    // model the session started with, although coreml-full has just been chosen.
    const std::vector<std::string> expected{"Selected model Full Precision", "startupModelId: coreml-quant",
                                            "model did change"};
    EXPECT_EQ(console.lines(), expected);
}

TEST(ModelRowViewModel, ConfirmDuringALoadKeepsTheScreen)
{
    RowWorld world;
    // The load is for another model than the one tapped. It has to be set up before the alert is
    // read, since the button label depends on the current state.
    world.preparing("quant", PipelineState::of(Kind::loading));
    world.installed.insert("coreml-full");
    auto r = world.row("full");
    r->selectModel();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(r->alertButtonLabel(), "Select Model");
    r->switchToSelectedModel();
    // The choice is stored just as in an idle session; only the change of screen is left out.
    EXPECT_EQ(world.defaults().stringForKey("model"), QString("coreml-full"));
    EXPECT_EQ(world.bindings.currentView(), int(StartupController::ViewKind::loading)) << "the screen stays";
}

TEST(ModelRowViewModel, CancelRestoresTheStoredChoice)
{
    RowWorld world;
    // The stored model differs both from the default choice and from the one that gets tapped.
    // Cancelling therefore has to read the stored value: going back to the choice before the tap
    // would give "quant".
    world.defaults().set("model", QString("coreml-slowa"));
    world.installed.insert("coreml-full");
    auto r = world.row("full");
    r->selectModel();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(world.bindings.model(), "full");
    r->cancelModelChange();
    // The stored id is "coreml-slowa" while the binding holds the version "slowa", so the value is
    // translated through the model entry and not copied.
    EXPECT_EQ(world.bindings.model(), "slowa");
    EXPECT_FALSE(r->showsModelChangeAlert());
    EXPECT_EQ(world.defaults().stringForKey("model"), QString("coreml-slowa")) << "nothing stored";
    EXPECT_FALSE(world.defaults().boolForKey("modelWasChanged"));
}

TEST(ModelRowViewModel, DidCancelDownloadOnlyDuringADownloadOrUnpacking)
{
    struct Row {
        const char* why;
        PipelineState state;
        bool raised;
    };
    // The limit is the same as for the row's own state: 0.3 counts as a download and 0 does not.
    // Unpacking has no fraction and counts regardless.
    const Row rows[] = {
        {"downloading above 0", PipelineState::downloading(0.3), true},
        {"unpacking", PipelineState::of(Kind::uncompressing), true},
        {"downloading 0", PipelineState::downloading(0), false},
        {"ready", PipelineState::of(Kind::ready), false},
        {"failed", PipelineState::failed({}), false},
    };
    for (const Row& row : rows) {
        RowWorld world;
        world.preparing("quant", row.state);
        auto r = world.row("gpu");
        // The choice is written directly, without a tap or an alert, because confirming reads it
        // from the binding. The row it is called on supplies only the action.
        world.bindings.setModel("gpu");
        r->switchToSelectedModel();
        EXPECT_EQ(world.services.pipeStates().didCancelDownload(), row.raised) << row.why;
        // The change is recorded in every row, since "gpu" is not the model being prepared. Only
        // the cancel flag depends on the state.
        EXPECT_EQ(world.defaults().boolForKey("modelWasChanged"), true) << row.why;
    }
    // Choosing the model being prepared again interrupts nothing and resets both flags.
    RowWorld world;
    world.preparing("quant", PipelineState::downloading(0.3));
    // The flag is raised first so that its reset can be seen; a flag that was false from the start
    // would pass without the reset.
    world.defaults().set("alreadyDeletedOtherModels", true);
    auto r = world.row("quant");
    world.bindings.setModel("quant");
    r->switchToSelectedModel();
    EXPECT_FALSE(world.services.pipeStates().didCancelDownload());
    EXPECT_EQ(world.defaults().boolForKey("modelWasChanged"), false);
    EXPECT_EQ(world.defaults().boolForKey("alreadyDeletedOtherModels"), false);
}

TEST(ModelRowViewModel, UnknownChoiceRecordsNothing)
{
    RowWorld world;
    auto r = world.row("full");
    // No entry has this version, so confirming finds no model to store. It has to return without
    // touching the defaults or the screen, even though the row itself is a known model.
    world.bindings.setModel("no-such-version");
    r->switchToSelectedModel();
    EXPECT_EQ(world.defaults().stringForKey("model"), QString("coreml-quant")) << "only the registered default";
    EXPECT_FALSE(world.defaults().boolForKey("modelWasChanged"));
    EXPECT_EQ(world.bindings.currentView(), int(StartupController::ViewKind::loading));
}

TEST(ModelRowViewModel, SlowListIsPrintedOnce)
{
    RowWorld world;
    world.installed.insert("coreml-slowb");
    auto r = world.row("slowb");
    testsupport::CapturedConsole console;
    r->selectModel();
    testsupport::runMainQueueUntilIdle();
    // The whole output is compared, so a second copy of the list or any other line from the tap
    // fails. The chosen model, Slow B, is in its own list.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Slow A, Slow B"});
    EXPECT_EQ(r->modelSwitchWarningTitle(), "Performance Warning");
}

TEST(ModelRowViewModel, NoticeFollowsTheFlagsWhileOpen)
{
    RowWorld world;
    world.installed.insert("coreml-quant");
    auto r = world.row("quant");
    // The notice is opened directly and not by a tap, because an installed model would be proposed
    // instead.
    r->setShowDisableModelChangesPopup(true);
    world.running.setGenerationIsRunning(true);
    EXPECT_EQ(r->noticeMessage(), "Generation in progress, please wait or cancel the active process.");
    // The generation is switched off before the download begins, so that the next text can come
    // only from the download and not from whichever of the two is tested first.
    world.running.setGenerationIsRunning(false);
    world.preparing("quant", PipelineState::downloading(0.5));
    EXPECT_EQ(r->noticeMessage(), "This model is currently downloading, please wait or cancel the active process.");
    // The loader is now another model. The text speaks of "a model" and no longer of this one, as
    // a load blocks every row.
    world.preparing("full", PipelineState::of(Kind::loading));
    EXPECT_EQ(r->noticeMessage(), "A model is currently loading, please wait or cancel the active process.");
}

TEST(ModelRowViewModel, RemoveAsksForAFreshListFromTheMainQueue)
{
    RowWorld world;
    auto r = world.row("user");
    r->removeMissingModel();
    // Nothing may happen inside the call itself. The list is asked for from the queue, and exactly
    // once, which the second count confirms.
    EXPECT_EQ(world.filteredUpdates, 0);
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(world.filteredUpdates, 1);
}

TEST(ModelRowViewModel, ReconnectWithoutAConnectionOnlySetsTheFlags)
{
    RowWorld world;
    world.remoteMode();
    world.setReachable(true);
    // The mark of a deliberate disconnect is set beforehand so that reconnecting can be seen to
    // clear it.
    world.manager.setUserDidDisconnect(true);
    auto r = world.row("quant");
    EXPECT_EQ(selectActionName(r->selectModel()), "reconnect");
    EXPECT_FALSE(world.manager.socketIsConnecting()) << "posted, not run inside the tap";
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(world.manager.userDidDisconnect());
    // The connecting flag goes up even though there is no socket to connect. The two checks after
    // it show that reconnecting reuses a socket and leaves making one to connect().
    EXPECT_TRUE(world.manager.socketIsConnecting());
    EXPECT_EQ(world.manager.socket(), nullptr) << "never creates one";
    EXPECT_EQ(world.sockets.made(), 0);
}

// A remote-mode tap on a model the network does not offer, with the socket closed and the network
// reachable, reaches an independent WebSocket server once.
TEST(ModelRowViewModel, RemoteTapReconnectsToARealPeer)
{
    // The order of these objects matters. The endpoints need the port the peer listens on, and
    // destruction in reverse order takes down the world with its client before the server it talks
    // to.
    testsupport::WebSocketPeer peer;
    testsupport::LoopbackEndpoints endpoints(peer.url().port());
    // This factory replaces the counted sockets of the other tests with a real client, so the
    // connection crosses the loopback interface.
    RowWorld world(DeviceIdiom::desktop, [](const WebSocketRequest& request) {
        return std::make_unique<QWebSocketClient>(request);
    });
    world.manager.connect();
    // Reconnecting never makes a socket, so the test has to wait until connect() has produced one.
    // A tap before that would only set flags and the peer would see nothing.
    testsupport::serveMainThreadUntil([&] { return world.manager.socket() != nullptr; });
    world.remoteMode();
    world.setReachable(true);
    auto r = world.row("quant");
    EXPECT_EQ(selectActionName(r->selectModel()), "reconnect");
    EXPECT_FALSE(r->showModelNotInNembaAlert());
    testsupport::runMainQueueUntilIdle();
    const QStringList lines = peer.lines(1);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("CONNECT ")) << lines[0].toStdString();
    // The connection is closed before the second look at the log. Asking for two lines leaves room
    // for a further entry, and the filter then shows that no second CONNECT was among them.
    world.manager.disconnectByUser();
    EXPECT_EQ(peer.lines(2).filter(QStringLiteral("CONNECT ")).size(), 1) << "one connection";
}

TEST(ModelRowsModel, RolesFollowTheRowsAndTheSelection)
{
    RowWorld world;
    world.installed.insert("coreml-quant");
    world.installed.insert("coreml-full");
    ModelRowsModel rows(world.environment(), world.bindings);
    rows.setModels(rowEntries());
    const auto roles = rows.roleNames();
    const int symbolRole = roles.key("symbolName");
    const int indicatorRole = roles.key("indicatorKind");
    // QHash::key returns 0 for a name it does not hold, and 0 is a role of its own in Qt. Without
    // this check a renamed role would make the comparisons below read the wrong data.
    ASSERT_GT(symbolRole, 0);
    // Positions follow rowEntries(): "quant" is at 0 and "full" at 2. Both are installed, so the
    // checkmark at 0 comes from the selection and not from being the only usable model.
    EXPECT_EQ(rows.data(rows.index(0), symbolRole).toString(), "externaldrive");
    EXPECT_EQ(rows.data(rows.index(0), indicatorRole).toString(), "checkmark");
    EXPECT_EQ(rows.data(rows.index(2), indicatorRole).toString(), "placeholder");

    // Selecting "full" through its row moves the checkmark.
    world.bindings.setModel("full");
    // The row acts on the choice in the bindings, which is why it is written first. Both
    // indicators are read again, since the old row has to lose the checkmark as well as the new
    // one gain it.
    rows.row(2)->switchToSelectedModel();
    EXPECT_EQ(rows.data(rows.index(0), indicatorRole).toString(), "placeholder");
    EXPECT_EQ(rows.data(rows.index(2), indicatorRole).toString(), "checkmark");

    EXPECT_TRUE(rows.removeModel("coreml-full"));
    EXPECT_EQ(rows.count(), 7);
    // The entry that followed the removed one moves up from 3 to 2, so an index kept from before
    // the removal would point at the wrong row.
    EXPECT_EQ(rows.indexOfModel("coreml-slowb"), 2);
}

// --- Screens -----------------------------------------------------------------------------------

namespace {

// One picture to check: the state to build before the page loads, and optionally a row and an
// action to run on it once the page is there.
struct ScreenCase {
    std::string name;
    std::function<void(RowWorld&)> setUp;
    // Run on the row named here after loading; empty: none.
    std::string rowId;
    std::function<void(ModelRowViewModel&)> act;
};

// Builds the world, loads the page over a real rows model, runs the case's action and compares the
// result with the stored screen. It returns void, as ASSERT_TRUE requires, and a failed load ends
// this case only; the caller goes on with the next.
void checkRowsScreen(DeviceIdiom idiom, const ScreenCase& c)
{
    RowWorld world(idiom);
    // With the neural engine selected, the "gpu" model needs its notice and shows as unusable. It
    // is set before the case's own set-up, so a case can still change it.
    world.generation.setComputeUnitsValue(int(MLComputeUnits::cpuAndNeuralEngine));
    c.setUp(world);
    ModelRowsModel rows(world.environment(idiom), world.bindings);
    rows.setModels(rowEntries());
    {
        // The screen lives in a scope of its own because its engine keeps a plain pointer to the
        // rows. It has to be gone before the rows and the world are destroyed.
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ModelRowsPage.qml")), idiom,
            [&](QQmlEngine& engine, ScreenKit&) {
                // The page looks the rows up by this name, so the property is set in the callback
                // before the page loads. The engine does not take ownership of them.
                engine.rootContext()->setContextProperty(QStringLiteral("testRows"), &rows);
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        if (c.act) {
            // The case names the row by its short id and the prefix is added here. The queue is
            // emptied afterwards because a proposal, and with it the alert, only appears from
            // there.
            c.act(*rows.row(rows.indexOfModel(QString::fromStdString("coreml-" + c.rowId))));
            testsupport::runMainQueueUntilIdle();
        }
        // The name joins case and profile, so the same case on the desktop and on a phone is
        // compared with two different pictures.
        const std::string name = "rows-" + c.name + "-" + testsupport::profileName(idiom);
        const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
    }
    // Objects released with deleteLater are normally deleted by a running event loop, and none
    // runs here. Sending those events now removes them while the rows and the world still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

TEST(ModelRowScreens, GalleryPopoversAndAlert)
{
    // The disconnected popover is opened through its flag and not by a tap, because a tap in that
    // state reconnects. The other popovers can be reached by tapping, as their cases do.
    const std::vector<ScreenCase> cases = {
        {"gallery",
         [](RowWorld& w) {
             w.installed = {"coreml-quant", "coreml-kavro", "coreml-xl", "coreml-slowb"};
             // The model being downloaded is left out of the installed set above, so its row shows
             // the progress bar at 0.4 beside rows that are installed, unusable and missing.
             w.preparing("full", PipelineState::downloading(0.4));
         },
         {}, {}},
        {"unpacking-loading",
         [](RowWorld& w) {
             w.installed = {"coreml-quant"};
             w.preparing("full", PipelineState::of(Kind::uncompressing));
         },
         {}, {}},
        {"failed", [](RowWorld& w) { w.preparing("quant", PipelineState::failed({})); }, {}, {}},
        {"remote",
         [](RowWorld& w) {
             w.remoteMode();
             // These counts give the three looks of a listed model in one picture: 1500 as "1.5k",
             // 3 as it is, and 0 as the symbol without a number. Rows that are not listed appear
             // next to them.
             w.worker.setAvailableModelsInNemba({{"coreml-quant", 1500}, {"coreml-xl", 3}, {"coreml-full", 0}});
         },
         {}, {}},
        {"notice-missing", [](RowWorld&) {}, "user", [](ModelRowViewModel& r) { r.selectModel(); }},
        {"notice-gpu", [](RowWorld&) {}, "gpu", [](ModelRowViewModel& r) { r.selectModel(); }},
        {"network-connected",
         [](RowWorld& w) { w.remoteMode(); w.manager.setIsConnected(true); w.setReachable(true); }, "slowa",
         [](ModelRowViewModel& r) { r.selectModel(); }},
        {"network-disconnected", [](RowWorld& w) { w.remoteMode(); w.setReachable(true); }, "slowa",
         [](ModelRowViewModel& r) { r.setShowModelNotInNembaAlert(true); }},
        {"network-offline", [](RowWorld& w) { w.remoteMode(); }, "slowa",
         [](ModelRowViewModel& r) { r.selectModel(); }},
        {"alert", [](RowWorld& w) { w.installed = {"coreml-quant", "coreml-full"}; }, "full",
         [](ModelRowViewModel& r) { r.selectModel(); }},
    };
    for (const ScreenCase& c : cases)
        checkRowsScreen(DeviceIdiom::desktop, c);
    // The phone runs a selection picked by position: gallery, remote, notice-missing and alert.
    // Inserting or moving a case above changes which ones these are without any error.
    for (const ScreenCase& c : {cases[0], cases[3], cases[4], cases[9]})
        checkRowsScreen(DeviceIdiom::phone, c);
}

namespace {

// Every text item of the window (popups included) that shows `needle`.
void collectTexts(QQuickItem* item, const QString& needle, std::vector<QQuickItem*>& found)
{
    // The function calls itself on each child, so the null check guards the first call as well as
    // the later ones.
    if (!item)
        return;
    // The class is tested by name because QQuickText is private in Qt and has no public header to
    // cast to.
    if (item->inherits("QQuickText") && item->property("text").toString().contains(needle))
        found.push_back(item);
    // This walks the visual children and not the QObject children, so items that were given
    // another visual parent are found where they are shown.
    for (QQuickItem* child : item->childItems())
        collectTexts(child, needle, found);
}

}  // namespace

// A model name is shown as written, also when it looks like markup: the row's name and the
// model-change message that names it.
TEST(ModelRowScreens, NamesAndTheChangeMessageAreShownAsWritten)
{
    const QString markup = QStringLiteral("<i>Full</i> <b>Precision</b>");
    RowWorld world(DeviceIdiom::desktop);
    world.installed = {"coreml-quant", "coreml-full"};
    std::vector<ModelInfo> entries = rowEntries();
    // Only the short name of one entry changes, in a copy of the list. The id stays, so the row
    // can still be found and is still installed.
    for (ModelInfo& entry : entries)
        if (entry.modelId == "coreml-full")
            entry.modelShortName = markup.toStdString();
    ModelRowsModel rows(world.environment(DeviceIdiom::desktop), world.bindings);
    rows.setModels(entries);
    {
        testsupport::ScreenUnderTest screen(
            QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ModelRowsPage.qml")), DeviceIdiom::desktop,
            [&](QQmlEngine& engine, ScreenKit&) {
                engine.rootContext()->setContextProperty(QStringLiteral("testRows"), &rows);
            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        // The tap makes the row propose its model, which puts the name into the alert message too.
        // Both places then show it in the same window.
        rows.row(rows.indexOfModel(QStringLiteral("coreml-full")))->selectModel();
        testsupport::runMainQueueUntilIdle();
        // A frame is drawn before the items are searched, so the alert's text has been laid out by
        // the time its width is read.
        screen.grab();

        std::vector<QQuickItem*> texts;
        // The search uses only the first part of the name, tags included. Finding it in the text
        // property proves that the string arrived, not that the tags are drawn, which is why the
        // widths are checked below.
        collectTexts(screen.window().contentItem(), QStringLiteral("<i>Full</i>"), texts);
        QStringList names;
        for (QQuickItem* text : texts)
            names << text->objectName();
        EXPECT_TRUE(names.contains(QStringLiteral("modelRow.name"))) << names.join(',').toStdString();
        EXPECT_TRUE(names.contains(QStringLiteral("modelRow.alertMessage"))) << names.join(',').toStdString();
        // If the tags were interpreted, only "Full Precision" would take up room. The item must
        // therefore be at least as wide as the whole string with its tags, measured in the item's
        // own font.
        for (QQuickItem* text : texts) {
            const QFontMetricsF metrics(text->property("font").value<QFont>());
            double widest = 0;
            // The alert message has several lines, and only those with the name count. Measuring
            // the message as one string would add lines that are drawn below each other and ask
            // for far too much width.
            for (const QString& line : text->property("text").toString().split(QLatin1Char('\n')))
                if (line.contains(markup))
                    widest = std::max(widest, metrics.horizontalAdvance(line));
            // One unit of tolerance allows for rounding between the metrics and the item's layout;
            // the missing tags would make a much larger difference.
            EXPECT_GE(text->implicitWidth(), widest - 1) << text->objectName().toStdString() << " draws the tags";
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
