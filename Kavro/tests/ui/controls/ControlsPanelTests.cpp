// The generation controls panel: what a new panel reads, the scheduler sync and its clamp, the
// start-up model handler, style presets, the steps, guidance and seed controls, the upscaling
// choice, and the panel's screens.

#include "core/engine/GenerationContext.h"
#include "core/engine/GenerationEnums.h"
#include "core/recipes/RunRecipe.h"
#include "core/shell/AppVersion.h"
#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/controls/StartingImageViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/controls/StylePreset.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QQmlContext>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace Kavro;
using testsupport::ControlsPanelFixture;

namespace {

// Bundles what one test needs: the fixture with its settings and generation state, the presenter,
// and the panel built on both. Tests set state through `fixture` or `generation()` first and call
// `make()` afterwards when they want the panel to start from it.
struct Panel {
    // Stored values go into the defaults here, before `make()` can run, because the panel reads
    // them while it is being created. `fileBacked` is passed on to the fixture; the test that
    // reads the settings file from Python asks for it.
    explicit Panel(std::map<QString, UserDefaults::Value> stored = {}, bool fileBacked = false)
        : fixture(fileBacked)
    {
        for (const auto& [key, value] : stored)
            fixture.defaults().set(key, value);
    }
    // Builds the new panel first and then destroys the old one, as `unique_ptr` assignment does,
    // so a reference from an earlier call dangles once this returns. The fixture and presenter
    // stay the same, which lets a test see what a second panel picks up from the first.
    ControlsPanelViewModel& make()
    {
        model = std::make_unique<ControlsPanelViewModel>(fixture.parts(), &presenter);
        return *model;
    }
    GenerationContext& generation() { return fixture.generation(); }

    // Keep this order: members are destroyed in reverse, so the model goes before the presenter it
    // points to and the fixture whose parts it was built from.
    ControlsPanelFixture fixture;
    MainScreenViewModel presenter;
    std::unique_ptr<ControlsPanelViewModel> model;
};

// `at()` throws on a bad index, and a negative one becomes a huge `size_t` and throws too, so a
// wrong selection fails the test instead of reading outside the list.
QString presetName(int index) { return StylePreset::presets().at(std::size_t(index)).name; }
// Throws on an unknown name rather than returning an empty string, since an empty style is a valid
// state that the panel shows as "(Custom)", and a misspelt name would then pass unnoticed.
QString presetPrompt(const QString& name)
{
    for (const auto& preset : StylePreset::presets())
        if (preset.name == name)
            return preset.prompt;
    throw std::invalid_argument("no preset " + name.toStdString());
}
// Goes from name to prompt and from prompt to index through the panel's own lookup, so the tests
// need not fix the position of a named preset.
int presetIndex(const QString& name) { return ControlsPanel::presetIndexFor(presetPrompt(name)); }

// Returns standard output followed by standard error, so a Python traceback ends up in the failed
// comparison where it can be read. Trimming removes the newline that `print` adds at the end.
std::string runPython(const QStringList& arguments)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), arguments);
    python.waitForFinished(60'000);
    return (python.readAllStandardOutput() + python.readAllStandardError()).trimmed().toStdString();
}

}  // namespace

// --- Creation -------------------------------------------------------------------------------------

TEST(ControlsPanelCreation, UserDefaultsAreReadOnceAndWrongKindsCountAsAbsent)
{
    // One stored value and the four settings expected of a panel created from it. Checking all
    // four in each row also catches a value that leaks into a setting it does not belong to.
    struct Row {
        const char* why;
        std::map<QString, UserDefaults::Value> stored;
        bool deleteOthers;
        QString upscale;
        bool noFilterOptions;
        bool disclosedStartingImage;
    };
    // The upscaling picker shows the choice in effect: "OFF" unless a choice is stored.
    const QString off = QStringLiteral("OFF");
    // The wrong-kind rows use values that would flip the result if they were converted: the number
    // 0 would turn `deleteOthers` to false and the text "true" would turn the filter options on.
    // Both have to leave the default in place.
    const Row rows[] = {
        {"nothing stored", {}, true, off, false, false},
        {"single model install off", {{"deleteOtherModelsBeforeInstall", false}}, false, off, false, false},
        {"a number is not a flag", {{"deleteOtherModelsBeforeInstall", std::int64_t(0)}}, true, off, false, false},
        {"a number is not a choice", {{"selectedUpscalingModel", std::int64_t(1)}}, true, off, false, false},
        {"a stored choice", {{"selectedUpscalingModel", QStringLiteral("Real-ESRGAN (Anime)")}}, true,
         QStringLiteral("Real-ESRGAN (Anime)"), false, false},
        {"filter off at start-up", {{"disableSafetyOnStartup", true}}, true, off, true, false},
        {"text is not a flag", {{"disableSafetyOnStartup", QStringLiteral("true")}}, true, off, false, false},
        {"guide image opened before", {{"disclosedStartingImage", true}}, true, off, false, true},
    };
    for (const Row& row : rows) {
        // A new fixture for each row, so a value stored for one row is not still there for the
        // next.
        Panel panel(row.stored);
        const auto& model = panel.make();
        EXPECT_EQ(model.deleteOtherModelsBeforeInstall(), row.deleteOthers) << row.why;
        EXPECT_EQ(model.modelUpscale(), row.upscale) << row.why;
        EXPECT_EQ(model.showNoFilterOptions(), row.noFilterOptions) << row.why;
        EXPECT_EQ(model.disclosedStartingImage(), row.disclosedStartingImage) << row.why;
    }
}

TEST(ControlsPanelCreation, EveryPresentationStartsAfresh)
{
    Panel panel;
    auto& first = panel.make();
    EXPECT_EQ(first.model(), QString::fromStdString(panel.fixture.services().settings().model().modelVersion));
    // The expected variant holds an empty string, which differs from a variant holding nothing.
    EXPECT_EQ(first.viewingdModelID(), QVariant(QString())) << "explorer mode, not none";
    // Four groups are set to the opposite of how a panel opens, so if the second panel inherited
    // them, the checks below would fail.
    first.setDisclosedPromptStyle(false);
    first.setDisclosedPromptNeg(true);
    first.setDisclosedSeed(false);
    first.setDisclosedSafety(true);
    // Stored while the panel is shown: not read again until the next panel.
    panel.fixture.defaults().set(QStringLiteral("disclosedStartingImage"), true);
    EXPECT_FALSE(first.disclosedStartingImage());

    // `first` is destroyed by this call and must not be used from here on. The open and closed
    // groups return to their starting state, while the starting-image group takes the value stored
    // above.
    const auto& second = panel.make();
    EXPECT_TRUE(second.disclosedPromptStyle());
    EXPECT_TRUE(second.disclosedSteps());
    EXPECT_TRUE(second.disclosedGuidance());
    EXPECT_TRUE(second.disclosedSeed());
    EXPECT_FALSE(second.disclosedPromptNeg());
    EXPECT_FALSE(second.disclosedSafety());
    EXPECT_TRUE(second.disclosedStartingImage());
    // `appeared()` has not been called on this panel, so the picker has not yet been matched
    // against the style prompt.
    EXPECT_EQ(second.selectedPreset(), 1) << "\"Default\" until the style field syncs";
    EXPECT_EQ(second.alertToShow(), -1);
}

TEST(ControlsPanelCreation, InfoEntriesAreTheBuildConstantsOrEmpty)
{
    const AppVersion version = AppVersion::current();
    // The project's version "major.minor.patch.build" is the one the panel's foot shows.
    const QStringList project = QStringLiteral(KAVRO_PROJECT_VERSION).split(QLatin1Char('.'));
    ASSERT_EQ(project.size(), 4) << KAVRO_PROJECT_VERSION;
    EXPECT_EQ(version.version, project.mid(0, 3).join(QLatin1Char('.')));
    EXPECT_EQ(version.build, project.at(3));
    EXPECT_EQ(PanelOptions::versionLine(version),
              QStringLiteral("Version %1 (%2)").arg(project.mid(0, 3).join(QLatin1Char('.')), project.at(3)));
    // The version and build are optional values; where one is absent, the dictionary answers with
    // an empty string, which `value_or` mirrors here.
    EXPECT_EQ(ControlsPanel::infoDictionaryString(QStringLiteral("CFBundleShortVersionString")),
              version.version.value_or(QString()));
    EXPECT_EQ(ControlsPanel::infoDictionaryString(QStringLiteral("CFBundleVersion")), version.build.value_or(QString()));
    // A real bundle key that the panel does not serve, and an empty key, both give an empty string
    // rather than an error.
    EXPECT_EQ(ControlsPanel::infoDictionaryString(QStringLiteral("CFBundleName")), QString());
    EXPECT_EQ(ControlsPanel::infoDictionaryString(QString()), QString());
}

// --- Scheduler sync ---------------------------------------------------------------------------------

TEST(ControlsPanelScheduler, LcmClampOnScreenIsStrictAndIndependent)
{
    // `steps` and `guidance` are set before the panel exists; the `want` values are what the
    // generation context holds after `appeared()`.
    struct Row {
        const char* why;
        StableDiffusionScheduler scheduler;
        float steps, guidance;
        float wantSteps, wantGuidance;
        bool lcm;
    };
    const auto lcm = StableDiffusionScheduler::lcmScheduler;
    const auto dpm = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    // The limits are 16 steps and guidance 5, and a value has to be above its limit to change. It
    // then drops to 3 or 1.015, not to the limit itself. The two are judged apart: 17 steps with
    // guidance 4 become 3 and 4, because only the steps were too high.
    const Row rows[] = {
        {"both above the LCM limits", lcm, 25, 7.5f, 3, 1.015f, true},
        {"exactly at the limits", lcm, 16, 5, 16, 5, true},
        {"only the steps above", lcm, 17, 4, 3, 4, true},
        {"only the guidance above", lcm, 8, 5.5f, 8, 1.015f, true},
        {"not LCM", dpm, 40, 7.5f, 40, 7.5f, false},
    };
    for (const Row& row : rows) {
        Panel panel;
        panel.generation().setScheduler(row.scheduler);
        panel.generation().setSteps(row.steps);
        panel.generation().setGuidanceScale(row.guidance);
        auto& model = panel.make();
        EXPECT_FALSE(model.isLCMscheduler()) << "false until on screen: " << row.why;
        // The sync with the scheduler happens here and not in the constructor, so the LCM flag
        // read just before is still false even for an LCM row.
        model.appeared();
        // Exact float comparison works because the expected values are `float` too, and the panel
        // writes 1.015 as a float.
        EXPECT_EQ(panel.generation().steps(), row.wantSteps) << row.why;
        EXPECT_EQ(panel.generation().guidanceScale(), row.wantGuidance) << row.why;
        EXPECT_EQ(model.isLCMscheduler(), row.lcm) << row.why;
    }
}

// A scheduler changed from outside the panel, as opposed to one picked in it, alters the ranges,
// widths, tint and number format at once but leaves steps and guidance as they were until
// `appeared()` runs again.
TEST(ControlsPanelScheduler, SwitchingToLcmWhileShownNarrowsWithoutWriting)
{
    Panel panel;
    panel.generation().setSteps(25);
    panel.generation().setGuidanceScale(7.5f);
    auto& model = panel.make();
    model.appeared();
    EXPECT_EQ(model.stepsMaximum(), 150);
    EXPECT_EQ(model.guidanceText(), QStringLiteral("7.5"));
    EXPECT_EQ(model.sliderTint(), QStringLiteral("adb_grad2"));

    panel.generation().setScheduler(StableDiffusionScheduler::lcmScheduler);
    EXPECT_TRUE(model.isLCMscheduler());
    EXPECT_EQ(model.stepsMaximum(), 16);
    EXPECT_EQ(model.guidanceMaximum(), 5);
    // The step is a float widened to double. The literal 0.005 is a slightly different double and
    // would fail this exact comparison.
    EXPECT_EQ(model.guidanceStep(), double(0.005f));
    EXPECT_EQ(model.stepsLabelWidth(), 64);
    EXPECT_EQ(model.guidanceLabelWidth(), 72);
    EXPECT_EQ(model.sliderTint(), QStringLiteral("lcmFucs"));
    // Under LCM the guidance has three decimals instead of one, enough to show a single 0.005
    // step.
    EXPECT_EQ(model.guidanceText(), QStringLiteral("7.500"));
    EXPECT_EQ(panel.generation().steps(), 25) << "kept until the panel next comes on screen";
    EXPECT_EQ(panel.generation().guidanceScale(), 7.5f);

    // A second panel coming on screen applies the clamp: 25 is above 16 and becomes 3, and 7.5 is
    // above 5 and becomes 1.015.
    panel.make().appeared();
    EXPECT_EQ(panel.generation().steps(), 3);
    EXPECT_EQ(panel.generation().guidanceScale(), 1.015f);
}

// The sampler and schedule type are chosen in the panel: every sampler for an SD model, LCM as the
// model allows (an LCM model, or an LCM LoRA attached; then steps and guidance come into its
// range), none for SD3, which runs its own; the schedule type only for the samplers that take one.
TEST(ControlsPanelScheduler, TheSamplerAndScheduleTypeAreChosenHere)
{
    ModelInfo sd3;
    sd3.isSD3 = true;
    ModelInfo lcmModel;
    lcmModel.isLCM = true;
    ModelInfo plain;
    struct Row {
        const char* why;
        const ModelInfo* model;
        bool lcmLoRA;
        std::size_t samplers;
    };
    // The SD3 row has the LoRA flag set to show that SD3 wins over it. A null model is treated
    // like a plain one, and LCM adds one entry to the 28.
    const Row rows[] = {
        {"SD3 runs its own", &sd3, true, 0},
        {"a plain model without an LCM LoRA", &plain, false, 28},
        {"a plain model with one", &plain, true, 29},
        {"an LCM model", &lcmModel, false, 29},
        {"a model the catalogue does not know", nullptr, false, 28},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ControlsPanel::samplersFor(row.model, row.lcmLoRA).size(), row.samplers) << row.why;

    Panel panel;
    panel.generation().setSteps(25);
    panel.generation().setGuidanceScale(7.5f);
    // "Euler a" is entry 5 of the list without LCM. It is set before the panel exists to show that
    // the panel displays a sampler it did not choose itself.
    panel.generation().setScheduler(StableDiffusionScheduler::eulerAncestralDiscreteScheduler);
    auto& model = panel.make();
    model.appeared();
    ASSERT_TRUE(model.samplerOffered());
    // By section, the two "DPM++ 2M" named apart.
    const QStringList offeredNames{"DPM++ 2M (Kavro)", "PNDM", "DDIM", "UniPC", "Euler", "Euler a", "DPM++ 2M (k-diffusion)", "LMS",
                                   "UniPC (ComfyUI)", "UniPC BH2", "DEIS", "DPM fast", "DPM adaptive", "Heun", "DPM2", "DPM2 a",
                                   "DPM++ 2S a", "Restart", "DPM++ SDE", "DPM++ 2M SDE", "DPM++ 3M SDE", "TCD", "DPM++ 2M SDE Heun",
                                   "Euler CFG++", "Euler a CFG++", "DPM++ 2M CFG++", "DPM++ 2S a CFG++", "DDIM CFG++"};
    EXPECT_EQ(model.samplerNames(), offeredNames);
    // One heading per sampler, at the same index as its name. The sections therefore begin at
    // entries 0, 4, 13, 18 and 23, and the open list in the screen test further down expects its
    // headings at these same places.
    QStringList sections = model.samplerSections();
    ASSERT_EQ(sections.size(), offeredNames.size());
    EXPECT_EQ(sections.front(), QStringLiteral("Timestep samplers"));
    EXPECT_EQ(sections[4], QStringLiteral("k-diffusion"));
    EXPECT_TRUE(sections[13].startsWith(QStringLiteral("Second order"))) << sections[13].toStdString();
    EXPECT_TRUE(sections[18].startsWith(QStringLiteral("SDE"))) << sections[18].toStdString();
    EXPECT_TRUE(sections[23].startsWith(QStringLiteral("CFG++"))) << sections[23].toStdString();
    // `removeDuplicates` returns how many entries it dropped: 28 headings from five sections leave
    // 23 removed. It also shortens the list in place, so `sections` no longer lines up with the
    // names after this.
    EXPECT_EQ(sections.removeDuplicates(), offeredNames.size() - 5) << "each section in one run";
    // An LCM LoRA named by the prompt, as users name them, offers LCM.
    QSignalSpy offered(&model, &ControlsPanelViewModel::samplerChanged);
    // The spy has to exist before the prompt changes. No sampler is picked here; editing the
    // prompt alone has to announce the longer list, or the picker would keep showing the old one.
    panel.generation().setPositivePrompt(QStringLiteral("a cat <lora:LCM_LoRA_SD15:1>"));
    EXPECT_GE(offered.count(), 1);
    QStringList withLCM = offeredNames;
    // LCM goes in at entry 2 and pushes the later ones down by one, so "Euler a" moves from 5 to 6
    // while the scheduler itself stays the same.
    withLCM.insert(2, QStringLiteral("LCM"));
    EXPECT_EQ(model.samplerNames(), withLCM);
    EXPECT_EQ(model.samplerIndex(), 6) << "the sampler a recipe left is shown";
    // Ours and, where it differs, the web UI's name, which its recipes write.
    EXPECT_EQ(model.scheduleTypeNames(), (QStringList{"Linear (Uniform)", "Leading (DDIM)", "Karras"}));
    // A recipe written with the plain name must stay recognisable in the picker, so each label has
    // to contain that name.
    for (const TimeStepSpacing spacing : ControlsPanel::scheduleTypes())
        EXPECT_TRUE(scheduleTypeLabel(spacing).contains(scheduleTypeName(spacing)))
            << "the recipe's name is in the control's";

    // A second spy, so the notices caused by the prompt are not counted. The sampler and the
    // schedule type chosen below should give at least one each.
    QSignalSpy changed(&model, &ControlsPanelViewModel::samplerChanged);
    model.chooseSampler(0);
    EXPECT_EQ(panel.generation().scheduler(), StableDiffusionScheduler::dpmSolverMultistepScheduler);
    EXPECT_TRUE(model.scheduleTypeOffered());
    // The index refers to the order of `scheduleTypeNames()`, where Karras is the third entry,
    // number 2.
    model.chooseScheduleType(2);
    EXPECT_EQ(panel.generation().timeStepSpacing(), TimeStepSpacing::karras);
    EXPECT_EQ(model.scheduleTypeIndex(), 2);
    EXPECT_EQ(model.samplerSummary(), QStringLiteral("DPM++ 2M (Kavro) · Karras"));
    EXPECT_GE(changed.count(), 2);

    // Entry 2 is LCM while the LoRA is in the prompt. Indexes belong to the list as offered at
    // that moment: further down, with the LoRA gone, entry 2 is DDIM.
    model.chooseSampler(2);
    EXPECT_EQ(panel.generation().scheduler(), StableDiffusionScheduler::lcmScheduler);
    EXPECT_TRUE(model.isLCMscheduler());
    EXPECT_FALSE(model.scheduleTypeOffered());
    EXPECT_EQ(model.samplerSummary(), QStringLiteral("LCM"));
    // Choosing LCM in the panel lowers 25 steps to 3 and guidance 7.5 to 1.015 immediately, unlike
    // a scheduler set on the generation context, which waits for the next `appeared()`.
    EXPECT_EQ(panel.generation().steps(), 3) << "into LCM's range at once";
    EXPECT_EQ(panel.generation().guidanceScale(), 1.015f);
    // Both values lie within the LCM range, so they are kept as moved.
    model.stepsMoved(4);
    model.guidanceMoved(1.5);
    EXPECT_EQ(panel.generation().steps(), 4);
    // Taking the LoRA out of the prompt withdraws LCM from the offer, but the chosen scheduler is
    // not replaced. It is shown after the 28 offered samplers, hence index 28 instead of its
    // former place at 2.
    panel.generation().setPositivePrompt(QStringLiteral("a cat"));
    EXPECT_EQ(model.samplerIndex(), 28) << "LCM, once chosen, stays shown as chosen";

    // One index past the end and one below zero; both are ignored, and the scheduler stays LCM.
    model.chooseSampler(99);
    model.chooseScheduleType(-1);
    EXPECT_EQ(panel.generation().scheduler(), StableDiffusionScheduler::lcmScheduler) << "out of range: nothing";

    // A second-order sampler takes a schedule type like the others.
    panel.generation().setScheduler(StableDiffusionScheduler::heun);
    // With another scheduler in use, the extra LCM entry at the end is gone and the list is back
    // to the plain 28.
    EXPECT_EQ(model.samplerNames(), offeredNames);
    EXPECT_EQ(model.samplerIndex(), 13);
    EXPECT_TRUE(model.scheduleTypeOffered());
    // The web UI's DDIM and UniPC run their own timesteps: no schedule type; ComfyUI's UniPC reads one.
    model.chooseSampler(2);
    EXPECT_EQ(panel.generation().scheduler(), StableDiffusionScheduler::ddim);
    EXPECT_FALSE(model.scheduleTypeOffered());
    model.chooseSampler(3);
    EXPECT_EQ(panel.generation().scheduler(), StableDiffusionScheduler::webUIUniPC);
    EXPECT_FALSE(model.scheduleTypeOffered());
    model.chooseSampler(8);
    EXPECT_EQ(panel.generation().scheduler(), StableDiffusionScheduler::uniPC);
    EXPECT_TRUE(model.scheduleTypeOffered());
}

TEST(ControlsPanelScheduler, StartupModelChangeLowersWaitingOnlyForCatalogueModels)
{
    struct Row {
        const char* why;
        QString newId;
        bool waiting;
    };
    // Every row starts from "coreml-fixture-5", so each new id is a real change. The waiting flag
    // falls only when the id belongs to an entry listed for this device; being built in is not
    // enough.
    const Row rows[] = {
        {"unknown id: nothing", QStringLiteral("coreml-not-in-catalogue"), true},
        {"a listed entry that is now prepared", QStringLiteral("coreml-fixture-3"), false},
        {"a built-in entry this device does not list", QStringLiteral("coreml-fixture-9"), true},
    };
    for (const Row& row : rows) {
        Panel panel;
        panel.presenter.setStartupModelId(QStringLiteral("coreml-fixture-5"));
        panel.presenter.setModelWaitingRestart(true);
        // The panel has to exist before the id changes, because it is the panel's reaction to the
        // change that lowers the flag on the presenter.
        auto& model = panel.make();
        panel.presenter.setStartupModelId(row.newId);
        // The id is passed on in all three rows, even when it is unknown; only the waiting flag
        // depends on the catalogue.
        EXPECT_EQ(model.startupModelId(), row.newId);
        EXPECT_EQ(panel.presenter.modelWaitingRestart(), row.waiting) << row.why;
        EXPECT_EQ(model.modelWaitingRestart(), row.waiting) << row.why;
    }
}

// The panel and the presenter must agree in both directions: writes through the panel show on the
// presenter, and a presenter change shows on the panel without making a new one.
TEST(ControlsPanelScheduler, PresenterStateIsReadAndWrittenThrough)
{
    Panel panel;
    auto& model = panel.make();
    model.setShowControls(true);
    EXPECT_TRUE(panel.presenter.showControls());
    model.setCurrentView(int(MainScreen::CurrentView::switchingModel));
    EXPECT_EQ(panel.presenter.currentView(), int(MainScreen::CurrentView::switchingModel));
    panel.presenter.setShowInitialDownloadView(true);
    EXPECT_TRUE(model.showInitialDownloadView());
    model.setShowControls(false);
    EXPECT_FALSE(panel.presenter.showControls()) << "writing false closes the panel";
}

// The guide-image section and the result pane ask the same question ("can the model last
// prepared start from an image?") and must get one answer: the start-up view's, through the
// presenter, also when it changes while the panel is open.
TEST(ControlsPanelScheduler, GuideImageSectionFollowsThePreparedModelsEncoderFlag)
{
    Panel panel;
    panel.presenter.setStartupModelId(QStringLiteral("coreml-fixture-3"));  // a catalogue entry with an encoder
    panel.presenter.setStartupModelShortName(QStringLiteral("Tiny"));
    // The flag contradicts the catalogue entry chosen above on purpose. The section has to follow
    // the presenter's flag, not look the model up for itself.
    panel.presenter.setStartupModelSupportsEncoder(false);
    auto& model = panel.make();
    EXPECT_FALSE(model.startingImage()->modelSupportsEncoder());
    EXPECT_EQ(model.startingImage()->placeholderText(), QStringLiteral("Unavailable with\n Tiny"));

    // Changed after the panel was made, so a section that copied the flag at creation would still
    // answer false.
    panel.presenter.setStartupModelSupportsEncoder(true);
    EXPECT_TRUE(model.startingImage()->modelSupportsEncoder());
}

// --- Style presets ----------------------------------------------------------------------------------

TEST(ControlsPanelPresets, PickerFollowsTheStylePromptAndPresetsWriteIt)
{
    Panel panel;
    panel.generation().setStylePrompt(QString());
    auto& model = panel.make();
    model.appeared();
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("(Custom)")) << "an empty style";
    EXPECT_EQ(panel.generation().stylePrompt(), QString()) << "(Custom) writes nothing";
    // The opacity is recomputed when the style prompt changes, not when the panel appears. It
    // therefore starts at 0.8 even though the style is empty, goes to 0.35 after a clear that
    // removes text, and returns to 0.8 when a preset is written.
    EXPECT_EQ(model.clearStyleButtonOpacity(), 0.8) << "until the style prompt next changes";
    model.clearStylePrompt();
    EXPECT_EQ(model.clearStyleButtonOpacity(), 0.8) << "clearing an empty style prompt changes nothing";

    model.setSelectedPreset(presetIndex(QStringLiteral("Anime")));
    EXPECT_EQ(panel.generation().stylePrompt(), QStringLiteral("amazing, award-winning, anime"));
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("Anime"));

    // One letter more than the Anime preset, so the match is lost. The picker's move to "(Custom)"
    // must not write anything back, or it would wipe out what the user is typing.
    panel.generation().setStylePrompt(QStringLiteral("amazing, award-winning, animex"));
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("(Custom)"));
    EXPECT_EQ(panel.generation().stylePrompt(), QStringLiteral("amazing, award-winning, animex")) << "typed text stays";

    // Picking entry 0 by hand also leaves the typed text alone.
    model.setSelectedPreset(0);
    EXPECT_EQ(panel.generation().stylePrompt(), QStringLiteral("amazing, award-winning, animex"));

    model.clearStylePrompt();
    EXPECT_EQ(panel.generation().stylePrompt(), QString());
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("(Custom)"));
    EXPECT_EQ(model.clearStyleButtonOpacity(), 0.35);

    model.setSelectedPreset(presetIndex(QStringLiteral("Film: Expired")));
    // This preset ends with a space, which has to reach the prompt untrimmed because the lookup
    // compares the full text.
    EXPECT_EQ(panel.generation().stylePrompt(), QStringLiteral("unpredictable colors, faded, expired film-like "));
    EXPECT_EQ(model.clearStyleButtonOpacity(), 0.8);
    panel.generation().setStylePrompt(QStringLiteral("unpredictable colors, faded, expired film-like"));
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("(Custom)")) << "the final space is part of it";
    panel.generation().setStylePrompt(QStringLiteral("Amazing, award-winning, anime"));
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("(Custom)")) << "case-sensitive";
}

TEST(ControlsPanelPresets, DefaultStyleShowsDefaultAndAClosedGroupDoesNotFollow)
{
    Panel panel;
    panel.generation().setStylePrompt(QStringLiteral("intricate details, breathtaking, amazing, award-winning"));
    auto& model = panel.make();
    model.appeared();
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("Default"));

    // Closing the group stops the picker from following the prompt, so it goes on showing
    // "Default" while the context already holds the Manga text. Reopening the group matches again.
    model.setDisclosedPromptStyle(false);
    panel.generation().setStylePrompt(presetPrompt(QStringLiteral("Manga")));
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("Default")) << "the field is not on screen";
    model.setDisclosedPromptStyle(true);
    EXPECT_EQ(presetName(model.selectedPreset()), QStringLiteral("Manga")) << "opening the group syncs";
    // Following the style leaves the negative prompt at its default.
    EXPECT_EQ(panel.generation().negativePrompt(), GenerationContext::defaultNegativePrompt);
}

// --- Steps, guidance and seed ------------------------------------------------------------------------

TEST(ControlsPanelNumbers, LabelsAndSummaries)
{
    struct Row {
        float steps;
        const char* value;
        const char* summary;
    };
    // The value beside the slider rounds down while the summary rounds up: 20.2 reads "20" and
    // "21", and 149.9 reads "149" and "150". Whole numbers read the same in both.
    for (const Row& row : {Row{20.2f, "20", "21"}, Row{20, "20", "20"}, Row{1, "1", "1"}, Row{149.9f, "149", "150"}}) {
        EXPECT_EQ(ControlsPanel::stepsValueText(row.steps), QLatin1String(row.value)) << row.steps;
        EXPECT_EQ(ControlsPanel::stepsSummary(row.steps), QLatin1String(row.summary)) << row.steps;
    }
    // The second argument says whether LCM is in use: one decimal without it, three with it.
    EXPECT_EQ(ControlsPanel::guidanceText(7.5f, false), QStringLiteral("7.5"));
    EXPECT_EQ(ControlsPanel::guidanceText(1.015f, true), QStringLiteral("1.015"));
    EXPECT_EQ(ControlsPanel::guidanceText(0.1f, false), QStringLiteral("0.1"));
    EXPECT_EQ(ControlsPanel::guidanceSummary(7.5f), QStringLiteral("7.5"));
    // Widened to double, 1.015f is about 1.01499998, so formatting it as a double would show those
    // digits to the user.
    EXPECT_EQ(ControlsPanel::guidanceSummary(1.015f), QStringLiteral("1.015")) << "the float's digits, not its double's";
    EXPECT_EQ(ControlsPanel::seedSummary(-1), QStringLiteral("Random"));
    // The seed is a double, and the summary shows it as one, with ".0" on whole numbers. The
    // largest 32-bit seed, 4294967295, fits a double exactly, so no digit is lost.
    EXPECT_EQ(ControlsPanel::seedSummary(1234), QStringLiteral("1234.0"));
    EXPECT_EQ(ControlsPanel::seedSummary(4294967295.0), QStringLiteral("4294967295.0"));
}

TEST(ControlsPanelNumbers, SlidersWriteTheirMoves)
{
    Panel panel;
    auto& model = panel.make();
    // Read before the sliders move, to prove afterwards that the `_Control` values did not follow.
    const float stepsTwin = panel.generation().steps_Control();
    const float guidanceTwin = panel.generation().guidanceScale_Control();
    model.stepsMoved(33);
    model.guidanceMoved(0.6);
    EXPECT_EQ(panel.generation().steps(), 33);
    // The slider passes a double and the context keeps a float, so the expected value is 0.6f
    // rather than 0.6.
    EXPECT_EQ(panel.generation().guidanceScale(), 0.6f);
    EXPECT_EQ(panel.generation().steps_Control(), stepsTwin) << "the twins are left alone";
    EXPECT_EQ(panel.generation().guidanceScale_Control(), guidanceTwin);
}

TEST(ControlsPanelSeed, FilterKeepsAsciiDigitsThatFit)
{
    struct Row {
        QString text;
        std::optional<std::uint32_t> seed;
    };
    // Characters other than 0 to 9 are dropped first, and what remains is read as one number. "-5"
    // gives 5, so typing cannot produce the random seed -1. A result above 4294967295 gives
    // nothing instead of wrapping round or being cut, and the size of the number counts, not its
    // length.
    const Row rows[] = {
        {QStringLiteral("12a3"), 123u},
        {QStringLiteral("-5"), 5u},
        {QStringLiteral("007"), 7u},
        {QString(), std::nullopt},
        {QStringLiteral("abc"), std::nullopt},
        {QStringLiteral("4294967295"), 4294967295u},
        {QStringLiteral("4294967296"), std::nullopt},
        {QStringLiteral("1 234,5"), 12345u},
        {QString::fromUtf8("\uff11\uff12\uff13"), std::nullopt},   // full-width digits
        {QString::fromUtf8("\uff11" "2"), 2u},
        {QString::fromUtf8("\u0663"), std::nullopt},               // Arabic-Indic three
        {QStringLiteral("123456789012345678901234567890"), std::nullopt},
        {QStringLiteral("000000000000000000000000000042"), 42u},  // leading zeros may be many
    };
    for (const Row& row : rows)
        EXPECT_EQ(ControlsPanel::filterSeedDigits(row.text), row.seed) << row.text.toStdString();

    Panel panel;
    auto& model = panel.make();
    panel.generation().setSeed(42);
    // The method on the panel reports whether the text held a usable seed and writes to the
    // context only then. Empty text and 4294967296, one above the maximum, leave 42 in place.
    EXPECT_FALSE(model.filterSeedDigits(QString()));
    EXPECT_FALSE(model.filterSeedDigits(QStringLiteral("4294967296")));
    EXPECT_EQ(panel.generation().seed(), 42) << "ignored text keeps the seed";
    EXPECT_TRUE(model.filterSeedDigits(QStringLiteral("12a3")));
    EXPECT_EQ(panel.generation().seed(), 123);
    EXPECT_EQ(model.seedText(), QStringLiteral("123"));
    // Typing changes the generation context alone; it is the random toggle that writes to the
    // defaults.
    EXPECT_FALSE(panel.fixture.defaults().doubleForKey(QStringLiteral("seed"))) << "typing stores nothing";
}

TEST(ControlsPanelSeed, FilterAgreesWithPythonOnRandomText)
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    // The ASCII digits appear four times over so that many texts hold a long number. The last
    // characters are full-width digits, an Arabic-Indic digit, a superscript two and a Roman
    // numeral, which a Unicode-wide digit test might let through.
    const QString pool = QString::fromUtf8("0123456789012345678901234567890123456789 -+.,eaZ\uff10\uff19\u0661\u00b2\u2167");
    // A fixed seed gives the same 300 texts in each run, so a disagreement can be repeated.
    QRandomGenerator random(41);
    QStringList texts;
    for (int i = 0; i < 300; ++i) {
        QString text;
        // `bounded` excludes its limit, so lengths run from 0 to 13. That covers empty texts as
        // well as numbers on both sides of the ten-digit maximum.
        const int length = random.bounded(14);
        for (int k = 0; k < length; ++k)
            text += pool.at(random.bounded(pool.size()));
        texts << text;
    }
    // One line per text in the form the script prints, a number or "none", so the two outputs can
    // be compared as a whole.
    QString expected;
    for (const QString& text : texts) {
        const auto seed = ControlsPanel::filterSeedDigits(text);
        expected += seed ? QString::number(*seed) : QStringLiteral("none");
        expected += QLatin1Char('\n');
    }
    testsupport::TemporaryDirectory dir;
    const auto input = dir / "texts.txt";
    QFile file(QString::fromStdString(input.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The pool has no newline, so splitting on it in Python restores the same texts, empty ones
    // included. No newline is added at the end, as it would count as one more text.
    file.write(texts.join(QLatin1Char('\n')).toUtf8());
    // Closing writes out the buffered text before Python opens the file.
    file.close();
    // An independent reading of the rule.
    const char* script = R"PY(
import sys
for s in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    d = "".join(c for c in s if c in "0123456789")
    print(int(d) if d and int(d) <= 4294967295 else "none")
)PY";
    EXPECT_EQ(runPython({QStringLiteral("-c"), QString::fromUtf8(script), QString::fromStdString(input.string())}),
              expected.trimmed().toStdString());
}

TEST(ControlsPanelSeed, ToggleAlternatesRandomAndTheLastSeed)
{
    Panel panel;
    auto& model = panel.make();
    auto& defaults = panel.fixture.defaults();
    panel.generation().setSeed(42);

    // From a fixed seed the toggle goes to -1, and from -1 it goes back to a seed. The stored kind
    // differs too: -1 is kept as an integer and a real seed as a double, so reading with the other
    // getter finds nothing.
    model.toggleRandomSeed();
    EXPECT_EQ(panel.generation().seed(), -1);
    EXPECT_TRUE(model.seedIsRandom());
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("seed")), -1) << "stored as the integer -1";
    EXPECT_FALSE(defaults.doubleForKey(QStringLiteral("seed")));

    panel.fixture.lastGeneration().setLastGeneratedSeed(777);
    model.toggleRandomSeed();
    EXPECT_EQ(panel.generation().seed(), 777) << "the last image's seed, not 42";
    EXPECT_EQ(defaults.doubleForKey(QStringLiteral("seed")), 777.0);
    EXPECT_FALSE(defaults.integerForKey(QStringLiteral("seed")));

    // Back to random first, since the next toggle has to be the one that picks a seed. A last seed
    // of 0 counts as no image, which leads to a draw; the fixture's queue supplies it. 4000000000
    // is above the signed 32-bit maximum of 2147483647, so a signed conversion on the way would
    // show.
    model.toggleRandomSeed();
    panel.fixture.lastGeneration().setLastGeneratedSeed(0);
    panel.fixture.draws->assign({4000000000u});
    model.toggleRandomSeed();
    EXPECT_EQ(panel.generation().seed(), 4000000000.0) << "no image yet: a fresh draw over the whole range";
    EXPECT_EQ(defaults.doubleForKey(QStringLiteral("seed")), 4000000000.0);
}

TEST(ControlsPanelSeed, NewSeedBelowASmallerMaximumIsUnbiased)
{
    // Held by a shared pointer so that copies of the lambda take from the same queue. The three
    // values are exactly what the two calls below need: one for the first and two for the second.
    // `front()` on an empty queue would be undefined.
    auto draws = std::make_shared<std::deque<std::uint32_t>>(std::deque<std::uint32_t>{0xffffffffu, 0x80000000u, 0x80000001u});
    const auto draw = [draws] {
        const auto value = draws->front();
        draws->pop_front();
        return value;
    };
    // The maximum is included in the range, so this call has 2^32 possible results, a count that
    // does not fit in 32 bits; it needs no scaling.
    EXPECT_EQ(ControlsPanel::newRandomSeed(4294967295u, draw), 0xffffffffu) << "the whole range: the draw itself";
    // Below 10: 0x80000000 × 10 leaves a low word of 0, under 2^32 mod 10 = 6, so it is drawn
    // again; 0x80000001 × 10 = 5 · 2^32 + 10 gives 5.
    EXPECT_EQ(ControlsPanel::newRandomSeed(9, draw), 5u);
    // An empty queue proves that the second call really drew twice. Without the repeat, one value
    // would be left.
    EXPECT_TRUE(draws->empty());
}

TEST(ControlsPanelSeed, StoredFileKeepsTheIntegerAndTheDouble)
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    // File-backed, because the check is on the stored JSON text and not on what the defaults
    // return in memory.
    Panel panel({}, true);
    auto& model = panel.make();
    const QString file = QString::fromStdString(panel.fixture.root().paths().defaultsFile().string());
    // Python's JSON reader turns -1 into an `int` and 1234.0 into a `float`, so printing the type
    // shows whether the file kept the two apart. A seed written as 1234 without its decimal would
    // fail.
    const QString read = QStringLiteral(
        "import json, sys; v = json.load(open(sys.argv[1]))['seed']; print(type(v).__name__, repr(v))");

    panel.generation().setSeed(42);
    // The file is read straight after the toggle, so the new value has to be on disk by the time
    // the call returns.
    model.toggleRandomSeed();
    EXPECT_EQ(runPython({QStringLiteral("-c"), read, file}), "int -1");

    panel.fixture.lastGeneration().setLastGeneratedSeed(1234);
    model.toggleRandomSeed();
    EXPECT_EQ(runPython({QStringLiteral("-c"), read, file}), "float 1234.0");
}

// --- Upscaling ----------------------------------------------------------------------------------------

TEST(ControlsPanelUpscaling, EachPickSetsPrintsAndStores)
{
    Panel panel;
    auto& model = panel.make();
    // A fresh install upscales nothing, and the picker says so.
    EXPECT_EQ(model.modelUpscale(), QStringLiteral("OFF"));
    EXPECT_EQ(panel.fixture.lastGeneration().selectedUpscalingModel(), QStringLiteral("OFF")) << "fresh install";

    // Capture begins after the panel is made, so the lines checked below come from the picks
    // alone.
    testsupport::CapturedConsole console;
    // Setting the value already shown is not a change: nothing is stored or printed, and a fresh
    // install keeps no entry for the choice.
    model.setModelUpscale(QStringLiteral("OFF"));
    EXPECT_FALSE(panel.fixture.defaults().stringForKey(QStringLiteral("selectedUpscalingModel"))) << "the shown value again";
    EXPECT_TRUE(console.lines().empty());

    // Each pick differs from the one before, so each counts as a change. "OFF" comes second
    // because, once the user has picked something else, it has to be stored like any other choice,
    // although it is also the default.
    for (const QString& pick : {QStringLiteral("Real-ESRGAN"), QStringLiteral("OFF"), QStringLiteral("Real-ESRGAN (Anime)")}) {
        model.setModelUpscale(pick);
        EXPECT_EQ(panel.fixture.lastGeneration().selectedUpscalingModel(), pick);
        EXPECT_EQ(panel.fixture.defaults().stringForKey(QStringLiteral("selectedUpscalingModel")), pick);
        ASSERT_FALSE(console.lines().empty());
        EXPECT_EQ(console.lines().back(), pick.toStdString());
    }
    EXPECT_EQ(panel.make().modelUpscale(), QStringLiteral("Real-ESRGAN (Anime)")) << "the next panel reads the stored pick";
}

// --- Screens -----------------------------------------------------------------------------------------

TEST(ControlsPanelScreens, DefaultExpansionAndLcmLookOnPhoneAndDesktop)
{
    // Two devices, each with and without LCM, give four reference screens, such as "controls-lcm-"
    // followed by the device's profile name.
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        for (const bool lcm : {false, true}) {
            ControlsPanelFixture fixture;
            GenerationContext& generation = fixture.generation();
            generation.setStylePrompt(GenerationContext::defaultStylePrompt);
            // The LCM values lie within its limits of 16 and 5, so the clamp leaves them alone
            // when the page appears. The seed of 1234 shows a fixed number where the default
            // screens show a random one.
            generation.setSteps(lcm ? 4 : 25);
            generation.setGuidanceScale(lcm ? 1.5f : 7.5f);
            generation.setSeed(lcm ? 1234 : -1);
            if (lcm)
                generation.setScheduler(StableDiffusionScheduler::lcmScheduler);
            // Declared outside the block below so that it outlives the screen: the QML context
            // keeps a bare pointer to it.
            MainScreenViewModel presenter;
            {
                testsupport::ScreenUnderTest screen(
                    QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")), idiom,
                    [&](QQmlEngine& engine, ScreenKit&) {
                        ControlsPanelParts parts = fixture.parts();
                        parts.idiom = idiom;  // the processing units are offered on the desktop only
                        ControlsPanelFactory::install(engine, parts);
                        engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                    });
                ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
                const std::string name = std::string("controls-") + (lcm ? "lcm" : "default") + "-" +
                                         testsupport::profileName(idiom);
                // An empty result means the screen matches; otherwise the text describes the
                // differences and is printed with the screen's name.
                const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
                EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
            }
            // No event loop runs between the passes, so objects released with `deleteLater` would
            // linger. Sending the pending deletions here removes them while the fixture and
            // presenter they may refer to still exist.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

// The sampler list, open: each section's heading above its first sampler, every sampler a row of
// its own.
TEST(ControlsPanelScreens, TheSamplerListShowsItsSections)
{
    ControlsPanelFixture fixture;
    // Heun is entry 13, the start of the second-order section, so the list opens with its chosen
    // entry some way down. The lookups by number below rely on this.
    fixture.generation().setScheduler(StableDiffusionScheduler::heun);
    MainScreenViewModel presenter;
    {
        testsupport::ScreenUnderTest screen(QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")),
                                            DeviceIdiom::desktop, [&](QQmlEngine& engine, ScreenKit&) {
                                                ControlsPanelParts parts = fixture.parts();
                                                parts.idiom = DeviceIdiom::desktop;
                                                ControlsPanelFactory::install(engine, parts);
                                                engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                                            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QQuickItem* picker = screen.find(QStringLiteral("samplerPicker"));
        ASSERT_NE(picker, nullptr);
        screen.grab();
        // The middle of the picker is converted from its own coordinates to the window's, which is
        // where the mouse event is sent.
        QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, picker->mapToScene(QPointF(picker->width() / 2, picker->height() / 2)).toPoint());
        screen.grab();
        QQuickItem* heun = screen.find(QStringLiteral("samplerChoice13"));
        ASSERT_TRUE(heun && heun->isVisible()) << "the list opened";
        EXPECT_EQ(heun->property("text").toString(), QStringLiteral("Heun"));
        EXPECT_TRUE(heun->property("highlighted").toBool()) << "the chosen sampler is marked";
        // Headings open the five sections only (entries scrolled out of the list are not made).
        int headings = 0;
        // Walks all 28 entries by number and skips those the list has not created. Where a heading
        // item exists, it must be visible at the start of a section and hidden elsewhere.
        for (int index = 0; index < 28; ++index) {
            QQuickItem* heading = screen.find(QStringLiteral("samplerSection%1").arg(index));
            if (!heading)
                continue;
            const bool opens = index == 0 || index == 4 || index == 13 || index == 18 || index == 23;
            EXPECT_EQ(heading->isVisible(), opens) << "entry " << index;
            headings += heading->isVisible() ? 1 : 0;
        }
        // Not five, because the number of headings created depends on how far the list is
        // scrolled. The lower bound keeps the loop from passing when it finds almost none.
        EXPECT_GE(headings, 3);
        const std::string differences = testsupport::checkScreen(screen, "controls-sampler-list-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;
    }
    // Runs after the block has destroyed the screen and before the fixture goes, for the same
    // reason as in the test above.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
