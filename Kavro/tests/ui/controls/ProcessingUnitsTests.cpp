// The processing-units option of the desktop's controls panel: what each choice does to the model
// rows (the notice, the size they name, whether a tap can choose them), that it is stored and
// announced, and that phones and tablets keep the units they start with.
#include "ModelRowWorld.h"
#include "ui/kit/PlatformWording.h"

#include "core/preparation/ModelCache.h"
#include "core/preparation/PipeStates.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/NotificationCenter.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FakePipelines.h"
#include "testsupport/FileContents.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/Pipeline.h"
#include "testsupport/AppObjects.h"
#include "ui/controls/ProcessingUnitsViewModel.h"
#include "ui/startup/KavroApp.h"
#include "ui/startup/StartupController.h"

#include <algorithm>
#include <filesystem>

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace modelrowworld;

namespace {

// An SDXL model published only in its original form, at 768 pixels.
ModelInfo originalOnlyXL()
{
    return entry("xl768", "Guofeng XL 768px", [](ModelInfo& m) {
        m.isXL = true;
        m.hasOriginalVersionOnly = true;
        m.customSize = ModelSize{768, 768};
    });
}

}  // namespace

TEST(ProcessingUnits, EachChoiceDecidesTheNoticeTheSizeAndWhetherTheRowCanBeChosen)
{
    const QString busy = QStringLiteral("A model is currently loading, please wait or cancel the active process.");
    const QString gpuNote = QString::fromLatin1(gpuNoteMessage);
    struct Row {
        MLComputeUnits units;
        QString notice;
        const char* size;
        SelectAction tap;
    };
    const Row rows[] = {
        // Its only package is the original one, which works at the model's own size.
        {MLComputeUnits::cpuOnly, gpuNote, "768px", SelectAction::showNotice},
        {MLComputeUnits::cpuAndGPU, busy, "768px", SelectAction::proposeModel},
        {MLComputeUnits::all, gpuNote, "768px", SelectAction::showNotice},
        {MLComputeUnits::cpuAndNeuralEngine, gpuNote, "768px", SelectAction::showNotice},
    };
    const ModelInfo record = originalOnlyXL();
    for (const Row& row : rows) {
        const RowFacts f = facts([&](RowFacts& r) { r.computeUnits = row.units; });
        const std::string why = ProcessingUnits::name(row.units).toStdString();
        EXPECT_EQ(busyNotice(record, false, f).message, wordedFor(f.idiom, row.notice)) << why;
        EXPECT_EQ(resolutionLabel(record, attentionVariant(row.units, record)), row.size) << why;
        EXPECT_EQ(selectModelAction(record, false, f), row.tap) << why;
    }
    // The notice names the choice by the option's own name.
    EXPECT_TRUE(gpuNote.contains(QLatin1Char('\'') + ProcessingUnits::name(MLComputeUnits::cpuAndGPU) + QLatin1Char('\'')));
}

TEST(ProcessingUnits, TheDesktopOptionIsAppliedStoredAndAnnouncedAndTheRowsFollowIt)
{
    RowWorld world(DeviceIdiom::desktop);
    std::vector<QString> announced;
    world.services.notificationCenter().addObserver(
        QStringLiteral("UserComputeUnitsChanged"), &world.generation,
        [&](const Notification& notification) { announced.push_back(notification.name); });
    ProcessingUnitsViewModel option({&world.generation, &world.defaults(), &world.services.notificationCenter(),
                                     DeviceIdiom::desktop});
    ASSERT_TRUE(option.offered());
    // Every model runs on the CPU here: the names say what each choice does, not which chips.
    EXPECT_EQ(option.names(), (QStringList{"Full Precision", "Mixed Precision, All Models", "Mixed Precision",
                                           "Mixed Precision, Compact Packages"}));
    EXPECT_EQ(option.names().at(option.selectedIndex()), "Mixed Precision") << "nothing stored";

    const auto row = std::make_unique<ModelRowViewModel>(
        originalOnlyXL(), std::make_shared<const ModelRowEnvironment>(world.environment()), world.bindings,
        QStringLiteral("coreml-quant"));
    EXPECT_EQ(row->resolutionText(), "768px");
    // The row's notice sends the user to the option by the names the desktop shows.
    const QString desktopNote = row->noticeMessage();
    EXPECT_TRUE(desktopNote.contains(QStringLiteral("'Mixed Precision, All Models'"))) << desktopNote.toStdString();
    EXPECT_TRUE(desktopNote.contains(QStringLiteral("Advanced › Processing Units"))) << desktopNote.toStdString();
    EXPECT_FALSE(desktopNote.contains(QStringLiteral("GPU")));

    option.setSelectedIndex(int(option.names().indexOf(QStringLiteral("Mixed Precision, All Models"))));
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(world.generation.computeUnits(), MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(world.defaults().integerForKey(QStringLiteral("computeUnits")), std::int64_t(1));
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_EQ(row->resolutionText(), "768px");
    EXPECT_NE(row->noticeMessage(), desktopNote);

    // The same choice again changes nothing and tells nobody.
    option.setSelectedIndex(option.selectedIndex());
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(announced.size(), 1u);

    // A later launch starts from the stored choice.
    GenerationContext relaunched(world.defaults(), world.services.profile(), &world.services.settings());
    EXPECT_EQ(relaunched.computeUnits(), MLComputeUnits::cpuAndGPU);
}

TEST(ProcessingUnits, PhonesAndTabletsAreNotOfferedTheOption)
{
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::tablet}) {
        RowWorld world(idiom);
        ProcessingUnitsViewModel option({&world.generation, &world.defaults(), &world.services.notificationCenter(), idiom});
        EXPECT_FALSE(option.offered());
        option.setSelectedIndex(1);
        EXPECT_EQ(world.generation.computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(world.defaults().integerForKey(QStringLiteral("computeUnits")).value_or(-1), -1) << "nothing stored";
    }
}

// The option, the app's preparation and the installed-model check meet: after a choice, the app
// prepares the package of the chosen units, and that is the folder the rows count as installed.
TEST(ProcessingUnits, TheAppPreparesThePackageTheChosenUnitsRun)
{
    testsupport::AppObjects objects(testsupport::fixedProfile(DeviceIdiom::desktop));
    KavroApp app(objects.appParts());
    const KavroApp::SharedObjects& shared = app.sharedObjects();
    ProcessingUnitsViewModel option({shared.generation, &objects.services.defaults(),
                                     &objects.services.notificationCenter(), DeviceIdiom::desktop});
    const auto& choices = ProcessingUnits::choices();
    option.setSelectedIndex(int(std::find(choices.begin(), choices.end(), MLComputeUnits::cpuOnly) - choices.begin()));

    StartupController& startup = *app.rootView().loadingView;
    startup.prepareStartupModel();
    testsupport::serveMainThreadUntil([&] { return shared.pipeStates->pipelineDownloader() != nullptr; });
    const auto loader = shared.pipeStates->pipelineDownloader();
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->variantForComputeUnits(), AttentionVariant::original);
    testsupport::writeModelFolderItems(loader->modelFolderPath());
    objects.services.modelCache().clear();
    EXPECT_TRUE(objects.services.modelCache().isModelDownloaded(loader->model()));
    // The preparation has nowhere to download from; it ends before the app goes.
    testsupport::serveMainThreadUntil([&] { return startup.currentViewKind() == StartupController::ViewKind::error; });
}

// A units choice made while a model is loaded changes nothing of what that model generates: the
// output size (and so the size a guide image is scaled to) and the size its row names stay those
// of the package that loaded, and the option says the choice applies with the next load.
TEST(ProcessingUnits, AChoiceWithAModelLoadedAppliesWithTheNextLoad)
{
    RowWorld world(DeviceIdiom::desktop);
    const OutputSizeSettings savedSize = currentOutputSizeSettings();
    ProcessingUnitsViewModel option({&world.generation, &world.defaults(), nullptr, DeviceIdiom::desktop});
    const ModelInfo own = entry("own768", "Own 768", [](ModelInfo& m) {
        m.supportsAttentionV2 = false;
        m.customSize = ModelSize{768, 768};
    });
    const auto row = std::make_unique<ModelRowViewModel>(own, std::make_shared<const ModelRowEnvironment>(world.environment()),
                                                         world.bindings, QStringLiteral("coreml-own768"));
    const auto choose = [&](MLComputeUnits units) {
        const auto& choices = ProcessingUnits::choices();
        option.setSelectedIndex(int(std::find(choices.begin(), choices.end(), units) - choices.begin()));
    };
    const auto loadedWith = [&](AttentionVariant variant, MLComputeUnits units) {
        auto pipeline = std::make_shared<Pipeline>(std::make_shared<testsupport::FakePipeline>(), UINT32_MAX);
        pipeline->setLoadedPackage(LoadedPackage{own, variant, units});
        world.generation.setPipeline(pipeline);
    };

    choose(MLComputeUnits::cpuAndGPU);
    loadedWith(AttentionVariant::original, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(outputImageSize(), QSizeF(768, 768));
    EXPECT_EQ(row->resolutionText(), "768px");
    EXPECT_EQ(option.nextLoadNote(), QString()) << "the loaded model runs with the units chosen";

    QSignalSpy noteChanges(&option, &ProcessingUnitsViewModel::nextLoadNoteChanged);
    choose(MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(outputImageSize(), QSizeF(768, 768)) << "a guide image still fits the loaded package";
    EXPECT_EQ(row->resolutionText(), "768px");
    EXPECT_EQ(option.nextLoadNote(), QStringLiteral("Applies the next time a model loads."));
    EXPECT_GE(noteChanges.count(), 1);

    // The next load (here the split-einsum package the choice downloads) brings the new size.
    loadedWith(AttentionVariant::splitEinsum, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(outputImageSize(), QSizeF(512, 512));
    EXPECT_EQ(row->resolutionText(), "512px");
    EXPECT_EQ(option.nextLoadNote(), QString());

    // Nothing loaded: the size of the package the selected model would load.
    world.generation.setPipeline(nullptr);
    publishOutputSizeSettings(savedSize);
}
