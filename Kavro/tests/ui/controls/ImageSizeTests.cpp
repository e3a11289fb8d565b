// The Size group's rules: sizes brought onto the model's grid and range, the ratio presets, the
// hires fix's settings and second-pass size, and the chosen size as the size images are made at.

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/ResultStores.h"
#include "core/engine/Pipeline.h"
#include "core/engine/SizeRule.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FakePipelines.h"
#include "testsupport/ModelFolder.h"
#include "ui/controls/ImageSizeViewModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using namespace Kavro;

namespace {

struct SizePanel {
    explicit SizePanel(QSize native) : defaults(testsupport::inMemoryDefaults())
    {
        tools = std::make_unique<ToolState>(*defaults);
        hub = std::make_unique<GenerationContext>(*defaults, testsupport::fixedProfile(), nullptr, tools.get());
        sizes = std::make_unique<ImageSizeViewModel>(*hub, [native] { return native; });
    }
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<ToolState> tools;
    std::unique_ptr<GenerationContext> hub;
    std::unique_ptr<ImageSizeViewModel> sizes;
};

}  // namespace

TEST(ImageSizeGroup, SizesAreBroughtOntoTheGridAndWithinTheModelsRange)
{
    SizePanel panel(QSize(512, 512));
    struct Case {
        int width, height;
        int expectedWidth, expectedHeight;  // what the hub holds: 0 for the model's own side
        const char* why;
    };
    const Case cases[] = {
        {512, 768, 512, 768, "portrait"},
        {700, 500, 704, 504, "to the nearest multiple of 8"},
        {600, 800, 600, 800, "the web UI's 600 x 800 as it is"},
        {603, 517, 600, 520, "off the grid of 8"},
        {100, 4000, 256, 1024, "clamped to 256 and twice the own side"},
        {512, 512, 0, 0, "the model's own size is no choice"},
    };
    for (const auto& c : cases) {
        panel.sizes->setSize(c.width, c.height);
        EXPECT_EQ(panel.hub->imageWidth(), c.expectedWidth) << c.why;
        EXPECT_EQ(panel.hub->imageHeight(), c.expectedHeight) << c.why;
    }
    panel.sizes->setSize(512, 768);
    EXPECT_EQ(panel.sizes->summary(), QStringLiteral("512 × 768"));
    EXPECT_EQ(panel.sizes->maximumWidth(), 1024);
}

TEST(ImageSizeGroup, PresetsStartWithTheModelsOwnSizeAndKeepItsArea)
{
    const auto sd = ImageSizeViewModel::presetSizes(QSize(512, 512));
    ASSERT_GE(sd.size(), 7u);
    EXPECT_EQ(sd.front().second, QSize(512, 512));
    const auto find = [](const auto& sizes, const QString& label) {
        for (const auto& [name, size] : sizes)
            if (name == label)
                return size;
        return QSize();
    };
    EXPECT_EQ(find(sd, QStringLiteral("2:3")), QSize(448, 640));
    EXPECT_EQ(find(sd, QStringLiteral("3:2")), QSize(640, 448));
    EXPECT_EQ(find(sd, QStringLiteral("16:9")), QSize(704, 384));
    const auto xl = ImageSizeViewModel::presetSizes(QSize(1024, 1024));
    EXPECT_EQ(find(xl, QStringLiteral("2:3")), QSize(832, 1280));
    EXPECT_EQ(find(xl, QStringLiteral("9:16")), QSize(768, 1344));

    SizePanel panel(QSize(512, 512));
    panel.sizes->choosePreset(2);
    EXPECT_EQ(QSize(panel.hub->imageWidth(), panel.hub->imageHeight()), sd[2].second);
    panel.sizes->choosePreset(0);
    EXPECT_EQ(panel.hub->imageWidth(), 0);
}

TEST(ImageSizeGroup, TheHiresFixsSettingsAndSecondPassSize)
{
    SizePanel panel(QSize(512, 512));
    panel.sizes->setSize(512, 384);
    panel.sizes->setHiresFix(true);
    panel.sizes->setHiresUpscale(2.0);
    panel.sizes->setHiresSteps(12);
    panel.sizes->setHiresDenoisingStrength(0.4);
    panel.sizes->setHiresUpscaler(QStringLiteral("Latent (nearest)"));
    panel.sizes->setHiresUpscaler(QStringLiteral("Lanczos"));  // not one Kavro has: ignored
    EXPECT_TRUE(panel.hub->hiresFix());
    EXPECT_EQ(panel.hub->hiresSettings(), (HiresSettings{2.0, std::nullopt, 12, 0.4, QStringLiteral("Latent (nearest)")}));
    EXPECT_EQ(panel.sizes->hiresTargetText(), QStringLiteral("1024 × 768"));
    EXPECT_TRUE(panel.sizes->hiresTargetFits());
    panel.sizes->setHiresUpscale(2.5);
    EXPECT_FALSE(panel.sizes->hiresTargetFits());
    EXPECT_TRUE(panel.sizes->hiresTargetText().contains(QStringLiteral("width 1280 is above 1024")))
        << panel.sizes->hiresTargetText().toStdString();

    const auto request = panel.hub->makeRequest();
    EXPECT_EQ(request.width, 512);
    EXPECT_EQ(request.height, 384);
    ASSERT_TRUE(request.hires);
    EXPECT_EQ(request.hires->upscale, 2.5);
}

// An upscaler the user added joins the hires choices; chosen, it is what a run's second pass
// enlarges with, and it is chosen again at the next start while its file is there.
TEST(ImageSizeGroup, AddedUpscalersJoinTheHiresChoicesAndStayChosen)
{
    testsupport::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "upscalers");
    std::ofstream(folder / "upscalers" / "4x-UltraSharp.pth") << "read only when it runs";
    const UpscalerLibrary library(folder / "upscalers", folder / "upscaler-models");
    SizePanel panel(QSize(512, 512));
    panel.hub->setUpscalerLibrary(library);
    EXPECT_TRUE(panel.sizes->hiresUpscalers().endsWith(QStringLiteral("4x-UltraSharp")));
    panel.sizes->setHiresUpscaler(QStringLiteral("4x-UltraSharp"));
    EXPECT_EQ(panel.hub->hiresSettings().upscaler, QStringLiteral("4x-UltraSharp"));
    panel.sizes->setHiresFix(true);
    EXPECT_EQ(panel.hub->makeRequest().hires->upscaler, QStringLiteral("4x-UltraSharp"));
    // What the last start stored.
    panel.defaults->set(QStringLiteral("hiresUpscaler"), QStringLiteral("4x-UltraSharp"));

    GenerationContext again(*panel.defaults, testsupport::fixedProfile(), nullptr, panel.tools.get());
    EXPECT_EQ(again.hiresSettings().upscaler, QStringLiteral("Latent")) << "unknown until the library is there";
    again.setUpscalerLibrary(library);
    EXPECT_EQ(again.hiresSettings().upscaler, QStringLiteral("4x-UltraSharp"));
    std::filesystem::remove(folder / "upscalers" / "4x-UltraSharp.pth");
    GenerationContext gone(*panel.defaults, testsupport::fixedProfile(), nullptr, panel.tools.get());
    gone.setUpscalerLibrary(library);
    EXPECT_EQ(gone.hiresSettings().upscaler, QStringLiteral("Latent")) << "its file gone: the default";
}

// The header says in a few words what the next run makes; the reason a second pass does not fit
// stays in the "Second pass" line, never in the header.
TEST(ImageSizeGroup, TheHeaderSummarisesWhatTheNextRunMakes)
{
    const auto picture = [](int width, int height) {
        QImage image(width, height, QImage::Format_RGB888);
        image.fill(Qt::gray);
        return makeImageHandle(std::move(image));
    };
    struct Case {
        const char* why;
        QSize size;
        std::optional<double> hires;  // the upscale, when the hires fix is on
        QSize guide;                  // a guide image of this size, when not empty
        bool onlyMasked;
        QString header;
    };
    const Case cases[] = {
        {"one pass", {768, 512}, std::nullopt, {}, false, QStringLiteral("768 × 512")},
        {"a second pass that fits", {384, 512}, 1.5, {}, false, QStringLiteral("384 × 512 → 576 × 768")},
        {"a second pass above twice the model's own", {768, 512}, 2.0, {}, false, QStringLiteral("768 × 512 → too large")},
        {"a guide image: its size, one pass", {384, 512}, 1.5, {768, 512}, false, QStringLiteral("768 × 512 · guide image")},
        {"a guide image off the grid is fitted", {512, 512}, std::nullopt, {770, 500}, false,
         QStringLiteral("768 × 504 · guide image")},
        {"only the masked region: the controls' size", {384, 512}, 1.5, {768, 512}, true,
         QStringLiteral("384 × 512 · guide image")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SizePanel panel(QSize(512, 512));
        panel.sizes->setSize(c.size.width(), c.size.height());
        panel.sizes->setHiresFix(c.hires.has_value());
        if (c.hires)
            panel.sizes->setHiresUpscale(*c.hires);
        if (!c.guide.isEmpty()) {
            panel.hub->setStartingImage(picture(c.guide.width(), c.guide.height()));
            panel.hub->setMaskImage(picture(c.guide.width(), c.guide.height()));
            panel.hub->setOnlyMasked(c.onlyMasked);
        }
        EXPECT_EQ(panel.sizes->headerSummary(), c.header);
        EXPECT_FALSE(panel.sizes->headerSummary().contains(QStringLiteral("above"))) << "no error in the header";
        // Inside the group, the second pass and the note say the same as the header.
        if (c.guide.isEmpty()) {
            EXPECT_EQ(panel.sizes->guideImageNote(), QString());
        } else {
            const QString run = c.header.section(QStringLiteral(" · "), 0, 0);
            EXPECT_EQ(panel.sizes->hiresTargetText(), QStringLiteral("None while a guide image is on: one pass at ") + run);
            EXPECT_TRUE(panel.sizes->hiresTargetFits()) << "not an error";
            EXPECT_TRUE(panel.sizes->guideImageNote().startsWith(QStringLiteral("A guide image is on: the next run starts from it at ") + run + QStringLiteral(", in one pass.")))
                << panel.sizes->guideImageNote().toStdString();
        }
    }
    // The header follows the guide image as it comes and goes.
    SizePanel panel(QSize(512, 512));
    int changes = 0;
    QObject::connect(panel.sizes.get(), &ImageSizeViewModel::headerChanged, [&] { ++changes; });
    panel.hub->setStartingImage(picture(640, 512));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(panel.sizes->headerSummary(), QStringLiteral("640 × 512 · guide image"));
    panel.hub->setStartingImage(nullptr);
    EXPECT_EQ(panel.sizes->headerSummary(), QStringLiteral("512 × 512"));
    EXPECT_EQ(panel.sizes->guideImageNote(), QString());
}

// Sides are shown and read as digits alone, whatever the locale groups thousands with.
TEST(ImageSizeGroup, SidesAreDigitsAlone)
{
    EXPECT_EQ(ImageSizeViewModel::sideText(1024), QStringLiteral("1024"));
    const std::pair<const char*, int> typed[] = {{"1024", 1024}, {"1,024", 1024}, {"1 024", 1024}, {"768", 768}, {"", 0}};
    for (const auto& [text, value] : typed)
        EXPECT_EQ(ImageSizeViewModel::sideValue(QString::fromUtf8(text)), value) << text;
}

TEST(ImageSizeGroup, AnSD3ModelOffersOnlyItsOwnSize)
{
    SizePanel panel(QSize(1024, 1024));
    panel.sizes->setSize(768, 1280);
    ASSERT_EQ(panel.hub->imageWidth(), 768) << "another model kind takes the size";
    panel.hub->setPipeline(std::make_shared<Pipeline>(std::make_shared<testsupport::FakePipeline>(), 0xFFFFFFFFu,
                                                      PipelineModelKind::sd3));
    EXPECT_FALSE(panel.sizes->adjustable());
    panel.sizes->setSize(768, 1280);
    EXPECT_EQ(panel.hub->imageWidth(), 0);
    EXPECT_EQ(panel.hub->imageHeight(), 0);
    EXPECT_EQ(panel.sizes->presets().size(), 1) << "only the model's own size";
    panel.sizes->setHiresFix(true);
    EXPECT_FALSE(panel.sizes->hiresTargetFits());
    EXPECT_TRUE(panel.sizes->hiresTargetText().contains(QStringLiteral("only its own size")))
        << panel.sizes->hiresTargetText().toStdString();
    EXPECT_EQ(imageSizeRefusal(QSize(1024, 1024), QSize(1024, 1024), true), std::nullopt);
}

TEST(ImageSizeGroup, TheChosenSizeIsTheSizeImagesAreMadeAt)
{
    OutputSizeSettings settings{QSizeF(768, 768), false, true};
    EXPECT_EQ(outputImageSize(settings), QSizeF(768, 768));
    settings.chosenSize = QSizeF(512, 1024);
    EXPECT_EQ(outputImageSize(settings), QSizeF(512, 1024));
}
