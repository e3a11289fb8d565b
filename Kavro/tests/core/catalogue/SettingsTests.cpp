/*
 * Tests how Settings picks the selected model, which values it registers, and what each kind of
 * device gets by default. A test builds a SettingsApp, may adjust its parts, and then calls
 * services(), which creates the application once and reuses it. Stored choices live in a defaults
 * store that the tests reach both through parts and through Settings, so a write on one side shows
 * on the other.
 */
#include "core/shell/AppServices.h"
#include "core/catalogue/Settings.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"

#include <gtest/gtest.h>

using namespace Kavro;

namespace {

// Holds the parts of an application until the first services() call, so a test can still change
// the catalogue or the stored defaults. With bundled false the fixture catalogue is put in; with
// true, whatever appParts set stays.
struct SettingsApp {
    explicit SettingsApp(DeviceIdiom idiom, bool bundled = false)
        : parts(testsupport::appParts(root, testsupport::fixedProfile(idiom)))
    {
        if (!bundled)
            parts.builtInCatalogue = testsupport::fixtureCatalogue();
    }
    AppServices& services()
    {
        // Built on first use, so whatever must exist at start-up has to be in place before this
        // call.
        if (!app)
            app = std::make_unique<AppServices>(parts);
        return *app;
    }
    // Declaration order matters: parts is initialised from root, and destruction runs backwards,
    // so the application goes first, then its parts, then root.
    testsupport::TemporaryAppRoot root;
    AppServices::Parts parts;
    std::unique_ptr<AppServices> app;
};

}  // namespace

TEST(Settings, SelectedModelResolvesOnEveryReadWithTheDeviceDefaultAsFallback)
{
    // A stored value of nullopt leaves the key alone, while QString() stores an empty text; both
    // end at the device default.
    struct Case {
        const char* why;
        DeviceIdiom idiom;
        std::optional<QString> stored;  // nothing stored when empty
        std::string expected;
    };
    // An id counts only if the current device lists it, and letter case and spaces must match
    // exactly. A phone with coreml-fixture-7 stored therefore gets coreml-fixture-8, while the
    // stored text stays coreml-fixture-7.
    const Case cases[] = {
        {"first start on the desktop", DeviceIdiom::desktop, std::nullopt, "coreml-fixture-5"},
        {"first start on a phone", DeviceIdiom::phone, std::nullopt, "coreml-fixture-8"},
        {"first start on a tablet", DeviceIdiom::tablet, std::nullopt, "coreml-fixture-8"},
        {"a listed model", DeviceIdiom::desktop, QStringLiteral("coreml-fixture-7"), "coreml-fixture-7"},
        {"a listed model", DeviceIdiom::phone, QStringLiteral("coreml-fixture-0"), "coreml-fixture-0"},
        {"only the phone lists it", DeviceIdiom::desktop, QStringLiteral("coreml-fixture-8"), "coreml-fixture-5"},
        {"only the desktop lists it", DeviceIdiom::phone, QStringLiteral("coreml-fixture-7"), "coreml-fixture-8"},
        {"listed by neither", DeviceIdiom::desktop, QStringLiteral("coreml-fixture-9"), "coreml-fixture-5"},
        {"another letter case", DeviceIdiom::desktop, QStringLiteral("coreml-FIXTURE-7"), "coreml-fixture-5"},
        {"surrounding spaces", DeviceIdiom::phone, QStringLiteral(" coreml-fixture-0"), "coreml-fixture-8"},
        {"empty", DeviceIdiom::desktop, QString(), "coreml-fixture-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + (c.idiom == DeviceIdiom::desktop ? " (desktop)" : " (phone or tablet)"));
        SettingsApp app(c.idiom);
        if (c.stored)
            app.parts.defaults->set(Settings::modelKey, *c.stored);
        const Settings& settings = app.services().settings();
        EXPECT_EQ(settings.model().modelId, c.expected);
        // The stored text is left as it was.
        EXPECT_EQ(settings.defaults().stringForKey(Settings::modelKey),
                  c.stored ? *c.stored : QString::fromStdString(settings.defaultModel().modelId));
    }
}

TEST(Settings, TheFirstOfTwoEntriesWithOneIdWinsAndEquivalentTextsMatch)
{
    SettingsApp app(DeviceIdiom::desktop);
    // Takes the id of a fixture model, so two entries share it. Their ids cannot tell them apart,
    // which is why the check reads the short name.
    ModelInfo shadow = testsupport::sampleModel("coreml-fixture-6");
    shadow.isUserModel = true;
    shadow.modelShortName = "Imported twin";
    // The capital K matters: the Kelvin sign normalises to K and not to k, and matching is
    // otherwise sensitive to case.
    ModelInfo kelvin = testsupport::sampleModel("coreml-userK");
    kelvin.isUserModel = true;
    testsupport::installPackage(app.root.paths().sdModelsFolder(), shadow);
    testsupport::installPackage(app.root.paths().sdModelsFolder(), kelvin);
    app.parts.defaults->set(ModelCatalogue::userModelsKey, QByteArray::fromStdString(ModelInfo::encodeList({shadow, kelvin})));

    Settings& settings = app.services().settings();
    // The choice changes after Settings exists; model() resolves it again on each read, so the
    // next call sees it without a restart.
    settings.defaults().set(Settings::modelKey, QStringLiteral("coreml-fixture-6"));
    EXPECT_EQ(settings.model().modelShortName, "Imported twin");
    // U+212A KELVIN SIGN is canonically the letter K.
    settings.defaults().set(Settings::modelKey, QStringLiteral("coreml-user\u212A"));
    EXPECT_EQ(settings.model().modelId, "coreml-userK");
}

TEST(Settings, RegistersItsThreeDefaultsWithoutStoringThem)
{
    for (DeviceIdiom idiom : {DeviceIdiom::desktop, DeviceIdiom::phone}) {
        SettingsApp app(idiom);
        const UserDefaults& defaults = app.services().settings().defaults();
        EXPECT_EQ(defaults.stringForKey(Settings::modelKey),
                  idiom == DeviceIdiom::desktop ? QStringLiteral("coreml-fixture-5") : QStringLiteral("coreml-fixture-8"));
        EXPECT_EQ(defaults.boolForKey(Settings::safetyCheckerDisclaimerKey), false);
        EXPECT_EQ(defaults.integerForKey(Settings::computeUnitsKey), -1);
        // Registered values answer reads only; removing a key brings them back.
        app.parts.defaults->set(Settings::computeUnitsKey, std::int64_t(2));
        EXPECT_EQ(defaults.integerForKey(Settings::computeUnitsKey), 2);
        app.parts.defaults->removeObject(Settings::computeUnitsKey);
        EXPECT_EQ(defaults.integerForKey(Settings::computeUnitsKey), -1);
    }
}

TEST(Settings, EachDeviceDefaultsToItsBuildOfTheMakersArtistModel)
{
    // The expected ids and weights do not come from the fixture, so both applications are built
    // with bundled set to true. Each has its own root and parts.
    SettingsApp desktop(DeviceIdiom::desktop, true);
    SettingsApp phone(DeviceIdiom::phone, true);
    const ModelInfo macDefault = desktop.services().settings().model();
    const ModelInfo phoneDefault = phone.services().settings().model();
    EXPECT_EQ(macDefault.parentId, "kavroArtist");
    EXPECT_TRUE(macDefault.supportsControlNet);
    EXPECT_EQ(macDefault.zipWeight, 1.6);
    // The suffix ties the two ids together, so renaming the desktop entry without its phone
    // counterpart fails here.
    EXPECT_EQ(phoneDefault.modelId, macDefault.modelId + "_nocn");
    EXPECT_FALSE(phoneDefault.supportsControlNet);
    EXPECT_EQ(phoneDefault.zipWeight, 0.9);
    // Each is offered by its own device, the phone's first.
    EXPECT_EQ(phone.services().catalogue().allModels()->front(), phoneDefault);
    // The desktop lists its default but the phone does not, so a desktop id carried over to a
    // phone would fall back to the phone's own default.
    EXPECT_TRUE(desktop.services().catalogue().model(macDefault.modelId));
    EXPECT_FALSE(phone.services().catalogue().model(macDefault.modelId));
}
