#include "core/recipes/ControlNetRecipe.h"
#include "core/recipes/RunRecipe.h"

#include <gtest/gtest.h>

namespace Kavro {
namespace {

ControlNetRecipeUnit canny() {
    ControlNetRecipeUnit unit;
    unit.module = QStringLiteral("canny");
    unit.model = QStringLiteral("control_v11p_sd15_canny");
    unit.hash = QStringLiteral("d14c016b");
    unit.thresholdA = 100;
    unit.thresholdB = 200;
    return unit;
}

TEST(ControlNetRecipe, EachControlNetIsWrittenAsOtherToolsWriteIt) {
    GenerationParameters parameters{QStringLiteral("a house"), {}, {{QStringLiteral("Steps"), QStringLiteral("20")}}};
    ControlNetRecipeUnit depth;
    depth.model = QStringLiteral("control_v11f1p_sd15_depth");
    depth.weight = 0.5;
    depth.guidanceStart = 0.2;
    depth.guidanceEnd = 0.8;
    depth.resizeMode = QStringLiteral("Resize and Fill");
    setControlNetRecipe(parameters, {canny(), depth});

    EXPECT_EQ(parameters.value(QStringLiteral("ControlNet 0")),
              QStringLiteral("Module: canny, Model: control_v11p_sd15_canny [d14c016b], Weight: 1, Resize Mode: Crop and Resize, "
                             "Low Vram: False, Processor Res: 512, Threshold A: 100, Threshold B: 200, Guidance Start: 0, "
                             "Guidance End: 1, Pixel Perfect: False, Control Mode: Balanced"));
    EXPECT_EQ(parameters.value(QStringLiteral("ControlNet 1")),
              QStringLiteral("Module: none, Model: control_v11f1p_sd15_depth, Weight: 0.5, Resize Mode: Resize and Fill, "
                             "Low Vram: False, Guidance Start: 0.2, Guidance End: 0.8, Pixel Perfect: False, Control Mode: Balanced"));
    const QString text = formatGenerationParameters(parameters);
    EXPECT_TRUE(text.contains(QStringLiteral("ControlNet 0: \"Module: canny, Model: control_v11p_sd15_canny [d14c016b], Weight: 1,")))
        << text.toStdString();

    const auto read = parseGenerationParameters(text);
    ASSERT_TRUE(read);
    const auto units = controlNetRecipe(*read);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], canny());
    EXPECT_EQ(units[1], depth);
}

TEST(ControlNetRecipe, ARunsRecipeRecordsItsControlNets) {
    GenerationRequest request;
    EXPECT_FALSE(runParameters(request, QStringLiteral("a house"), 1, QSize(512, 512), std::nullopt).value(QStringLiteral("ControlNet 0")));
    request.controlNetRecipe = {canny()};
    const auto parameters = runParameters(request, QStringLiteral("a house"), 1, QSize(512, 512), std::nullopt);
    EXPECT_EQ(parameters.value(QStringLiteral("ControlNet 0")), controlNetRecipeValue(canny()));
    EXPECT_EQ(controlNetRecipe(parameters), std::vector<ControlNetRecipeUnit>{canny()});
}

TEST(ControlNetRecipe, ValuesOfOtherToolsReadBack) {
    struct Row {
        QString value;
        std::optional<ControlNetRecipeUnit> expected;
        const char* why;
    };
    ControlNetRecipeUnit tile;
    tile.module = QStringLiteral("tile_resample");
    tile.model = QStringLiteral("control_v11f1e_sd15_tile");
    tile.hash = QStringLiteral("a371b31b");
    tile.weight = 0.75;
    ControlNetRecipeUnit plain;
    plain.model = QStringLiteral("my net");
    const std::vector<Row> rows{
        {QStringLiteral("Module: tile_resample, Model: control_v11f1e_sd15_tile [A371B31B], Weight: 0.75, Resize Mode: Crop and Resize, "
                        "Low Vram: False, Processor Res: 512, Threshold A: -1, Threshold B: -1, Guidance Start: 0, Guidance End: 1, "
                        "Pixel Perfect: True, Control Mode: Balanced"),
         tile, "-1 says there is no such parameter; hashes compare in lower case"},
        {QStringLiteral("module: none, model: my net"), plain, "keys in any case, the rest as defaults"},
        {QStringLiteral("Module: canny, Model: None, Weight: 1"), std::nullopt, "no model"},
        {QStringLiteral("Weight: 1"), std::nullopt, "no model at all"},
    };
    for (const auto& row : rows) EXPECT_EQ(parseControlNetRecipeValue(row.value), row.expected) << row.why;

    GenerationParameters parameters;
    parameters.set(QStringLiteral("ControlNet 1"), controlNetRecipeValue(plain));
    parameters.set(QStringLiteral("ControlNet 0"), controlNetRecipeValue(canny()));
    parameters.set(QStringLiteral("ControlNet"), controlNetRecipeValue(tile));
    const auto units = controlNetRecipe(parameters);
    ASSERT_EQ(units.size(), 2u) << "only numbered keys";
    EXPECT_EQ(units[0].model, QStringLiteral("control_v11p_sd15_canny")) << "in the order of their numbers";
}

TEST(ControlNetRecipe, ARecipeFindsInstalledControlNetsByHashThenName) {
    ControlNetRecipeUnit byName = canny();
    byName.model = QStringLiteral("Depth");
    byName.hash = QStringLiteral("00000000");
    ControlNetRecipeUnit missing = canny();
    missing.model = QStringLiteral("openpose");
    missing.hash = QStringLiteral("cab727d4");
    const std::vector<NamedHash> installed{{QStringLiteral("my canny"), QStringLiteral("D14C016B")}, {QStringLiteral("depth"), QStringLiteral("12345678")}};

    const auto match = matchInstalledControlNets({canny(), byName, missing}, installed);
    ASSERT_EQ(match.installed.size(), 2u);
    EXPECT_EQ(match.installed[0].model, QStringLiteral("my canny")) << "the hash finds it under its installed name";
    EXPECT_EQ(match.installed[0].weight, 1.0);
    EXPECT_EQ(match.installed[1].model, QStringLiteral("depth")) << "then the name, in any case";
    EXPECT_EQ(match.missing, QStringList{QStringLiteral("openpose [cab727d4]")});
}

}  // namespace
}  // namespace Kavro
