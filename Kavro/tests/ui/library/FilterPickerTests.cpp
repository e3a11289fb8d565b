/*
 * Checks the filter picker twice over: the style object alone, by setting its properties and
 * reading back texts, symbols, sizes and colours, and then the rendered QML page for two idioms in
 * both colour schemes. The rule tests use nothing but the style object. The screen test builds app
 * services over a temporary root and lends one filter model and two settings objects to each page,
 * so the option chosen before the loops holds for every picture.
 */
#include "core/shell/AppServices.h"
#include "core/catalogue/FilteredModels.h"
#include "core/network/NetworkSettings.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/library/FilterPickerStyle.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QQmlContext>

#include <gtest/gtest.h>

using Kavro::DeviceIdiom;
using Kavro::FilterPickerStyle;

namespace {

// Serves as the key for symbol(), so it must match the second entry of options() letter for
// letter; a text that is no option gives an empty symbol.
const QString installed = QStringLiteral("Models installed on-device");

TEST(FilterPickerRules, LabelsAndSymbolsPerOption)
{
    FilterPickerStyle style;
    EXPECT_EQ(style.options(), (QStringList{"All models", "Models installed on-device", "Artistic models",
                                            "Photorealistic models", "LCM & SDXL-Turbo models"}));
    // Labels and symbols run parallel to options() by index: the first option has a label and no
    // symbol, the others a symbol and no label.
    EXPECT_EQ(style.labels(), (QStringList{"All", "", "", "", ""}));
    EXPECT_EQ(style.symbols(), (QStringList{"", "iphone", "theatermask.and.paintbrush.fill", "camera.fill", "bolt.fill"}));

    // The rows share one style object, so each sets all four flags; a flag left out would carry
    // over from the row before. Remote generation replaces the device symbol only while worker
    // mode is off: on a tablet it gives "atom", and with worker mode on as well "ipad" again.
    const struct {
        const char* why;
        bool mac, pad, remoteGen, worker;
        const char* symbol;
    } rows[] = {
        {"phone", false, false, false, false, "iphone"},
        {"tablet", false, true, false, false, "ipad"},
        {"desktop shows the phone", true, false, false, false, "iphone"},
        {"artist mode", false, false, true, false, "atom"},
        {"artist mode on a tablet", false, true, true, false, "atom"},
        {"worker mode brings the device back", false, true, true, true, "ipad"},
        {"worker mode without remote generation", false, false, false, true, "iphone"},
    };
    for (const auto& row : rows) {
        style.setProperty("isMacCatalystApp", row.mac);
        style.setProperty("isPadIdiom", row.pad);
        style.setProperty("useRemoteGen", row.remoteGen);
        style.setProperty("remoteWorkerModeIsOn", row.worker);
        EXPECT_EQ(style.symbol(installed), row.symbol) << row.why;
        // The list has to follow the flags just as the single lookup does; index 1 is the place of
        // `installed` in options().
        EXPECT_EQ(style.symbols().at(1), row.symbol) << row.why;
    }
    EXPECT_EQ(style.symbol(QStringLiteral("Downloaded")), "") << "unknown texts show nothing";
}

TEST(FilterPickerRules, SizesAndColours)
{
    FilterPickerStyle style;
    const struct {
        bool mac;
        double height, font, margin;
    } sizes[] = {{false, 28, 14, 4}, {true, 24, 11, 2}};
    for (const auto& row : sizes) {
        style.setProperty("isMacCatalystApp", row.mac);
        EXPECT_EQ(style.itemHeight(), row.height);
        EXPECT_EQ(style.fontSize(), row.font);
        EXPECT_EQ(style.labelMargin(), row.margin);
    }
    EXPECT_EQ(style.rowRadius(), 6);
    EXPECT_EQ(style.itemRadius(), 5);
    EXPECT_EQ(style.backgroundOpacity(true), 1);
    EXPECT_EQ(style.backgroundOpacity(false), 0.01);

    style.setProperty("isDark", false);
    EXPECT_EQ(style.labelColor(true), QColor(Qt::white));
    // Alpha 153 of 255 is 60 percent. Only the unselected text depends on the scheme; the selected
    // one is white in both.
    EXPECT_EQ(style.labelColor(false), QColor(60, 60, 67, 153)) << "secondary in the light scheme";
    // rgb() leaves the alpha out, so this compares the base colour only. The alpha is checked
    // apart below, with a tolerance because QColor stores it as an integer.
    EXPECT_EQ(style.rowBackground().rgb(), QColor(Qt::black).rgb());
    style.setProperty("isDark", true);
    EXPECT_EQ(style.labelColor(true), QColor(Qt::white));
    EXPECT_EQ(style.labelColor(false), QColor(Qt::white)) << "primary in the dark scheme";
    EXPECT_EQ(style.rowBackground().rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(style.rowBackground().alphaF(), 0.06, 0.005);
}

TEST(FilterPickerScreens, BothProfilesInBothSchemes)
{
    // Declared first and so destroyed last: the services are built from parts that come from this
    // root.
    testsupport::TemporaryAppRoot root;
    auto parts = testsupport::appParts(root);
    parts.builtInCatalogue = testsupport::fixtureCatalogue();
    Kavro::AppServices services(std::move(parts));
    Kavro::RemoteGenSettings remoteGen;
    Kavro::RemoteWorkerSettings remoteWorker(services.defaults());
    Kavro::FilteredModels& filtered = services.filteredModels();
    filtered.setModelFilterOption(Kavro::ModelFilterOption::isArtistic);

    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        for (const bool dark : {false, true}) {
            {
                testsupport::ScreenUnderTest screen(
                    QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/FilterPickerPage.qml")), idiom,
                    [&](QQmlEngine& engine, Kavro::ScreenKit& kit) {
                        kit.colorScheme().setOverride(dark);
                        // The engine does not take ownership of context objects, so they have to
                        // outlive the screen.
                        engine.rootContext()->setContextProperty(QStringLiteral("testFilteredModels"), &filtered);
                        engine.rootContext()->setContextProperty(QStringLiteral("testRemoteGenSettings"), &remoteGen);
                        engine.rootContext()->setContextProperty(QStringLiteral("testRemoteWorkerSettings"), &remoteWorker);
                    });
                ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
                // The fills count from 0 like options(): 2 is "Artistic models", selected above,
                // and 3 is "Photorealistic models".
                QQuickItem* selected = screen.find(QStringLiteral("filterPicker.fill2"));
                QQuickItem* other = screen.find(QStringLiteral("filterPicker.fill3"));
                ASSERT_TRUE(selected && other);
                auto centre = [](QQuickItem* item) {
                    // Only the height is halved; the point lies 4 units in from the left edge, in
                    // scene coordinates.
                    return item->mapToScene(QPointF(4, item->height() / 2)).toPoint();
                };
                const std::string name = std::string("filter-picker-") + testsupport::profileName(idiom) +
                                         (dark ? "-dark" : "-light");
                const std::string differences = testsupport::checkScreen(
                    screen, name, {{"selectedFill", centre(selected)}, {"otherFill", centre(other)}}, screenPaths);
                EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
            }
            // The block above has destroyed the screen; this carries out pending deleteLater()
            // calls, so no leftovers live on into the next pass.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

}  // namespace
