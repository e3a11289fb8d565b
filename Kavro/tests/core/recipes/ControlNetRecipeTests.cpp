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

// Numbers the ControlNet list cannot take are taken as it would take them, each with a note; a
// recipe of a thousand ControlNets gives a few notes and a count, not a thousand.
TEST(ControlNetRecipe, NumbersOutsideTheirRangesAreSaidAndNotesAreBounded) {
    struct Row {
        QString fields;
        double weight, start, end;
        QString note;  // empty: none
        const char* why;
    };
    const std::vector<Row> rows{
        {QStringLiteral("Weight: 0.5, Guidance Start: 0.2, Guidance End: 0.9"), 0.5, 0.2, 0.9, {}, "all in range"},
        {QStringLiteral("Weight: nan"), 1.0, 0.0, 1.0, QStringLiteral("ControlNet 0: Weight \"nan\" could not be read; 1 is used"),
         "NaN, once stored as null and read back as 1 without a word"},
        {QStringLiteral("Weight: 1e308"), 2.0, 0.0, 1.0, QStringLiteral("ControlNet 0: Weight 1e308 is outside 0 … 2; 2 is used"),
         "a weight past the list's largest"},
        {QStringLiteral("Weight: inf"), 1.0, 0.0, 1.0, QStringLiteral("ControlNet 0: Weight \"inf\" could not be read; 1 is used"),
         "infinity"},
        {QStringLiteral("Guidance Start: -3"), 1.0, 0.0, 1.0, QStringLiteral("ControlNet 0: Guidance Start -3 is outside 0 … 1; 0 is used"),
         "a start before the run"},
        {QStringLiteral("Guidance Start: 0.8, Guidance End: 0.3"), 1.0, 0.8, 0.8,
         QStringLiteral("ControlNet 0: Guidance Start 0.8 is after Guidance End 0.3; it ends where it starts"), "a start after the end"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        GenerationParameters parameters;
        parameters.set(QStringLiteral("ControlNet 0"), QStringLiteral("Module: none, Model: net, ") + row.fields);
        QStringList notes;
        const auto units = controlNetRecipe(parameters, &notes);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].weight, row.weight);
        EXPECT_EQ(units[0].guidanceStart, row.start);
        EXPECT_EQ(units[0].guidanceEnd, row.end);
        EXPECT_EQ(notes, row.note.isEmpty() ? QStringList() : QStringList{row.note});
    }

    GenerationParameters many;
    for (int i = 0; i < 1000; ++i) many.set(controlNetRecipeKey(i), QStringLiteral("Model: net%1, Weight: nan").arg(i));
    QStringList notes;
    EXPECT_EQ(controlNetRecipe(many, &notes).size(), 1000u);
    ASSERT_EQ(notes.size(), 4);
    EXPECT_EQ(notes.last(), QStringLiteral("997 more ControlNet settings of the recipe were changed as these were"));

    QStringList bounded;
    addBoundedNotes(bounded, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}, QStringLiteral("%1 more"));
    EXPECT_EQ(bounded.size(), 4) << "four lines are shown as they are: a count of one saves nothing";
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
