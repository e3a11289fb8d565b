// The controls panel's clip skip: which models take one, the range a move is brought into, the
// value kept for the next start and carried into the run's request, and its row on screen.

#include "core/engine/GenerationContext.h"
#include "platform/UserDefaults.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ClipSkipViewModel.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ScreenPaths.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace Kavro;

namespace {

// Both family flags are overwritten on the shared sample, so whatever it sets for them cannot leak
// into a test. Two false flags stand for SD 1.x/2.x. The id is the same for the three kinds, so a
// test tells them apart by the flags.
ModelInfo modelOfKind(bool xl, bool sd3)
{
    ModelInfo model = testsupport::sampleModel("coreml-kind");
    model.isXL = xl;
    model.isSD3 = sd3;
    return model;
}

}  // namespace

TEST(ClipSkipControl, OnlySD1And2ModelsTakeOneAndTheOthersSayWhy)
{
    const ModelInfo sd = modelOfKind(false, false), xl = modelOfKind(true, false), sd3 = modelOfKind(false, true);
    const struct {
        const ModelInfo* model;
        const char* reason;
        const char* why;
    } rows[] = {
        {&sd, "", "SD 1.x/2.x read the layer asked for"},
        {nullptr, "", "no model known yet: the control stays usable"},
        {&xl, "SDXL models already take the penultimate layer", "SDXL reads none, as the web UI"},
        {&sd3, "SD3 models take their text encoders' own layers", "SD3 reads none"},
    };
    // An empty reason means that the control is on. The null row covers the time before a model is
    // known, so reasonOff must take a null pointer.
    for (const auto& row : rows)
        EXPECT_EQ(ClipSkip::reasonOff(row.model), QString::fromUtf8(row.reason)) << row.why;
}

// A move is brought into 1 … 12, kept for the next start and taken by the next run's request; a
// stored value out of range counts as none; while the model takes no clip skip, moves do nothing.
TEST(ClipSkipControl, AMoveIsKeptForTheNextStartAndReachesTheRequest)
{
    testsupport::ControlsPanelFixture fixture;
    GenerationContext& generation = fixture.generation();
    // The control gets a function that reads this variable by reference, so assigning another
    // model further down changes what the same control sees, without building a new one.
    std::optional<ModelInfo> model = modelOfKind(false, false);
    ClipSkipViewModel control({&generation, [&] { return model; }});
    EXPECT_EQ(control.value(), 1) << "a fresh install reads the last layer";
    EXPECT_EQ(control.minimum(), 1);
    EXPECT_EQ(control.maximum(), 12);

    // The spy starts after the first reads, so it counts the moves alone. The kept values go 1, 2,
    // 1, 12, 3: none repeats the one before it, which is why exactly four changes are expected.
    QSignalSpy changed(&control, &ClipSkipViewModel::valueChanged);
    const struct {
        int moved;
        int kept;
    } moves[] = {{2, 2}, {0, 1}, {40, 12}, {3, 3}};
    for (const auto& move : moves) {
        control.choose(move.moved);
        EXPECT_EQ(control.value(), move.kept) << move.moved;
        EXPECT_EQ(control.valueText(), QString::number(move.kept));
        // What is stored is the value after clamping: a move to 40 stores 12, and a move to 0
        // stores 1.
        EXPECT_EQ(fixture.defaults().integerForKey(QStringLiteral("clipSkip")), move.kept);
    }
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(generation.makeRequest().clipSkip, 3);

    // A second context built on the same defaults plays the relaunch, as nothing but the stored
    // value links it to the first.
    GenerationContext relaunched(fixture.defaults(), fixture.services().profile(), &fixture.services().settings());
    EXPECT_EQ(relaunched.clipSkip(), 3) << "the next start begins from the kept value";
    // Writing straight to the defaults skips the clamping in choose(). The result is 1 and not 12:
    // a stored 99 is dropped, whereas a move to 99 would stop at the maximum.
    fixture.defaults().set(QStringLiteral("clipSkip"), std::int64_t(99));
    GenerationContext edited(fixture.defaults(), fixture.services().profile(), &fixture.services().settings());
    EXPECT_EQ(edited.clipSkip(), 1) << "a stored value beyond the range counts as none";

    model = modelOfKind(true, false);
    control.refresh();
    EXPECT_FALSE(control.available());
    control.choose(5);
    // Still 3 although the defaults now hold 99: the running context keeps its own value, and
    // changing to an SDXL model does not reset it.
    EXPECT_EQ(generation.clipSkip(), 3) << "off for SDXL: a move does nothing";
}

// The row in the desktop panel, scrolled into view at clip skip 2; a click at the slider's right
// end sets the largest.
TEST(ClipSkipScreens, TheRowShowsTheValueAndAClickMovesIt)
{
    testsupport::ControlsPanelFixture fixture;
    MainScreenViewModel presenter;
    ControlsPanelParts parts = fixture.parts();
    parts.idiom = DeviceIdiom::desktop;
    parts.bfloat16Products = true;
    parts.cpuRunsEightBitProducts = false;
    // Set before the page is built, and different from the fresh value 1, so a label that reads 2
    // proves that the row took it from the context.
    fixture.generation().setClipSkip(2);
    {
        // The screen lives in an inner scope because its engine points at the fixture and the
        // presenter, so it has to be destroyed before them.
        testsupport::ScreenUnderTest screen(QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ControlsPanelPage.qml")),
                                            DeviceIdiom::desktop, [&](QQmlEngine& engine, ScreenKit&) {
                                                ControlsPanelFactory::install(engine, parts);
                                                engine.rootContext()->setContextProperty(QStringLiteral("testPresenter"), &presenter);
                                            });
        ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
        QQuickItem* slider = screen.find(QStringLiteral("clipSkipSlider"));
        ASSERT_NE(slider, nullptr);
        ASSERT_TRUE(screen.scrollTo(slider, 400));
        // Looked up inside this slider, so a label of the same name in another row cannot be
        // picked by mistake.
        QQuickItem* label = slider->findChild<QQuickItem*>(QStringLiteral("valueLabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->property("text").toString(), QStringLiteral("2"));
        EXPECT_TRUE(slider->isEnabled());
        QQuickItem* reason = screen.find(QStringLiteral("clipSkipReason"));
        ASSERT_NE(reason, nullptr);
        EXPECT_FALSE(reason->isVisible()) << "no reason for a model that takes a clip skip";
        // The picture is compared before the click, while the row still shows 2; an empty text
        // means that it matches.
        const std::string differences = testsupport::checkScreen(screen, "controls-clip-skip-desktop", {}, screenPaths);
        EXPECT_TRUE(differences.empty()) << differences;

        QQuickItem* handle = slider->findChild<QQuickItem*>(QStringLiteral("slider"));
        ASSERT_NE(handle, nullptr);
        // The last column inside the item is width − 1, as a click at the full width would fall
        // outside it. The point is mapped to the scene because the row has been scrolled.
        QTest::mouseClick(&screen.window(), Qt::LeftButton, {},
                          handle->mapToScene(QPointF(handle->width() - 1, handle->height() / 2)).toPoint());
        EXPECT_EQ(fixture.generation().clipSkip(), 12);
        EXPECT_EQ(label->property("text").toString(), QStringLiteral("12"));
    }
    // Objects given to deleteLater() wait for an event loop, and none runs here. They are deleted
    // now, while the fixture and the presenter are still alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
