// The Safe Content Filter group, Single Model Install, Remember Last Prompt and the version
// block, on an in-memory hub with a scripted owner authenticator.

#include "core/engine/GenerationContext.h"
#include "core/engine/ResultStores.h"
#include "core/catalogue/Settings.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/OwnerAuthFake.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/HelpContent.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/controls/SafetyFilterViewModel.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <memory>
#include <optional>

using namespace Kavro;

namespace {

using ScriptedAuthenticator = testsupport::ScriptedOwnerAuthenticator;

// Builds the whole stack under the filter group: in-memory defaults, the tool state, the hub, and
// a view model holding raw pointers to hub, defaults and authenticator. A test asks through the
// view model, answers through the authenticator, drains the main queue, then compares the view
// model, the hub and the stored values. Members are destroyed in reverse order of declaration, so
// the view model goes first and what it points at goes after it; keep that order when adding a
// member.
struct SafetyPanel {
    explicit SafetyPanel(std::map<QString, UserDefaults::Value> stored = {}) : defaults(testsupport::inMemoryDefaults())
    {
        // The key Settings registers, as the app does.
        defaults->registerDefaults({{QString::fromUtf8(Settings::safetyCheckerDisclaimerKey), false}});
        // The stored values have to be in place before the hub is built, because the hub takes its
        // first filter state from the stored startup flag.
        for (const auto& [key, value] : stored)
            defaults->set(key, value);
        tools = std::make_unique<ToolState>(*defaults);
        hub = std::make_unique<GenerationContext>(*defaults, testsupport::fixedProfile(), nullptr, tools.get());
        // open() can also be called again later. The new view model is constructed before the
        // assignment destroys the previous one, so for a moment two of them share the hub and the
        // authenticator.
        open();
    }
    // A new panel over the same hub and defaults, as each presentation makes one.
    void open() { safety = std::make_unique<SafetyFilterViewModel>(SafetyFilterViewModel::Parts{hub.get(), defaults.get(), &authenticator, {}}); }

    // An empty optional means there is no value under the key. The tests tell that apart from a
    // stored false, so don't flatten it to a plain bool.
    std::optional<bool> stored(const char* key) const { return defaults->boolForKey(QString::fromUtf8(key)); }
    std::optional<bool> storedStartup() const { return stored(SafetyFilter::disableSafetyOnStartupKey); }
    std::optional<bool> storedDisclaimer() const { return stored(Settings::safetyCheckerDisclaimerKey); }

    // The switch turned off, answered `success`, replies delivered.
    void disableWith(bool success)
    {
        // The argument is the switch position asked for: false requests the filter off and needs
        // an answer, true turns it back on without a prompt.
        safety->authenticateToDisableFilter(false);
        // The answer is handed on through the main queue, so without the drain that follows a
        // caller would still see the filter on.
        authenticator.answer(success);
        testsupport::runMainQueueUntilIdle();
    }

    // Declared first, so it is destroyed last and is still there when the view model's destructor
    // ends a pending request.
    ScriptedAuthenticator authenticator;
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<ToolState> tools;
    std::unique_ptr<GenerationContext> hub;
    std::unique_ptr<SafetyFilterViewModel> safety;
};

}  // namespace

// Runs the same request through three outcomes and compares the view model, the hub and the
// defaults after each one. Just the granted row may change anything; the other two must end where
// they began.
TEST(SafetyFilterAuthentication, OnlyASuccessfulAnswerTurnsTheFilterOff)
{
    struct Row {
        const char* what;
        // Whether the authenticator reports that it can ask at all. When false, no reason is
        // recorded and the request ends at once.
        bool can;
        std::optional<bool> answer;  // none: nothing is asked
        bool filterOn;
        bool startupRow;
        bool disclaimer;
    };
    // In the first row the answer true gives filterOn false, so the hub's disableSafety is true,
    // the word is OFF, and both the startup row and the disclaimer show. In the other rows
    // filterOn stays true and both stay hidden.
    const Row rows[] = {
        {"can and succeeds", true, true, false, true, true},
        {"can and fails or is cancelled", true, false, true, false, false},
        {"cannot ask: denied, not bypassed", false, std::nullopt, true, false, false},
    };
    for (const Row& row : rows) {
        // A new rig for each row, so that the count of reasons starts at zero and no filter state
        // carries over.
        SafetyPanel panel;
        panel.authenticator.can = row.can;
        panel.safety->authenticateToDisableFilter(false);
        EXPECT_TRUE(panel.safety->filterOn()) << row.what << ": nothing changes before the answer";
        // Fatal on purpose: the block below reads reasons[0] and answers a pending request, which
        // both need the prompt to have been recorded.
        ASSERT_EQ(panel.authenticator.reasons.size(), row.answer ? 1u : 0u) << row.what;
        if (row.answer) {
            EXPECT_EQ(panel.authenticator.reasons[0], "Authenticate to disable the Safe Content Filter");
            panel.authenticator.answer(*row.answer);
            // Checked between the answer and the drain to pin down that the reply is not applied
            // inside the authenticator's callback.
            EXPECT_TRUE(panel.safety->filterOn()) << row.what << ": the answer waits for the main queue";
            testsupport::runMainQueueUntilIdle();
        }
        EXPECT_EQ(panel.safety->filterOn(), row.filterOn) << row.what;
        // The hub keeps the opposite sense of the view model: filter on means disableSafety false.
        EXPECT_EQ(panel.hub->disableSafety(), !row.filterOn) << row.what;
        EXPECT_EQ(panel.safety->stateWord(), row.filterOn ? "ON" : "OFF") << row.what;
        EXPECT_EQ(panel.safety->showNoFilterOptions(), row.startupRow) << row.what;
        EXPECT_EQ(panel.safety->mustShowSafetyCheckerDisclaimer(), row.disclaimer) << row.what;
        // Holds for the row that cannot ask as well: a request that was refused must not leave the
        // panel waiting.
        EXPECT_FALSE(panel.safety->authenticationPending()) << row.what;
        EXPECT_FALSE(panel.storedStartup().has_value()) << row.what << ": turning off never stores the startup flag";
    }
}

TEST(SafetyFilterAuthentication, NoAuthenticatorIsADenial)
{
    SafetyPanel panel;
    // A second view model over the same hub and defaults, with a null authenticator. The rig's own
    // panel stays open beside it and is not used.
    SafetyFilterViewModel alone({panel.hub.get(), panel.defaults.get(), nullptr, {}});
    alone.authenticateToDisableFilter(false);
    // Drained before the check, so that a change posted to the queue would show up rather than
    // pass unnoticed.
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(alone.filterOn());
}

TEST(SafetyFilterAuthentication, OneRequestAtATimeAndLateRepliesAreDropped)
{
    SafetyPanel panel;
    panel.safety->authenticateToDisableFilter(false);
    // Called again with the first request unanswered. The count of reasons stays at 1, so the
    // second call neither asks again nor replaces the first.
    panel.safety->authenticateToDisableFilter(false);
    EXPECT_EQ(panel.authenticator.reasons.size(), 1u) << "a second tap while a request is pending asks nothing";
    EXPECT_TRUE(panel.safety->authenticationPending());

    // The panel closes with the prompt up: its request is ended, and the answer reaches nobody.
    auto reply = panel.authenticator.pending;
    // The callback was copied above, so it can still be called once the panel is gone and its
    // request has been ended.
    panel.safety.reset();
    // Destroying the view model has to tell the authenticator to end the open request, once.
    EXPECT_EQ(panel.authenticator.invalidations, 1);
    reply(true, {});  // a backend that answers anyway, late
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(panel.hub->disableSafety()) << "a late reply after the panel has closed does nothing";

    // Also when the answer is already on its way to the main queue as the panel closes.
    panel.open();
    panel.safety->authenticateToDisableFilter(false);
    // The order is the point here: the answer is posted, the panel is destroyed, and the queue is
    // drained after that. The queued step then runs with no view model left and must leave the hub
    // alone.
    panel.authenticator.answer(true);
    panel.safety.reset();
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(panel.hub->disableSafety());
}

TEST(SafetyFilterDisclaimer, DismissedWithoutAcceptingTurnsTheFilterBackOn)
{
    SafetyPanel panel;
    // Set to true first, so that the false expected after the revert is a real change and not a
    // value that was there from the start.
    panel.hub->setDisableSafetyOnStartup(true);  // even a startup choice made earlier goes
    panel.disableWith(true);
    ASSERT_TRUE(panel.safety->mustShowSafetyCheckerDisclaimer());
    // Stands for the disclaimer closing with no acceptance. It undoes the disable as a whole: the
    // filter is on again, the startup flag is false, and the startup row and disclaimer are
    // hidden.
    panel.safety->revertUnacceptedDisable();
    EXPECT_TRUE(panel.safety->filterOn());
    EXPECT_EQ(panel.storedStartup(), false);
    EXPECT_FALSE(panel.safety->showNoFilterOptions());
    EXPECT_FALSE(panel.safety->mustShowSafetyCheckerDisclaimer()) << "it closes by itself";
    // Reverting must not count as agreeing, so the acceptance flag stays false.
    EXPECT_EQ(panel.storedDisclaimer(), false);
}

TEST(SafetyFilterDisclaimer, AcceptedOnceCoversLaterDisablesInAnyPanel)
{
    SafetyPanel panel;
    panel.disableWith(true);
    panel.safety->acceptSafetyDisclaimer();
    EXPECT_EQ(panel.storedDisclaimer(), true);
    EXPECT_FALSE(panel.safety->mustShowSafetyCheckerDisclaimer());
    panel.safety->revertUnacceptedDisable();  // the popover's closing, after accepting
    EXPECT_FALSE(panel.safety->filterOn()) << "accepted: closing keeps the filter off";

    // The filter is turned on again first, so that the next disable is a change from on to off,
    // which is when the disclaimer would be raised.
    panel.safety->authenticateToDisableFilter(true);
    panel.disableWith(true);
    EXPECT_FALSE(panel.safety->mustShowSafetyCheckerDisclaimer()) << "same panel";
    panel.safety->authenticateToDisableFilter(true);
    // The reopened panel shares just the hub and the defaults with the old one, so the acceptance
    // has to come from there and not from the old view model.
    panel.open();
    panel.disableWith(true);
    EXPECT_FALSE(panel.safety->mustShowSafetyCheckerDisclaimer()) << "a later panel";
    EXPECT_FALSE(panel.safety->filterOn());
}

TEST(SafetyFilterDisclaimer, APanelOpenedWhileOffDecidesOnlyOnChanges)
{
    // Off since launch, with true stored: the startup row shows; no disclaimer on opening.
    SafetyPanel launchedOff({{QString::fromUtf8(SafetyFilter::disableSafetyOnStartupKey), true}});
    // The constructor wrote the flag before it built the hub; this confirms the starting point
    // that the checks below rely on.
    ASSERT_TRUE(launchedOff.hub->disableSafety()) << "the hub starts from the stored flag";
    EXPECT_TRUE(launchedOff.safety->showNoFilterOptions());
    EXPECT_FALSE(launchedOff.safety->mustShowSafetyCheckerDisclaimer());
    EXPECT_EQ(launchedOff.safety->stateWord(), "OFF");

    // Turned off during this launch with false stored: a new panel hides the startup row, and the
    // unaccepted disclaimer does not come back on opening.
    SafetyPanel panel;
    panel.disableWith(true);
    ASSERT_TRUE(panel.safety->mustShowSafetyCheckerDisclaimer());
    // The hub keeps the filter off while the view model is replaced, so the new panel meets a
    // filter that is already off and saw no change itself.
    panel.open();
    EXPECT_EQ(panel.safety->stateWord(), "OFF");
    EXPECT_FALSE(panel.safety->showNoFilterOptions());
    EXPECT_FALSE(panel.safety->mustShowSafetyCheckerDisclaimer());
    // The hub notifies equal assignments too; they are no change.
    panel.hub->setDisableSafety(true);
    // The hub already held true. If the panel took each notification for a fresh disable, this
    // assignment would bring the startup row up.
    EXPECT_FALSE(panel.safety->showNoFilterOptions());
}

TEST(SafetyFilterDisclaimer, StartupSwitchAndTurningOnStoreTheStartupFlag)
{
    SafetyPanel panel;
    panel.disableWith(true);
    panel.safety->acceptSafetyDisclaimer();
    // Nothing is stored under the startup key at this point, and that reads as the filter being on
    // at startup.
    ASSERT_TRUE(panel.safety->filterOnStartup());
    // The switch and the stored flag have opposite senses: filterOnStartup false is kept as
    // disableSafetyOnStartup true.
    panel.safety->setFilterOnStartup(false);
    EXPECT_EQ(panel.storedStartup(), true) << "switching \"Enable filter on startup\" off stores true";
    EXPECT_FALSE(panel.safety->filterOnStartup());

    panel.safety->authenticateToDisableFilter(true);
    EXPECT_TRUE(panel.safety->filterOn());
    EXPECT_EQ(panel.storedStartup(), false) << "turning the filter on always stores false";
    // The one recorded reason comes from disableWith at the start of the test; turning the filter
    // on must not add a second.
    EXPECT_TRUE(panel.authenticator.reasons.size() == 1) << "turning on asks nothing";
}

TEST(SafetyFilterDisclaimer, MessageCarriesTheTermsLink)
{
    // The address is passed in, so the exact text can be compared without depending on the app's
    // own help links.
    EXPECT_EQ(SafetyFilter::disclaimerMarkdown(QStringLiteral("https://t.example/terms")),
              "Please ensure that you are at least\n18 years old and that you agree to the\n**[Kavro Terms & "
              "Conditions.](https://t.example/terms)**\n\nAdditionally, refrain from exposing unfiltered results to "
              "the public. Disabling the safe content filter may lead to the display of undesirable content that "
              "could be disturbing to viewers.");
    SafetyPanel panel;
    // The view model returns the same text as rich text: the bold marks are gone, the ampersand is
    // escaped, and the link target comes from helpLinks().
    const QString rich = panel.safety->disclaimerMessage();
    EXPECT_TRUE(rich.contains(QStringLiteral("<a href=\"") + helpLinks().terms.toString())) << rich.toStdString();
    EXPECT_TRUE(rich.contains(QStringLiteral("Kavro Terms &amp; Conditions."))) << rich.toStdString();
    EXPECT_FALSE(rich.contains(QStringLiteral("**")));
}

namespace {

// Adds the options view model to a SafetyPanel, on the same hub and defaults, so one screen can
// show both groups. The panel is declared before the model and therefore outlives it, which the
// model's raw pointers need.
struct Options {
    explicit Options(std::map<QString, UserDefaults::Value> stored = {}, bool pad = false) : panel(std::move(stored))
    {
        // The pad flag picks the install symbol, and the fixed version and build give a version
        // line that can be compared exactly.
        model = std::make_unique<PanelOptionsViewModel>(PanelOptionsViewModel::Parts{
            panel.hub.get(), panel.defaults.get(), pad, AppVersion{QStringLiteral("1.4"), QStringLiteral("77")}});
    }
    std::optional<bool> stored() const { return panel.stored(PanelOptions::deleteOtherModelsBeforeInstallKey); }
    SafetyPanel panel;
    std::unique_ptr<PanelOptionsViewModel> model;
};

}  // namespace

TEST(PanelOptionsSingleModelInstall, AlertStateMachine)
{
    Options fresh;
    EXPECT_FALSE(fresh.model->deleteOtherModelsBeforeInstall()) << "not chosen yet shows off: nothing agreed to";
    // An unset key and a stored false both show the switch as off, so the store is checked
    // separately.
    EXPECT_FALSE(fresh.stored().has_value()) << "and nothing is stored by opening";
    fresh.model->setDeleteOtherModelsBeforeInstall(true);
    EXPECT_TRUE(fresh.model->showSingleModelInstallAlert()) << "turning it on asks first";
    fresh.model->cancelSingleModelInstall();
    // The key was unset before the question, so cancelling has written an explicit false.
    EXPECT_EQ(fresh.stored(), false);

    Options agreed({{QString::fromUtf8(PanelOptions::deleteOtherModelsBeforeInstallKey), true}});
    EXPECT_TRUE(agreed.model->deleteOtherModelsBeforeInstall()) << "on once agreed to";
    // Turning off takes effect directly; just turning on goes through the question.
    agreed.model->setDeleteOtherModelsBeforeInstall(false);
    EXPECT_EQ(agreed.stored(), false) << "turning it off stores false at once";
    EXPECT_FALSE(agreed.model->showSingleModelInstallAlert());

    // Starts with the switch off and false stored, then follows the path where the user agrees:
    // ask, store nothing, and store true on enabling.
    Options on({{QString::fromUtf8(PanelOptions::deleteOtherModelsBeforeInstallKey), false}});
    ASSERT_FALSE(on.model->deleteOtherModelsBeforeInstall());
    on.model->setDeleteOtherModelsBeforeInstall(true);
    EXPECT_TRUE(on.model->showSingleModelInstallAlert()) << "turning it on asks first";
    EXPECT_EQ(on.stored(), false) << "and stores nothing yet";
    EXPECT_FALSE(on.model->deleteOtherModelsBeforeInstall()) << "the switch stays off behind the question";
    on.model->enableSingleModelInstall();
    EXPECT_EQ(on.stored(), true);
    EXPECT_TRUE(on.model->deleteOtherModelsBeforeInstall());
    EXPECT_FALSE(on.model->showSingleModelInstallAlert());

    Options cancelled({{QString::fromUtf8(PanelOptions::deleteOtherModelsBeforeInstallKey), false}});
    // The key is removed after the model has been built, so the false read at the end must have
    // been written by the calls in between.
    cancelled.panel.defaults->removeObject(QString::fromUtf8(PanelOptions::deleteOtherModelsBeforeInstallKey));
    cancelled.model->setDeleteOtherModelsBeforeInstall(true);
    cancelled.model->cancelSingleModelInstall();
    EXPECT_EQ(cancelled.stored(), false) << "cancel stores false";
    EXPECT_FALSE(cancelled.model->deleteOtherModelsBeforeInstall()) << "and turns it off";
    EXPECT_FALSE(cancelled.model->showSingleModelInstallAlert());
}

TEST(PanelOptionsSingleModelInstall, MessageAndSymbolByIdiom)
{
    const QString message = PanelOptions::singleModelInstallAlertMessage();
    EXPECT_TRUE(message.contains(QStringLiteral("resources.\n\nRemember that"))) << "the blank line between paragraphs";
    // Apart from the pad flag the two temporaries are built alike, so the flag alone accounts for
    // the different symbol.
    EXPECT_EQ(Options({}, false).model->singleModelInstallSymbol(), "iphone.and.arrow.forward")
        << "the desktop shows the phone symbol, as written";
    EXPECT_EQ(Options({}, true).model->singleModelInstallSymbol(), "ipad.and.arrow.forward");
}

TEST(PanelOptionsRememberLastPrompt, StoresOnEachChange)
{
    Options options;
    // True, false, then true again, so both directions of change are covered. Comparing the
    // optional with a plain bool also fails if nothing was stored.
    for (const bool value : {true, false, true}) {
        options.model->setRememberLastPrompt(value);
        EXPECT_EQ(options.panel.stored("rememberLastPrompt"), value);
        EXPECT_EQ(options.model->rememberLastPrompt(), value);
    }
}

TEST(PanelOptionsVersion, Line)
{
    // Absent parts become empty text while the fixed text stays, which is why two spaces stand
    // before the brackets.
    EXPECT_EQ(PanelOptions::versionLine({}), "Version  ()");
    EXPECT_EQ(PanelOptions::versionLine({QStringLiteral("1.4"), std::nullopt}), "Version 1.4 ()");
    Options options;
    EXPECT_EQ(options.model->versionLine(), "Version 1.4 (77)");
    EXPECT_EQ(options.model->productName(), "Kavro");
}

// Brings the page into each state through the view models, then compares the rendering with the
// one kept under the case's name.
TEST(SafetyFilterScreens, GroupDisclaimerPasswordAlertAndVersion)
{
    struct Case {
        const char* name;
        DeviceIdiom idiom;
        std::function<void(Options&)> arrange;
    };
    const Case cases[] = {
        {"safety-group-desktop", DeviceIdiom::desktop, [](Options&) {}},
        {"safety-off-phone", DeviceIdiom::phone, [](Options& o) {
             // Disabled and then accepted, so the page shows the filter off with no disclaimer
             // over it.
             o.panel.disableWith(true);
             o.panel.safety->acceptSafetyDisclaimer();
         }},
        {"safety-disclaimer-phone", DeviceIdiom::phone, [](Options& o) { o.panel.disableWith(true); }},
        {"safety-password-desktop", DeviceIdiom::desktop,
         [](Options& o) { o.panel.safety->authenticateToDisableFilter(false); }},
        {"safety-password-wrong-desktop", DeviceIdiom::desktop, [](Options& o) {
             o.panel.safety->authenticateToDisableFilter(false);
             // The message is assigned directly, so the signal has to be emitted by hand
             // afterwards for listeners to read it again.
             o.panel.authenticator.failureMessage = QStringLiteral("Wrong password. Try again.");
             emit o.panel.authenticator.promptChanged();
         }},
        {"single-model-install-alert-tablet", DeviceIdiom::tablet, [](Options& o) {
             // Set off and then on, so the second call starts from an off switch and raises the
             // question.
             o.model->setDeleteOtherModelsBeforeInstall(false);
             o.model->setDeleteOtherModelsBeforeInstall(true);
         }},
    };
    for (const auto& c : cases) {
        Options options({}, c.idiom == DeviceIdiom::tablet);
        // Arranged before the screen exists, so the page loads straight into the state to be
        // compared.
        c.arrange(options);
        {
            // The inner scope destroys the screen, with its engine and bindings, before the view
            // models that its context properties point at.
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/SafetyFilterPage.qml")), c.idiom,
                [&](QQmlEngine& engine, ScreenKit&) {
                    engine.rootContext()->setContextProperty(QStringLiteral("safetyViewModel"), options.panel.safety.get());
                    engine.rootContext()->setContextProperty(QStringLiteral("optionsViewModel"), options.model.get());
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << c.name << ": " << screen.problems().toStdString();
            // checkScreen returns a description of the differences; an empty string means the
            // screen matches.
            const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
        }
        // Qt holds back deleteLater() until an event loop handles it. Sending those events here
        // clears one case's objects before the next screen is built.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Drives the real page with mouse events, to check the wiring between the switches and the view
// models and which item receives a press while the disclaimer is up.
TEST(SafetyFilterScreens, ClicksGoThroughTheViewModelAndTheDisclaimerIsModal)
{
    Options options;
    options.panel.authenticator.can = false;
    testsupport::ScreenUnderTest screen(
        QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/SafetyFilterPage.qml")), DeviceIdiom::phone,
        [&](QQmlEngine& engine, ScreenKit&) {
            engine.rootContext()->setContextProperty(QStringLiteral("safetyViewModel"), options.panel.safety.get());
            engine.rootContext()->setContextProperty(QStringLiteral("optionsViewModel"), options.model.get());
        });
    ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
    auto click = [&](const char* name) {
        QQuickItem* item = screen.find(QString::fromUtf8(name));
        EXPECT_TRUE(item) << name;
        // EXPECT_TRUE does not stop the function, so this return keeps a name that is not found
        // from being dereferenced below.
        if (!item)
            return;
        // The press goes to the window at the item's centre in scene coordinates, so whatever lies
        // on top receives it. The modal check below depends on that.
        QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        testsupport::runMainQueueUntilIdle();
    };
    // Reads the control's own checked state, which can differ from the view model's after a click
    // that was refused.
    auto switchChecked = [&](const char* name) { return screen.find(QString::fromUtf8(name))->property("checked").toBool(); };

    // Denied: the switch springs back on.
    click("safetyFilterSwitch");
    EXPECT_TRUE(options.panel.safety->filterOn());
    EXPECT_TRUE(switchChecked("safetyFilterSwitch"));

    // Allowed: off, and the disclaimer comes up over the startup row.
    options.panel.authenticator.can = true;
    click("safetyFilterSwitch");
    // One reason and not two: the denied click earlier recorded none.
    EXPECT_EQ(options.panel.authenticator.reasons.size(), 1u);
    options.panel.authenticator.answer(true);
    testsupport::runMainQueueUntilIdle();
    screen.grab();
    ASSERT_TRUE(screen.find(QStringLiteral("safetyDisclaimer.accept"))->isVisible());
    ASSERT_TRUE(screen.find(QStringLiteral("filterOnStartupSwitch"))->isVisible());

    // The press that dismisses the disclaimer lands on the startup switch's spot, and goes nowhere.
    std::vector<bool> startupWrites;
    // Records each announced startup value. Comparing the flag at the end alone would not show a
    // flip to true that the revert then overwrote.
    QObject::connect(options.panel.hub.get(), &GenerationContext::disableSafetyOnStartupChanged,
                     [&] { startupWrites.push_back(options.panel.hub->disableSafetyOnStartup()); });
    click("filterOnStartupSwitch");
    // A press that reached the startup switch would have added a true to this list.
    EXPECT_EQ(startupWrites, std::vector<bool>{false}) << "only the revert wrote the startup flag";
    EXPECT_TRUE(options.panel.safety->filterOn()) << "dismissed without accepting: on again";
    EXPECT_EQ(options.panel.storedStartup(), false) << "the startup switch was not flipped to true";
}
