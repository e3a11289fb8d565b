/*
 * Checks the shared parts of the screens at two levels. Plain functions and small state objects
 * (looks, formatting, wording, spring, scrolling) are called directly, mostly over tables of rows
 * whose text names the row that failed. Whole QML pages are loaded by screenPage into a
 * ScreenUnderTest, driven through its window and kit, and handed to checkScreen, which returns the
 * differences as text, empty when there are none. The application palette and the defaults behind
 * FileDialogPlaces outlive a single test, so the tests that change them put them back before they
 * end.
 */
#include "platform/ConsoleLog.h"
#include "testsupport/ScreenCheck.h"
#include "platform/UserDefaults.h"
#include "ui/kit/FileDialogPlaces.h"
#include "ui/kit/WheelScroll.h"
#include "ui/kit/IconGlyphs.h"
#include "ui/startup/IntroLogo.h"
#include "ui/kit/Motion.h"
#include "ui/kit/PlatformWording.h"
#include "ui/controls/HelpContent.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/picker/ModelRowRules.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/kit/ScreenImages.h"
#include "ui/kit/Theme.h"
#include "ui/kit/ViewHelpers.h"
#include "ScreenPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QRawFont>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using namespace Kavro;

namespace {

// The folder is a string macro set by the build and joined to "/" as adjacent literals, so it must
// stay a literal and not become a variable. The file name is read as Latin-1.
QUrl screenPage(const char* file)
{
    return QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/") + QLatin1String(file));
}

}  // namespace

// Black is drawn at 0.8 whatever else is asked. Another colour takes opacityBack when forced and
// 0.9 when not. The 0.25 inset appears in the rows that are forced and have a clear border; the
// unforced rows with a red border have 0. The radius passes through unchanged, with 3 for an
// absent one.
TEST(ScreenKitBlackButton, OpacityInsetAndRadiusRules)
{
    const QColor black(Qt::black), purple(0x5B, 0x3F, 0xD9), clear(Qt::transparent), red(Qt::red);
    struct Row {
        const char* why;
        std::optional<double> radius;
        QColor color, border;
        bool forced;
        double opacityBack;
        BlackButtonLook expected;
    };
    const Row rows[] = {
        {"black ignores a forced opacity", 5, black, clear, true, 1, {0.8, 5, 0.25}},
        {"black unforced", 5, black, red, false, 0.3, {0.8, 5, 0}},
        {"forced non-black takes opacityBack", 5, purple, clear, true, 1, {1, 5, 0.25}},
        {"forced non-black, half", 5, purple, clear, true, 0.5, {0.5, 5, 0.25}},
        {"unforced non-black", 5, purple, red, false, 1, {0.9, 5, 0}},
        {"absent radius is 3", std::nullopt, purple, red, false, 1, {0.9, 3, 0}},
    };
    for (const auto& row : rows) {
        const auto look = blackButtonLook(row.radius, row.color, row.border, row.forced, row.opacityBack);
        EXPECT_DOUBLE_EQ(look.backgroundOpacity, row.expected.backgroundOpacity) << row.why;
        EXPECT_DOUBLE_EQ(look.cornerRadius, row.expected.cornerRadius) << row.why;
        EXPECT_DOUBLE_EQ(look.inset, row.expected.inset) << row.why;
    }

    // QML passes an absent radius as undefined or null.
    BlackButtonStyle style;
    // A null QVariant must read as "absent" and give 3, not convert to a radius of 0.
    style.setProperty("radius", QVariant::fromValue(nullptr));
    EXPECT_DOUBLE_EQ(style.cornerRadius(), 3);
    style.setProperty("radius", 7.5);
    EXPECT_DOUBLE_EQ(style.cornerRadius(), 7.5);
}

// A break goes after "://" and after each dot, slash, underscore, "?", "=" and "&" inside an
// address. None goes between the characters of "://", and none after a full stop that ends the
// address, as after "zip". Words outside an address keep their dots and underscores unbroken, as
// the first row shows, and a space ends the address, so two in one text are handled separately.
TEST(ScreenKitAddresses, AnAddressBreaksBetweenItsPartsAndTheRestStaysAsWritten)
{
    // U+200B, the zero-width space: a line may wrap there, yet nothing is drawn.
    const QString z(QChar(0x200B));
    struct Row {
        QString text;
        QString expected;
    };
    const Row rows[] = {
        {"no address here_at-all.", "no address here_at-all."},
        {"at: http://models.example.org/bucket/v1_6bit_compiled.zip.",
         "at: http://" + z + "models." + z + "example." + z + "org/" + z + "bucket/" + z + "v1_" + z + "6bit_" + z
             + "compiled." + z + "zip."},
        {"https://a/b?x=1&y=2 and https://c/d", "https://" + z + "a/" + z + "b?" + z + "x=" + z + "1&" + z + "y="
                                                    + z + "2 and https://" + z + "c/" + z + "d"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(breakableAddresses(row.text), row.expected) << row.text.toStdString();
        // Taking the breaks out again must give the input back, which catches a lost or altered
        // character even where the expected string was written with the same slip.
        EXPECT_EQ(breakableAddresses(row.text).remove(z), row.text) << "only the breaks are added";
    }
}

// Heights are kept per reporting object and summed: 100 + 50 = 150, then 80 in place of 100 gives
// 130.
TEST(ScreenKitHeightReport, SumsReportsAndForgetsDestroyedReporters)
{
    ViewHeightReport report;
    EXPECT_EQ(report.height(), 0) << "no report gives the default";
    QObject first, second;
    // On the heap, unlike the other two, so that it can be destroyed while the report is still in
    // use.
    auto* third = new QObject;
    report.report(&first, 100);
    report.report(&second, 50);
    EXPECT_EQ(report.height(), 150);
    report.report(&first, 80);
    EXPECT_EQ(report.height(), 130) << "a second report replaces the first of the same view";
    report.report(third, 20);
    // Destroyed without a withdraw: its 20 must leave the sum, 150 back to 130. Otherwise a view
    // that has gone would hold its space for good.
    delete third;
    EXPECT_EQ(report.height(), 130);
    report.withdraw(&first);
    report.withdraw(&second);
    EXPECT_EQ(report.height(), 0);
}

namespace {

// Gives the manager a fixed screen height to measure frames against. The tests emit the inherited
// signals on it directly, in place of a real keyboard.
class FakeKeyboard final : public KeyboardEvents {
public:
    double screenHeight() const override { return 844; }
};

}  // namespace

TEST(ScreenKitKeyboardManager, OnlyWillShowWithAFrameChangesIt)
{
    FakeKeyboard keyboard;
    KeyboardManager manager(&keyboard);
    QSignalSpy heightChanges(&manager, &KeyboardManager::keyboardHeightChanged);
    EXPECT_FALSE(manager.isVisible());
    EXPECT_EQ(manager.keyboardHeight(), 0);

    // Neither an empty QVariant nor a string holds a rectangle, so the manager must keep its state
    // and also stay silent: a needless height signal would make bound layouts work again.
    emit keyboard.willShow(QVariant());  // no end frame
    emit keyboard.willShow(QStringLiteral("not a rectangle"));
    EXPECT_FALSE(manager.isVisible());
    EXPECT_EQ(heightChanges.count(), 0);

    // The frame's top is at 544 on a screen 844 high, which leaves 844 - 544 = 300 covered.
    emit keyboard.willShow(QRectF(0, 544, 390, 300));
    EXPECT_TRUE(manager.isVisible());
    EXPECT_EQ(manager.keyboardHeight(), 300);

    emit keyboard.didHide();
    EXPECT_TRUE(manager.isVisible()) << "hiding is not observed";
    EXPECT_EQ(manager.keyboardHeight(), 300);

    // The rectangle is still 300 high, but its top is at 844, the screen's bottom edge, so nothing
    // is covered. The height therefore has to follow the frame's position and not just its size.
    // This is also how the manager gets back to hidden, as didHide changes nothing.
    emit keyboard.willShow(QRectF(0, 844, 390, 300));  // ends below the screen
    EXPECT_FALSE(manager.isVisible());
    EXPECT_EQ(manager.keyboardHeight(), 0);
}

// The spring's value is compared with a numerical solution of the same equation, so an error in
// its formula can't hide in expected numbers derived from that formula.
TEST(ScreenKitSpring, MatchesAnIntegratedOscillator)
{
    // x'' + 9x' + 95(x - 1) = 0 from rest at 0, integrated with classic RK4.
    const double dt = 1e-4;
    double x = 0, v = 0, peak = 0;
    auto acceleration = [](double position, double velocity) { return -9 * velocity - 95 * (position - 1); };
    double worst = 0;
    // Time is step * dt and not a running sum, which would gather rounding error over some 20,000
    // steps. x is advanced before the comparison, so both sides stand at the same moment.
    for (int step = 1; step * dt <= 2.0; ++step) {
        // All four slopes start from the x and v of the step's beginning; neither may be updated
        // until k4 is known, or the method loses its accuracy.
        const double k1x = v, k1v = acceleration(x, v);
        const double k2x = v + dt / 2 * k1v, k2v = acceleration(x + dt / 2 * k1x, v + dt / 2 * k1v);
        const double k3x = v + dt / 2 * k2v, k3v = acceleration(x + dt / 2 * k2x, v + dt / 2 * k2v);
        const double k4x = v + dt * k3v, k4v = acceleration(x + dt * k3x, v + dt * k3v);
        x += dt / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
        v += dt / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
        peak = std::max(peak, x);
        worst = std::max(worst, std::abs(introSpring.value(step * dt) - x));
    }
    EXPECT_LT(worst, 1e-3);
    // The closed form agrees: the peak comes at pi / sqrt(95 - 20.25), about 0.363 s, where the
    // overshoot is exp(-4.5 * 0.363), about 0.195.
    EXPECT_NEAR(peak - 1, 0.196, 0.003) << "the overshoot";

    // Played as an easing curve: starts at 0, ends at exactly 1, settled within the tolerance.
    const QEasingCurve curve = introSpringEasing();
    // The oscillator itself only approaches 1, so the curve has to be pinned at its end, or an
    // animation would stop slightly off its target. The check at 0.999 makes sure that this last
    // jump is too small to see.
    EXPECT_EQ(curve.valueForProgress(0), 0);
    EXPECT_EQ(curve.valueForProgress(1), 1);
    EXPECT_NEAR(curve.valueForProgress(0.999), 1, 1e-3);
    // 20.25 is (9 / 2) squared, from the damping, so the bracket is the time of the first peak in
    // seconds. Dividing by the duration in seconds turns it into the 0 to 1 progress that an
    // easing curve takes.
    const double peakProgress = (M_PI / std::sqrt(95 - 20.25)) / (introSpringDurationMs() / 1000.0);
    EXPECT_NEAR(curve.valueForProgress(peakProgress), peak, 2e-3);
}

TEST(ScreenKitFormat, CRoundingAndOnlyOneNumericConversion)
{
    struct Row {
        const char* format;
        double value;
        const char* expected;
    };
    // 0.25 is exact in binary, so C rounds the tie to the even digit, 0.2; 0.35 is stored slightly
    // below its value and gives 0.3. A %d takes the rounded value, 99.6 to 100, and does not cut
    // it to 99. In "%05.1f" the width of 5 counts the sign and the point, hence "-01.2". A format
    // without exactly one numeric conversion, or a NaN for %d, gives an empty string.
    const Row rows[] = {
        {"%.1f", 0.25, "0.2"},  // Qt's asprintf gives 0.3
        {"%.1f", 0.35, "0.3"},
        {"%.2f", 7.5, "7.50"},
        {"Guidance %.1f", 8.5, "Guidance 8.5"},
        {"%d%%", 99.6, "100%"},
        {"%05.1f", -1.25, "-01.2"},
        {"%s", 1, ""},           // would read a missing pointer
        {"%.1f %.1f", 1, ""},    // two conversions, one value
        {"%n", 1, ""},
        {"plain", 1, ""},
        {"%d", std::nan(""), ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(formatNumber(QString::fromUtf8(row.format), row.value).toStdString(), row.expected) << row.format;
    EXPECT_EQ(cFormat("%.1f", 0.25).toStdString(), "0.2");
}

TEST(ScreenKitColorScheme, FollowsThePaletteUnlessOverridden)
{
    // The palette belongs to the whole application, so it is saved here and put back below; a dark
    // one left behind would change the colours of later tests.
    const QPalette original = QGuiApplication::palette();
    ColorScheme scheme;
    Theme theme(scheme);
    QSignalSpy changes(&theme, &Theme::changed);

    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QGuiApplication::setPalette(dark);
    EXPECT_TRUE(scheme.isDark());
    EXPECT_EQ(theme.errorRed(), QColor(0xFF, 0x5A, 0x5A));

    // The application's palette is still dark here, so a light theme shows that the override wins.
    scheme.setOverride(false);
    EXPECT_FALSE(theme.isDark());
    EXPECT_EQ(theme.errorRed(), QColor(0xD9, 0x3A, 0x3A));
    QGuiApplication::setPalette(original);
    // One change for the dark palette and one for the override. It is a lower bound because
    // putting the palette back may signal once more.
    EXPECT_GE(changes.count(), 2);
    EXPECT_FALSE(theme.color(QStringLiteral("noSuchColour")).isValid());
}

TEST(ScreenKitMaterial, StylesFollowTheirSchemeAndThickness)
{
    // A thinner material lets more of what is behind it through, so its fill has the lower alpha.
    EXPECT_LT(materialFill("systemUltraThinMaterial", false).alphaF(), materialFill("systemThickMaterial", false).alphaF());
    EXPECT_GT(materialFill("systemMaterialLight", true).lightness(), 200) << "a Light style ignores a dark scheme";
    EXPECT_LT(materialFill("systemMaterialDark", false).lightness(), 50);
    // A style without Light or Dark in its name follows the scheme, so under a dark one it must
    // equal the fixed Dark style. A name that isn't known falls back to systemMaterial, not to an
    // invalid colour.
    EXPECT_EQ(materialFill("systemMaterial", true), materialFill("systemMaterialDark", false));
    EXPECT_EQ(materialFill("bogus", false), materialFill("systemMaterial", false));
}

TEST(ScreenKitIcons, EveryNameInOurQmlHasAGlyphInTheFont)
{
    QFile fontFile(iconFontResource);
    ASSERT_TRUE(fontFile.open(QIODevice::ReadOnly)) << "the icon font is compiled in";
    // A raw font answers for itself alone, without the fallback fonts that a QFont would bring in,
    // so a glyph missing from the icon font can't be covered by another font.
    const QRawFont font(fontFile.readAll(), 24);
    ASSERT_TRUE(font.isValid());
    for (const auto& glyph : iconGlyphs())
        EXPECT_TRUE(font.supportsCharacter(glyph.codepoint)) << glyph.symbolName;
    // Each name must be strictly greater than the one before by strcmp, which rules out duplicates
    // as well as wrong order. A new glyph has to go in at its sorted place.
    for (std::size_t i = 1; i < iconGlyphs().size(); ++i)
        EXPECT_LT(std::strcmp(iconGlyphs()[i - 1].symbolName, iconGlyphs()[i].symbolName), 0) << "sorted for lookup";

    // Every `Icon { name: "..." }` and `icon: "..."` in the app's and the tests' QML.
    static const QRegularExpression iconName(QStringLiteral(R"(Icon\s*\{[^}]*?\bname:\s*"([^"]*)\")"));
    // Counts the names found. A wrong folder gives an iterator with no files and no error, so
    // without the count the scan could pass having checked nothing.
    int names = 0;
    for (const char* folder : {KAVRO_QML_DIR, KAVRO_SCREEN_PAGES_DIR, KAVRO_SCREEN_PAGES_DIR "/../quick"}) {
        QDirIterator files(QString::fromUtf8(folder), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            auto matches = iconName.globalMatch(QString::fromUtf8(file.readAll()));
            while (matches.hasNext()) {
                const QString name = matches.next().captured(1);
                ++names;
                EXPECT_FALSE(iconGlyph(name).isEmpty()) << name.toStdString() << " in " << file.fileName().toStdString();
            }
        }
    }
    EXPECT_GT(names, 0);
    EXPECT_TRUE(iconGlyph(QStringLiteral("no.such.symbol")).isEmpty());
}

TEST(ScreenKitImages, HandlesServeAtDisplaySizeWhileHeld)
{
    auto registry = std::make_shared<ImageHandleRegistry>();
    ScreenImageProvider provider(registry);
    QImage pixels(400, 200, QImage::Format_RGBA8888);
    pixels.fill(QColor(10, 20, 30));
    // The test holds the one owning pointer to the handle, which lets the reset below show whether
    // the registry keeps another.
    auto handle = std::make_shared<const QImage>(pixels);

    const QUrl url = registry->publish(handle);
    EXPECT_EQ(url.scheme(), "image");
    EXPECT_EQ(registry->publish(handle), url) << "one handle, one address";
    const QString id = url.path().mid(1);

    QSize size;
    const QImage full = provider.requestImage(id, &size, QSize());
    EXPECT_EQ(size, QSize(400, 200));
    // Equal pixel addresses prove that nothing was copied. constBits is needed here, since bits
    // would detach a shared image and make the addresses differ.
    EXPECT_EQ(full.constBits(), handle->constBits()) << "full size shares the pixels";
    // The scale is the smaller of 100 / 400 and 100 / 200, so 0.25, which gives 100 by 50.
    const QImage shown = provider.requestImage(id, &size, QSize(100, 100));
    EXPECT_EQ(shown.size(), QSize(100, 50)) << "scaled to fit, aspect kept";
    // A 0 leaves that side free. Fitting to a width of 800 would double the picture, so the
    // original comes back instead.
    EXPECT_EQ(provider.requestImage(id, &size, QSize(800, 0)).constBits(), handle->constBits()) << "never enlarged";

    const QUrl blurred = registry->publish(handle, 4);
    const QImage soft = provider.requestImage(blurred.path().mid(1), &size, QSize(100, 0));
    EXPECT_EQ(soft.size(), QSize(100, 50));
    EXPECT_EQ(soft.pixelColor(50, 25), QColor(10, 20, 30)) << "a flat picture stays flat";

    // The pixels live on in the QImage copies above, but the handle itself is gone, and its
    // address must stop working with it.
    handle.reset();
    EXPECT_TRUE(provider.requestImage(id, &size, QSize()).isNull()) << "released handles are not kept alive";
    EXPECT_TRUE(provider.requestImage(QStringLiteral("nonsense"), &size, QSize()).isNull());
}

// The side is odd so that (10, 10) is the exact centre and points two pixels to either side can be
// compared. The corner is ten pixels away, five times the radius, and must stay black.
TEST(ScreenKitImages, BlurSpreadsAPointSymmetrically)
{
    QImage image(21, 21, QImage::Format_RGBA8888);
    image.fill(Qt::black);
    image.setPixelColor(10, 10, Qt::white);
    const QImage soft = blurredImage(image, 2);
    EXPECT_LT(soft.pixelColor(10, 10).red(), 255);
    EXPECT_GT(soft.pixelColor(12, 10).red(), 0);
    EXPECT_EQ(soft.pixelColor(8, 10), soft.pixelColor(12, 10));
    EXPECT_EQ(soft.pixelColor(10, 8), soft.pixelColor(10, 12));
    EXPECT_EQ(soft.pixelColor(0, 0).red(), 0);
}

// appeared flips the state and doesn't set it, so a splash must call it once. In the sheet form
// the image starts transparent while its scale and the word are already at 1.
TEST(ScreenKitIntroLogo, FormsSizesAndToggles)
{
    IntroLogoState splash;
    splash.setProperty("isIntro", true);
    EXPECT_EQ(splash.imageScale(), 0) << "the splash starts hidden";
    EXPECT_EQ(splash.imageOpacity(), 0);
    EXPECT_EQ(splash.wordOpacity(), 0);
    splash.appeared();
    EXPECT_EQ(splash.imageScale(), 1);
    EXPECT_EQ(splash.imageOpacity(), 1);
    EXPECT_EQ(splash.wordOpacity(), 1);
    splash.appeared();
    EXPECT_EQ(splash.imageOpacity(), 0) << "a second appearance toggles back (screens never do it)";

    IntroLogoState sheet;
    EXPECT_EQ(sheet.imageScale(), 1) << "the sheet form never scales";
    EXPECT_EQ(sheet.imageOpacity(), 0);
    EXPECT_EQ(sheet.wordOpacity(), 1);
    EXPECT_EQ(sheet.side(), 90);

    // The compact side is three quarters of the usual 90.
    const auto compact = introLogoSizes(true);
    EXPECT_EQ(compact.side, 67.5);
    EXPECT_EQ(compact.cornerRadius, 15);
    EXPECT_EQ(compact.wordSize, 11);
    EXPECT_EQ(compact.spacing, 10);
}

TEST(ScreenKitEndEditing, TakesFocusFromTextFields)
{
    testsupport::ScreenUnderTest screen(screenPage("TextFieldPage.qml"), DeviceIdiom::phone);
    ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
    QQuickItem* field = screen.find(QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    // An item gets active focus only while its window has focus, so the window is activated first.
    screen.window().requestActivate();
    field->forceActiveFocus();
    // Without this the last check would also pass for a field that never had focus.
    ASSERT_TRUE(field->hasActiveFocus());
    InputMethodTextEditing().endEditing();
    EXPECT_FALSE(field->hasActiveFocus());
}

TEST(ScreenKitScreens, KitPageInEveryProfile)
{
    for (const DeviceIdiom idiom : testsupport::allProfiles) {
        for (const bool zoom : {false, true}) {
            testsupport::ScreenUnderTest screen(screenPage("ScreenKitPage.qml"), idiom, {},
                                                {{QStringLiteral("zoomShown"), zoom}});
            // Profile and zoom both go into the name, so that the states of the page are kept
            // apart.
            const std::string name = std::string("kit-") + testsupport::profileName(idiom) + (zoom ? "-zoom" : "");
            const QSize size = testsupport::windowSize(idiom);
            // The second probe is one pixel in from the last row and column, so it depends on the
            // window size of each profile.
            const std::vector<testsupport::PixelProbe> probes{
                // The black button's fill at 0.8 over the window, and the sheet's cover when zoomed.
                {QStringLiteral("blackButtonFill"), QPoint(19, 170)},
                {QStringLiteral("bottomRight"), QPoint(size.width() - 2, size.height() - 2)},
            };
            const std::string differences = testsupport::checkScreen(screen, name, probes, screenPaths);
            EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
        }
    }
}

TEST(ScreenKitScreens, HelpPopovers)
{
    struct Case {
        const char* name;
        const char* helpName;
        DeviceIdiom idiom;
    };
    const Case cases[] = {
        {"help-prompt-phone", "prompt", DeviceIdiom::phone},
        {"help-prompt-desktop", "prompt", DeviceIdiom::desktop},
        {"help-singleModelInstall-tablet", "singleModelInstall", DeviceIdiom::tablet},
    };
    for (const auto& c : cases) {
        testsupport::ScreenUnderTest screen(screenPage("HelpPage.qml"), c.idiom, {},
                                            {{QStringLiteral("helpName"), QString::fromUtf8(c.helpName)}});
        const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
    }
}

namespace {

// What this build does not run on, or does not have: a phone's habits and places, a Mac's, chips
// other than the CPU, and the tabs, bars and buttons of other builds. "CPU Only" is the one
// processing-units name without them; the desktop renames all four alike.
const QRegularExpression& foreignWords()
{
    // Word boundaries keep "Mac" from matching inside "machine" and "tap" inside "tape". The
    // 'Model' tab and the bolt stand outside that group because a boundary needs a letter, digit
    // or underscore on one side. "CPU Only" is anchored and matches just as a whole text, so a
    // sentence that contains it is accepted.
    static const QRegularExpression foreign(
        QStringLiteral("\\b(tap|taps|tapping|double-tap|Wi-Fi|iOS|iPhone|iPad|macOS|Mac|Mac App Store|Photo Library|"
                       "Core ML|your device|GPU|Neural Engine|Advanced tab|Control Bar|Toolbar|Finder|M1|M2|"
                       "Real-Time)\\b|'Model' tab|\u26a1|^CPU Only$"),
        QRegularExpression::CaseInsensitiveOption);
    return foreign;
}

}  // namespace

TEST(ScreenKitWording, TheDesktopSaysItsOwnWordsOnlyWherePhonesAreNamed)
{
    const QRegularExpression& foreign = foreignWords();
    ASSERT_FALSE(desktopRewordings().empty());
    for (const Rewording& row : desktopRewordings()) {
        const QString text = QString::fromUtf8(row.text);
        const QString desktop = QString::fromUtf8(row.desktopText);
        // Checked both ways: a row whose original names nothing foreign has no reason to exist,
        // and a replacement must not bring in another foreign word.
        EXPECT_TRUE(foreign.match(text).hasMatch()) << "reworded for a reason: " << row.text;
        EXPECT_FALSE(foreign.match(desktop).hasMatch()) << row.desktopText;
        EXPECT_EQ(wordedFor(DeviceIdiom::desktop, text), desktop);
        EXPECT_EQ(wordedFor(DeviceIdiom::phone, text), text) << "phones keep the text as it stands";
        EXPECT_EQ(wordedFor(DeviceIdiom::tablet, text), text);
        EXPECT_EQ(text.startsWith(QLatin1Char('\n')), desktop.startsWith(QLatin1Char('\n')))
            << "a piece of a composed text keeps its joints: " << row.text;
        EXPECT_EQ(text.endsWith(QLatin1Char('\n')), desktop.endsWith(QLatin1Char('\n'))) << row.text;
    }
    EXPECT_EQ(wordedFor(DeviceIdiom::desktop, QStringLiteral("Imagine")), "Imagine") << "any other text is as written";

    // The screens ask through the kit, which knows the profile.
    testsupport::KitDoubles doubles;
    // One engine for each profile, as a kit is installed per engine. They are declared after the
    // doubles and so destroyed before them, while the parts given to them still exist.
    QQmlEngine desktopEngine;
    QQmlEngine phoneEngine;
    const QString offer = QStringLiteral("Add From\nPhoto Library");
    EXPECT_EQ(ScreenKit::install(desktopEngine, doubles.parts(DeviceIdiom::desktop)).worded(offer), "Add From\nFiles");
    EXPECT_EQ(ScreenKit::install(phoneEngine, doubles.parts(DeviceIdiom::phone)).worded(offer), offer);
}

TEST(ScreenKitWording, LongTextsAreRewordedPieceByPiece)
{
    const QRegularExpression& foreign = foreignWords();
    // Every help text the desktop shows, the Single Model Install alert and the rows' notice.
    QStringList desktopTexts;
    // The phone texts are the counter-check: the pattern must find something in them, or finding
    // nothing in the desktop texts would mean little.
    QStringList phoneTexts;
    for (const QString& name : HelpContent::names()) {
        desktopTexts << HelpContent::entry(name, true).markdown;
        phoneTexts << HelpContent::entry(name, false).markdown;
    }
    for (const QString& name : ModelsHelp::names())
        desktopTexts << ModelsHelp::entry(name, true).markdown;
    // The alert holds a foreign piece within a longer text, so it goes through rewordedWithin;
    // wordedFor is for a text that is replaced as a whole.
    const QString alert = PanelOptions::singleModelInstallAlertMessage();
    desktopTexts << rewordedWithin(DeviceIdiom::desktop, alert);
    desktopTexts << wordedFor(DeviceIdiom::desktop, QString::fromUtf8(ModelRow::gpuNoteMessage));
    // The first Set as Guide Image alert names no phone's photo library.
    desktopTexts << rewordedWithin(DeviceIdiom::desktop, QString::fromUtf8(ResultPane::guideImageAlertMessage));
    for (const QString& text : desktopTexts) {
        const QRegularExpressionMatch found = foreign.match(text);
        EXPECT_FALSE(found.hasMatch()) << found.captured().toStdString() << " in: " << text.toStdString();
    }
    // Phones and tablets keep every word.
    EXPECT_TRUE(foreign.match(phoneTexts.join(QLatin1Char('\n'))).hasMatch());
    EXPECT_EQ(rewordedWithin(DeviceIdiom::phone, alert), alert);
    EXPECT_EQ(rewordedWithin(DeviceIdiom::tablet, alert), alert);
    // The rest of a reworded text stands as written.
    EXPECT_TRUE(rewordedWithin(DeviceIdiom::desktop, alert).endsWith(
        QStringLiteral("\n\nRemember that if you need to switch between different models, you'll need to download the "
                       "desired model each time you switch. This process requires an internet connection and may "
                       "take some time.")));
    const QString steps = HelpContent::entry(QStringLiteral("steps"), true).markdown;
    // The first 200 characters are the same in both forms, so the desktop's text differs from the
    // phone's only further on.
    EXPECT_TRUE(steps.startsWith(HelpContent::entry(QStringLiteral("steps"), false).markdown.left(200)));
    EXPECT_TRUE(steps.endsWith(QStringLiteral("a Guidance Scale of 1.015.\n"))) << "the real-time paragraph is gone";
}

TEST(ScreenKitLinks, ALinkThatDoesNotOpenSaysSo)
{
    testsupport::ScreenUnderTest screen(screenPage("LinkNoticePage.qml"), DeviceIdiom::desktop);
    ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
    ScreenKit& kit = screen.kit();
    auto& opener = *screen.doubles().urlOpener;

    EXPECT_TRUE(kit.openUrl(QUrl(QStringLiteral("https://example.com/faq"))));
    EXPECT_EQ(kit.unopenedLink(), "") << "opened: nothing to say";

    const QString refused = QStringLiteral("file:///etc/passwd");
    EXPECT_FALSE(kit.openUrl(QUrl(refused)));
    // The count is still 1, from the first link: the file address was turned down before it
    // reached the opener, yet the user is told of it all the same.
    EXPECT_EQ(opener.addresses.size(), 1) << "only web addresses reach the desktop";
    EXPECT_EQ(kit.unopenedLink(), refused);
    kit.dismissUnopenedLink();

    opener.opens = false;  // a desktop without a browser
    EXPECT_FALSE(kit.openUrl(QUrl(QStringLiteral("https://example.com/faq"))));
    EXPECT_EQ(kit.unopenedLink(), "https://example.com/faq");
    // Taken while the notice is up, so it has to come before the click that dismisses it.
    const std::string differences = testsupport::checkScreen(screen, "kit-link-failed-desktop", {}, screenPaths);
    EXPECT_TRUE(differences.empty()) << differences;

    QQuickItem* ok = screen.find(QStringLiteral("linkNotice.ok"));
    ASSERT_TRUE(ok && ok->isVisible());
    // The click goes to the window, so the button's centre is mapped from its own coordinates to
    // the scene's.
    QTest::mouseClick(&screen.window(), Qt::LeftButton, {}, ok->mapToScene(QPointF(ok->width() / 2, ok->height() / 2)).toPoint());
    EXPECT_EQ(kit.unopenedLink(), "") << "dismissed";
    EXPECT_FALSE(screen.find(QStringLiteral("linkNotice.ok"))->isVisible());
}

// The file dialogs start in the folder last used at their place (while it exists), else Pictures,
// else home, and open with the first matching file selected so that Enter takes it.
TEST(FileDialogPlacesTest, StartFolderRememberedFolderAndTheSuggestedFile)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString pictures = root.filePath("Pictures");
    const QString models = root.filePath("models");
    QDir().mkpath(pictures);
    QDir().mkpath(models);
    struct Row {
        std::optional<QString> remembered;
        QString pictures;
        QString expected;
        const char* why;
    };
    // The temporary folder plays the part of home. A remembered folder counts only while it
    // exists, and the same holds for Pictures.
    const Row rows[] = {
        {models, pictures, models, "the folder last used"},
        {root.filePath("gone"), pictures, pictures, "a folder since removed: Pictures"},
        {std::nullopt, pictures, pictures, "nothing used yet: Pictures"},
        {std::nullopt, root.filePath("no-pictures"), root.path(), "no Pictures folder: home"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Kavro::FileDialogPlaces::startFolderPath(row.remembered, row.pictures, root.path()), row.expected)
            << row.why;

    auto defaults = Kavro::UserDefaults::inMemory();
    // Set for the class through a plain pointer, so both places below share these defaults. It has
    // to be cleared before they are destroyed at the end of the test.
    Kavro::FileDialogPlaces::useDefaults(defaults.get());
    Kavro::FileDialogPlaces importPlace;
    importPlace.setPlace("import");
    importPlace.setPatterns({"*.safetensors"});
    // A .safetensors header naming one weight: a checkpoint's UNet, a ControlNet's, a LoRA's.
    const auto writeWeights = [&](const char* name, const QByteArray& key) {
        // The file is an 8-byte length, the JSON header and then the data, here the two bytes of a
        // single F16 value, which is what the offsets 0 and 2 say.
        const QByteArray header = "{\"" + key + "\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[0,2]}}";
        QByteArray bytes(8, '\0');
        // The length is written lowest byte first. The bias key below makes a header of 85 bytes,
        // so the first byte is 85 and the other seven are 0.
        for (int i = 0; i < 8; ++i)
            bytes[i] = char((quint64(header.size()) >> (8 * i)) & 0xff);
        QFile file(QDir(models).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes + header + QByteArray(2, '\0'));
    };
    QFile(QDir(models).filePath("notes.txt")).open(QIODevice::WriteOnly);
    writeWeights("b.safetensors", "model.diffusion_model.out.2.bias");
    writeWeights("A.safetensors", "model.diffusion_model.out.2.bias");
    // The "0-" names sort ahead of "A", so A.safetensors can come first only if the files'
    // contents are looked at and not just their names.
    writeWeights("0-canny.safetensors", "control_model.input_blocks.0.0.weight");
    writeWeights("0-style.safetensors", "lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight");
    EXPECT_EQ(importPlace.suggestedFile(QUrl::fromLocalFile(models)), QUrl::fromLocalFile(QDir(models).filePath("A.safetensors")))
        << "the dialog's order, names without regard to case, passing over what is no checkpoint";
    EXPECT_EQ(importPlace.suggestedFile(QUrl::fromLocalFile(pictures)), QUrl()) << "none matches";
    // A file is given, but its folder is what gets stored, under a key that ends in the place's
    // name.
    importPlace.remember(QUrl::fromLocalFile(QDir(models).filePath("b.safetensors")));
    EXPECT_EQ(importPlace.startFolder(), QUrl::fromLocalFile(models));
    EXPECT_EQ(defaults->stringForKey("fileDialogFolder.import"), models) << "kept across runs";
    Kavro::FileDialogPlaces save;
    save.setPlace("save");
    EXPECT_NE(save.startFolder(), QUrl::fromLocalFile(models)) << "each place remembers its own";
    Kavro::FileDialogPlaces::useDefaults(nullptr);

    // Models, LoRAs and embeddings arrive in Downloads: their dialogs start there at first.
    for (const char* place : {"import", "lora", "embedding"})
        EXPECT_TRUE(Kavro::FileDialogPlaces::isDownloadedKind(QLatin1String(place))) << place;
    for (const char* place : {"guideImage", "save", "recipe"})
        EXPECT_FALSE(Kavro::FileDialogPlaces::isDownloadedKind(QLatin1String(place))) << place;
}

// A wheel click moves a list by one step at once, a touchpad by its own pixels, never past the
// list's bounds.
TEST(WheelScrollTest, ScrolledPosition)
{
    struct Row {
        qreal position;
        int angle;
        qreal pixels;
        qreal expected;
        const char* why;
    };
    // With no pixels, the position moves by 96 for each 120 of angle, against its sign: -120 gives
    // +96, -60 gives +48. Where pixels are given the angle is ignored: 100 - (-30) = 130. The
    // result is then held between -16 and 1000, so 950 + 192 = 1142 becomes 1000.
    const Row rows[] = {
        {0, -120, 0, 96, "one click down"},
        {0, -360, 0, 288, "three clicks at once"},
        {500, 120, 0, 404, "one click up"},
        {0, 120, 0, -16, "up past the top margin stops at it"},
        {950, -240, 0, 1000, "down past the end stops at it"},
        {100, -120, -30, 130, "a touchpad's pixels as they are"},
        {100, -60, 0, 148, "a high-resolution wheel's half click"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Kavro::WheelScroll::scrolledPosition(row.position, -16, 1000, row.angle, row.pixels), row.expected)
            << row.why;
}
