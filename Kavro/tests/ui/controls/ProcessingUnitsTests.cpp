// The processing-units option of the desktop's controls panel: what each choice does to the model
// rows (the notice, the size they name, whether a tap can choose them), that it is stored and
// announced, and that phones and tablets keep the units they start with.
#include "ModelRowWorld.h"
#include "ui/kit/PlatformWording.h"

#include "core/catalogue/Settings.h"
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
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ScreenPaths.h"

#include <algorithm>
#include <filesystem>

#include <QQmlContext>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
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

using StableDiffusion::ComputeDevice;
using StableDiffusion::ComputeDeviceKind;

const ComputeDevice cpuEntry{"CPU", ComputeDeviceKind::cpu, 0, false};
const ComputeDevice radeon{"AMD Radeon RX 7800 XT", ComputeDeviceKind::discreteGPU, 16ull << 30, true};
const ComputeDevice lavapipe{"llvmpipe (LLVM 15.0.6, 256 bits)", ComputeDeviceKind::softwareGPU, 0, false};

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
                                     DeviceIdiom::desktop, /*bfloat16Products=*/true,
                                     /*cpuRunsEightBitProducts=*/false});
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

// A choice that runs in 32-bit floats other than it asks (mixed precision on a processor without
// bfloat16 products), or with 8-bit products, says what it runs, worded after what the runtime does
// there; a mixed choice says why under the option. The entries keep their places and names ahead
// of that, so a stored choice still selects its own entry and the rows' notice still names the
// start of one.
TEST(ProcessingUnits, EachChoiceSaysWhatItRunsOnThisProcessor)
{
    using ProcessingUnits::Float32Products;
    EXPECT_EQ(ProcessingUnits::withoutBFloat16Products(Float32Products::widenedWeights),
              "this processor has no bfloat16 products: 32-bit");
    EXPECT_EQ(ProcessingUnits::withoutBFloat16Products(Float32Products::sixteenBitWeights),
              "this processor has no bfloat16 products: 32-bit with 16-bit weights");
    EXPECT_EQ(ProcessingUnits::withoutBFloat16Products(Float32Products::eightBit),
              "this processor has no bfloat16 products: 32-bit with 8-bit products where they stay close");
    const auto runs = [](Float32Products products) {
        return QStringLiteral(" (") + ProcessingUnits::float32Mode(products) + QLatin1Char(')');
    };
    const auto why = [](Float32Products products) {
        return QStringLiteral("T") + ProcessingUnits::withoutBFloat16Products(products).mid(1) + QLatin1Char('.');
    };
    // Each entry as the menu shows it: its name, and its detail in brackets.
    const auto entries = [](const ProcessingUnitsViewModel& option) {
        QStringList shown;
        for (qsizetype i = 0; i < option.names().size(); ++i)
            shown << option.names().at(i) + (option.details().at(i).isEmpty() ? QString() : QStringLiteral(" (") + option.details().at(i) + QLatin1Char(')'));
        return shown;
    };
    const QStringList shortNames{"Full Precision", "Mixed Precision, All Models", "Mixed Precision",
                                 "Mixed Precision, Compact Packages"};
    const Float32Products here = ProcessingUnits::float32Products(false);  // without 8-bit products
    const Float32Products eight = Float32Products::eightBit;
    struct Row {
        const char* why;
        bool bfloat16Products, cpuRunsEightBitProducts, switchOn;
        QStringList names;
        QStringList notes;  // under the option, with each choice in force
    };
    const Row rows[] = {
        {"bfloat16 products", true, false, true,
         {"Full Precision", "Mixed Precision, All Models", "Mixed Precision", "Mixed Precision, Compact Packages"},
         {"", "", "", ""}},
        {"neither bfloat16 nor 8-bit products", false, false, true,
         {"Full Precision", "Mixed Precision, All Models" + runs(here), "Mixed Precision" + runs(here),
          "Mixed Precision, Compact Packages" + runs(here)},
         {"", why(here), why(here), why(here)}},
        {"both: only Full Precision runs in 32-bit floats", true, true, true,
         {"Full Precision" + runs(eight), "Mixed Precision, All Models", "Mixed Precision",
          "Mixed Precision, Compact Packages"},
         {"Runs " + ProcessingUnits::float32Mode(eight) + ".", "", "", ""}},
        {"8-bit products only", false, true, true,
         {"Full Precision" + runs(eight), "Mixed Precision, All Models" + runs(eight), "Mixed Precision" + runs(eight),
          "Mixed Precision, Compact Packages" + runs(eight)},
         {"Runs " + ProcessingUnits::float32Mode(eight) + ".", why(eight), why(eight), why(eight)}},
        {"8-bit products switched off: as without them", false, true, false,
         {"Full Precision", "Mixed Precision, All Models" + runs(here), "Mixed Precision" + runs(here),
          "Mixed Precision, Compact Packages" + runs(here)},
         {"", why(here), why(here), why(here)}},
    };
    const QString gpuNote = wordedFor(DeviceIdiom::desktop, QString::fromLatin1(gpuNoteMessage));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        RowWorld world(DeviceIdiom::desktop);
        world.defaults().set(QStringLiteral("eightBitProducts"), row.switchOn);
        world.generation.setEightBitProducts(row.switchOn);
        const ProcessingUnitsViewModel::Parts parts{&world.generation, &world.defaults(), nullptr, DeviceIdiom::desktop,
                                                    row.bfloat16Products, row.cpuRunsEightBitProducts};
        ProcessingUnitsViewModel option(parts);
        EXPECT_EQ(entries(option), row.names);
        EXPECT_EQ(option.names(), shortNames) << "the names alone: what each runs is its detail";
        // The notice sends the user to an entry by the name it starts with.
        const QStringList quoted = gpuNote.split(QLatin1Char('\''));
        ASSERT_GE(quoted.size(), 3);
        EXPECT_EQ(std::count_if(row.names.begin(), row.names.end(),
                                [&](const QString& name) { return name.startsWith(quoted.at(1)); }),
                  1);

        // Whatever was stored before, a start selects that choice's entry and keeps the value.
        for (const MLComputeUnits units : ProcessingUnits::choices()) {
            world.defaults().set(QStringLiteral("computeUnits"), static_cast<std::int64_t>(units));
            GenerationContext relaunched(world.defaults(), world.services.profile(), &world.services.settings());
            ProcessingUnitsViewModel::Parts started = parts;
            started.generation = &relaunched;
            ProcessingUnitsViewModel option(started);
            ASSERT_GE(option.selectedIndex(), 0) << ProcessingUnits::name(units).toStdString();
            EXPECT_EQ(entries(option), row.names) << "the switch as stored";
            EXPECT_EQ(option.precisionNote(), row.notes.at(option.selectedIndex()));
            EXPECT_TRUE(option.names().at(option.selectedIndex())
                            .startsWith(wordedFor(DeviceIdiom::desktop, ProcessingUnits::name(units))));
            EXPECT_EQ(world.defaults().integerForKey(QStringLiteral("computeUnits")), static_cast<std::int64_t>(units));
        }
    }
}

// The 8-bit products switch is shown on the desktop where the processor runs them, and only
// there can it be turned off: the change is applied, stored for later starts, and, like a units
// choice, applies to the model loaded next.
TEST(ProcessingUnits, TheEightBitSwitchIsShownWhereTheProcessorRunsThemAndAppliesWithTheNextLoad)
{
    const struct {
        DeviceIdiom idiom;
        bool cpuRunsEightBitProducts;
        bool shown;
    } rows[] = {
        {DeviceIdiom::desktop, true, true},
        {DeviceIdiom::desktop, false, false},
        {DeviceIdiom::phone, true, false},
        {DeviceIdiom::tablet, true, false},
    };
    const QString key = QStringLiteral("eightBitProducts");
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << testsupport::profileName(row.idiom) << ", byte products "
                                        << row.cpuRunsEightBitProducts);
        RowWorld world(row.idiom);
        ProcessingUnitsViewModel option(
            {&world.generation, &world.defaults(), nullptr, row.idiom, false, row.cpuRunsEightBitProducts});
        EXPECT_EQ(option.eightBitProductsShown(), row.shown);
        EXPECT_TRUE(option.eightBitProducts()) << "on until turned off";
        QSignalSpy changes(&option, &ProcessingUnitsViewModel::eightBitProductsChanged);
        option.setEightBitProducts(false);
        option.setEightBitProducts(false);
        EXPECT_EQ(changes.count(), row.shown ? 1 : 0) << "once, and only where shown";
        EXPECT_EQ(world.generation.eightBitProducts(), !row.shown);
        EXPECT_EQ(world.defaults().boolForKey(key).value_or(true), !row.shown);
        GenerationContext relaunched(world.defaults(), world.services.profile(), &world.services.settings());
        EXPECT_EQ(relaunched.eightBitProducts(), !row.shown) << "a later start begins from the stored switch";
    }

    RowWorld world(DeviceIdiom::desktop);
    const OutputSizeSettings savedSize = currentOutputSizeSettings();
    ProcessingUnitsViewModel option({&world.generation, &world.defaults(), nullptr, DeviceIdiom::desktop, false, true});
    const auto loadedWith = [&](bool eightBitProducts) {
        auto pipeline = std::make_shared<Pipeline>(std::make_shared<testsupport::FakePipeline>(), UINT32_MAX);
        pipeline->setLoadedPackage(
            LoadedPackage{originalOnlyXL(), AttentionVariant::original, world.generation.computeUnits(), {}, eightBitProducts});
        world.generation.setPipeline(pipeline);
    };
    loadedWith(true);
    EXPECT_EQ(option.nextLoadNote(), QString());
    QSignalSpy noteChanges(&option, &ProcessingUnitsViewModel::nextLoadNoteChanged);
    option.setEightBitProducts(false);
    EXPECT_EQ(option.nextLoadNote(), QStringLiteral("Applies the next time a model loads."));
    EXPECT_GE(noteChanges.count(), 1);
    loadedWith(false);
    EXPECT_EQ(option.nextLoadNote(), QString()) << "the next load took the switch";
    world.generation.setPipeline(nullptr);
    publishOutputSizeSettings(savedSize);
}

// Where Vulkan finds devices, the device picker names each beside the CPU and the automatic choice;
// the choice is stored, applies with the next load, and stays chosen while its device is gone (the
// automatic choice loads meanwhile). With the CPU alone, or on phones and tablets, there is none.
TEST(ProcessingUnits, TheDevicePickerNamesEachDeviceAndAppliesTheChoiceWithTheNextLoad)
{
    RowWorld world(DeviceIdiom::desktop);
    const std::vector<ComputeDevice> devices = {cpuEntry, radeon, lavapipe};
    ProcessingUnitsViewModel option({&world.generation, &world.defaults(), nullptr, DeviceIdiom::desktop, true, false, devices});
    ASSERT_TRUE(option.devicesShown());
    EXPECT_EQ(option.deviceNames(), (QStringList{"Automatic", "CPU", "AMD Radeon RX 7800 XT", "llvmpipe (LLVM 15.0.6, 256 bits)"}));
    EXPECT_EQ(option.deviceDetails().at(0), "the first GPU whose first result agrees with the CPU's, else the CPU");
    EXPECT_EQ(option.deviceDetails().at(2), "discrete GPU, 16.0 GB");
    EXPECT_EQ(option.deviceDetails().at(3), "slow software device, for tests, 32-bit kernels only");
    EXPECT_EQ(option.deviceIndex(), 0) << "nothing stored: the automatic choice";

    const auto loadedOn = [&](const std::string& device) {
        auto pipeline = std::make_shared<Pipeline>(std::make_shared<testsupport::FakePipeline>(), UINT32_MAX);
        pipeline->setLoadedPackage(LoadedPackage{originalOnlyXL(), AttentionVariant::original,
                                                 world.generation.computeUnits(), {}, true, device});
        world.generation.setPipeline(pipeline);
    };
    loadedOn("auto");
    EXPECT_EQ(option.nextLoadNote(), QString());
    EXPECT_EQ(option.deviceInUse(), "The model loaded computes on: Automatic");
    QSignalSpy noteChanges(&option, &ProcessingUnitsViewModel::nextLoadNoteChanged);
    option.setDeviceIndex(2);
    EXPECT_EQ(world.generation.computeDevice(), "AMD Radeon RX 7800 XT");
    EXPECT_EQ(world.defaults().stringForKey(QStringLiteral("computeDevice")), QStringLiteral("AMD Radeon RX 7800 XT"));
    EXPECT_EQ(option.deviceIndex(), 2);
    EXPECT_EQ(option.nextLoadNote(), QStringLiteral("Applies the next time a model loads."));
    EXPECT_GE(noteChanges.count(), 1);
    loadedOn("AMD Radeon RX 7800 XT");
    EXPECT_EQ(option.nextLoadNote(), QString()) << "the next load took the device";
    EXPECT_EQ(option.deviceInUse(), "The model loaded computes on: AMD Radeon RX 7800 XT");
    world.generation.setPipeline(nullptr);
    EXPECT_EQ(option.deviceInUse(), QString());

    // The next start without the GPU: still chosen, and said to be absent.
    GenerationContext relaunched(world.defaults(), world.services.profile(), &world.services.settings());
    EXPECT_EQ(relaunched.computeDevice(), "AMD Radeon RX 7800 XT");
    ProcessingUnitsViewModel gone({&relaunched, &world.defaults(), nullptr, DeviceIdiom::desktop, true, false, {cpuEntry}});
    ASSERT_TRUE(gone.devicesShown()) << "the choice can still be changed";
    EXPECT_EQ(gone.deviceNames(), (QStringList{"Automatic", "CPU", "AMD Radeon RX 7800 XT"}));
    EXPECT_EQ(gone.deviceIndex(), 2);
    EXPECT_EQ(gone.deviceDetails().at(2), "not present: the automatic choice loads instead");
    gone.setDeviceIndex(1);
    EXPECT_EQ(relaunched.computeDevice(), "cpu");
    EXPECT_FALSE(gone.devicesShown()) << "the CPU alone: nothing to choose";

    // Phones and tablets keep the automatic choice.
    RowWorld phone(DeviceIdiom::phone);
    ProcessingUnitsViewModel onPhone({&phone.generation, &phone.defaults(), nullptr, DeviceIdiom::phone, true, false, devices});
    EXPECT_FALSE(onPhone.devicesShown());
    onPhone.setDeviceIndex(2);
    EXPECT_EQ(phone.generation.computeDevice(), "auto");
}

// The app's preparation loads on the device chosen, by its whole name, and on the automatic choice
// while a stored device is absent.
TEST(ProcessingUnits, TheAppLoadsOnTheDeviceChosen)
{
    struct Case {
        const char* stored;
        std::vector<ComputeDevice> devices;
        const char* loads;
    };
    const Case cases[] = {
        {"AMD Radeon RX 7800 XT", {cpuEntry, radeon}, "AMD Radeon RX 7800 XT"},
        {"cpu", {cpuEntry, radeon}, "cpu"},
        {"AMD Radeon RX 7800 XT", {cpuEntry}, "auto"},
    };
    for (const Case& c : cases) {
        const auto stored = testsupport::inMemoryDefaults();
        stored->set(QLatin1String(Settings::computeDeviceKey), QString::fromLatin1(c.stored));
        testsupport::AppObjects objects(testsupport::fixedProfile(DeviceIdiom::desktop), stored, true, false, c.devices);
        KavroApp app(objects.appParts());
        StartupController& startup = *app.rootView().loadingView;
        startup.prepareStartupModel();
        const KavroApp::SharedObjects& shared = app.sharedObjects();
        testsupport::serveMainThreadUntil([&] { return shared.pipeStates->pipelineDownloader() != nullptr; });
        ASSERT_NE(shared.pipeStates->pipelineDownloader(), nullptr);
        EXPECT_EQ(shared.pipeStates->pipelineDownloader()->device(), c.loads) << c.stored;
        testsupport::serveMainThreadUntil([&] { return startup.currentViewKind() == StartupController::ViewKind::error; });
    }
}

// The controls panel page over `parts`, offscreen at the desktop's size.
testsupport::ScreenUnderTest controlsPanelScreen(const ControlsPanelParts& parts, MainScreenViewModel& presenter)
{
    return testsupport::ScreenUnderTest(
        QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")), DeviceIdiom::desktop,
        [&](QQmlEngine& engine, ScreenKit&) {
            ControlsPanelFactory::install(engine, parts);
            engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
        });
}

// The panel scrolled so the processing units stand in the window.
void scrollToProcessingUnits(testsupport::ScreenUnderTest& screen)
{
    ASSERT_TRUE(screen.scrollTo(screen.find(QStringLiteral("processingUnitsSection")), 400));
}

// The option's row in the controls panel on a processor without bfloat16 products: the closed
// field shows the choice in force by its short name (the default, a mixed one), and the line under
// it says what runs and why. Where the processor runs 8-bit products their switch is under it, and
// turning it off changes what that line says.
TEST(ProcessingUnitsScreens, WithoutBFloat16Products)
{
    using ProcessingUnits::Float32Products;
    const auto mixed = [](Float32Products products) {
        return QStringLiteral("This processor has no bfloat16 products: ") + ProcessingUnits::float32Mode(products) + QLatin1Char('.');
    };
    const struct {
        const char* screen;
        bool cpuRunsEightBitProducts;
        QString picked;
    } rows[] = {
        {"controls-processing-units-32bit-desktop", false, mixed(ProcessingUnits::float32Products(false))},
        {"controls-processing-units-8bit-desktop", true, mixed(Float32Products::eightBit)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screen);
        testsupport::ControlsPanelFixture fixture;
        MainScreenViewModel presenter;
        ControlsPanelParts parts = fixture.parts();
        parts.idiom = DeviceIdiom::desktop;
        parts.bfloat16Products = false;
        parts.cpuRunsEightBitProducts = row.cpuRunsEightBitProducts;
        {
            testsupport::ScreenUnderTest screen = controlsPanelScreen(parts, presenter);
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            QQuickItem* picker = screen.find(QStringLiteral("processingUnitsPicker"));
            ASSERT_NE(picker, nullptr);
            EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Mixed Precision"));
            QQuickItem* note = screen.find(QStringLiteral("processingUnitsNote"));
            ASSERT_NE(note, nullptr);
            EXPECT_EQ(note->property("text").toString(), row.picked);
            ASSERT_NO_FATAL_FAILURE(scrollToProcessingUnits(screen));
            const std::string differences = testsupport::checkScreen(screen, row.screen, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << differences;

            QQuickItem* eightBit = screen.find(QStringLiteral("eightBitProductsSwitch"));
            EXPECT_EQ(eightBit != nullptr, row.cpuRunsEightBitProducts);
            if (eightBit) {
                QTest::mouseClick(&screen.window(), Qt::LeftButton, {},
                                  eightBit->mapToScene(QPointF(eightBit->width() / 2, eightBit->height() / 2)).toPoint());
                EXPECT_FALSE(parts.generation->eightBitProducts());
                EXPECT_FALSE(eightBit->property("checked").toBool());
                EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Mixed Precision")) << "the entry in force stays picked";
                EXPECT_EQ(note->property("text").toString(), mixed(ProcessingUnits::float32Products(false))) << "and says what it runs now";
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The option's rows where Vulkan finds a GPU and a software device: the device picker under the
// units, showing the automatic choice, with the device the loaded model computes on under it.
TEST(ProcessingUnitsScreens, WithVulkanDevices)
{
    testsupport::ControlsPanelFixture fixture;
    MainScreenViewModel presenter;
    ControlsPanelParts parts = fixture.parts();
    parts.idiom = DeviceIdiom::desktop;
    parts.computeDevices = {cpuEntry, radeon, lavapipe};
    auto pipeline = std::make_shared<Pipeline>(std::make_shared<testsupport::FakePipeline>(), UINT32_MAX);
    pipeline->setLoadedPackage(LoadedPackage{originalOnlyXL(), AttentionVariant::original, parts.generation->computeUnits()});
    parts.generation->setPipeline(pipeline);
    {
        testsupport::ScreenUnderTest screen = controlsPanelScreen(parts, presenter);
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QQuickItem* picker = screen.find(QStringLiteral("devicePicker"));
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Automatic"));
        QQuickItem* inUse = screen.find(QStringLiteral("deviceInUse"));
        ASSERT_NE(inUse, nullptr);
        EXPECT_EQ(inUse->property("text").toString(), QStringLiteral("The model loaded computes on: Automatic"));
        ASSERT_NO_FATAL_FAILURE(scrollToProcessingUnits(screen));
        const std::string differences = testsupport::checkScreen(screen, "controls-processing-units-devices-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;
    }
    parts.generation->setPipeline(nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
