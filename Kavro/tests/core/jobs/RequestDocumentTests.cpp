#include "core/jobs/RequestDocument.h"

#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <zlib.h>

using namespace Kavro;

namespace {

const ImageDecoding pinned512{[] { return QSizeF(512, 512); }};

QByteArray png(int width, int height, bool opaque = true)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 255 / width, y * 255 / height, 90, opaque ? 255 : 128));
    return *pngData(image);
}

std::string base64(const QByteArray& bytes) { return base64Text(bytes); }

ImageHandle opaqueImage(int width, int height) { return makeImageHandle(QImage::fromData(png(width, height), "PNG")); }

// The key path a decode fails on, or "" when it succeeds.
std::string failure(const std::function<void()>& decode)
{
    try {
        decode();
    } catch (const JsonCodingError& error) {
        return error.path().empty() ? "<document>" : error.path();
    }
    return "";
}

// A key frame with every optional field absent and the required flags false.
std::string minimalKeyFrame(const std::string& extra = "")
{
    return R"({"frameIndex":0,"isEnabled":true,"stepsIsEnabled":false,"guidanceScaleIsEnabled":false,)"
           R"("strengthIsEnabled":false,"siZoomScaleIsEnabled":false,"siDragOffsetIsEnabled":false,)"
           R"("cnZoomScaleIsEnabled":false,"cnDragOffsetIsEnabled":false)" +
           (extra.empty() ? "" : "," + extra) + "}";
}

const char* const videoLists[] = {"siVideoFrames",          "cnVideoFrames",         "cnVideoFramesFace",
                                  "cnVideoFramesPose",      "cnVideoFramesBoth",     "cnVideoFramesSketch",
                                  "cnVideoFramesDepth",     "cnVideoFramesSegmented", "cnVideoFramesSegmentedSubject",
                                  "cnVideoFramesSegmentedBackground"};

OrderedJson minimalProject()
{
    OrderedJson json = {{"keyFrames", OrderedJson::array({OrderedJson::parse(minimalKeyFrame())})},
                        {"animationIsOn", false},
                        {"numberOfImages", 2},
                        {"previews", 0.0},
                        {"selectedUpscalingModel", "Real-ESRGAN"}};
    for (const char* list : videoLists)
        json[list] = OrderedJson::array();
    json["frameRate"] = 24.0;
    json["generatedVideoSeconds"] = 2.5;
    return json;
}

// Every image string replaced by the image's size and pixels (ARGB), so two documents compare
// equal when their images hold the same pixels, whatever the PNG encoder chose.
void normaliseImages(OrderedJson& json)
{
    if (json.is_object() || json.is_array()) {
        for (auto& value : json)
            normaliseImages(value);
        return;
    }
    if (!json.is_string())
        return;
    const auto bytes = strictBase64Decode(json.get<std::string>());
    if (!bytes || !bytes->startsWith("\x89PNG"))
        return;
    const QImage image = QImage::fromData(*bytes, "PNG").convertToFormat(QImage::Format_ARGB32);
    json = "image " + std::to_string(image.width()) + "x" + std::to_string(image.height()) + " "
           + std::to_string(qHashBits(image.constBits(), std::size_t(image.sizeInBytes())));
}

OrderedJson normalised(OrderedJson json)
{
    normaliseImages(json);
    return json;
}

}  // namespace

TEST(RequestDocumentProject, MinimalDocumentRoundTripsWithAbsentOptionals)
{
    const Project project = Project::fromJson(minimalProject(), pinned512);
    EXPECT_FALSE(project.canvasIsOn) << "absent, not false";
    EXPECT_FALSE(project.canvasImages) << "absent, not empty";
    EXPECT_FALSE(project.doCanvasBlending || project.disableSafety || project.jobID);
    EXPECT_EQ(project.numberOfImages, 2);
    EXPECT_EQ(project.keyFrames.at(0).siRotationIsEnabled, true) << "missing rotation flags read true";
    EXPECT_EQ(project.keyFrames.at(0).cnRotationIsEnabled, true);

    // Written back: the five optionals left out, the key frame's optionals as null or left out.
    const OrderedJson written = project.toJson();
    EXPECT_EQ(written.size(), 17u);
    const OrderedJson& frame = written["keyFrames"][0];
    EXPECT_EQ(frame.size(), 34u) << "38 keys less the four left out when absent";
    for (const char* omitted : {"currentControlNetsJob", "hasStartingImage", "siImageBackgroundColor", "cnImageBackgroundColor"})
        EXPECT_FALSE(frame.contains(omitted)) << omitted;
    for (const char* null : {"negativePrompt", "seed", "steps", "startingImage", "scheduler", "currentControlNets", "siDragOffset"})
        EXPECT_TRUE(frame.at(null).is_null()) << null;
    EXPECT_TRUE(frame.at("siRotationIsEnabled").get<bool>());
}

TEST(RequestDocumentProject, EachRequiredKeyFailsTheDocumentByName)
{
    const OrderedJson complete = minimalProject();
    for (const auto& entry : complete.items()) {
        OrderedJson missing = minimalProject();
        missing.erase(entry.key());
        EXPECT_EQ(failure([&] { Project::fromJson(missing, pinned512); }), entry.key()) << "missing";
        OrderedJson null = minimalProject();
        null[entry.key()] = nullptr;
        EXPECT_EQ(failure([&] { Project::fromJson(null, pinned512); }), entry.key()) << "null";
    }
    struct Row {
        const char* key;
        OrderedJson value;
        std::string failingKey;
    };
    const Row rows[] = {
        {"canvasIsOn", "yes", "canvasIsOn"},
        {"canvasImages", OrderedJson::object(), "canvasImages"},
        {"canvasImages", OrderedJson::array({{{"id", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}}}), "canvasImages[0].id"},
        {"canvasImages", OrderedJson::array({{{"quadrant", {1}}}}), "canvasImages[0].quadrant"},
        {"jobID", "0f8fad5b-d9cb-469f-a165-70867728950", "jobID"},
        {"disableSafety", 0, "disableSafety"},
        {"numberOfImages", 1e30, "numberOfImages"},
        {"numberOfImages", 2.5, "numberOfImages"},
        {"keyFrames", OrderedJson::array({1}), "keyFrames[0]"},
        {"siVideoFrames", OrderedJson::array({{{"time", "1"}}}), "siVideoFrames[0].time"},
        {"cnVideoFramesDepth", OrderedJson::array({nullptr}), "cnVideoFramesDepth[0]"},
    };
    for (const Row& row : rows) {
        OrderedJson json = minimalProject();
        json[row.key] = row.value;
        EXPECT_EQ(failure([&] { Project::fromJson(json, pinned512); }), row.failingKey) << row.key;
        EXPECT_EQ(failure([&] { Project::decode(QByteArray::fromStdString(json.dump()), pinned512); }), row.failingKey)
            << row.key << " (streamed)";
    }
}

TEST(RequestDocumentKeyFrames, ReadTable)
{
    struct Row {
        std::string extra;
        std::function<void(const KeyFrameSettings&)> check;
        const char* why;
    };
    const Row rows[] = {
        {R"json("scheduler":"DPM Solver Multistep (DPM-Solver++)","timeStepSpacing":"Karras")json",
         [](const KeyFrameSettings& f) {
             EXPECT_EQ(f.scheduler, StableDiffusionScheduler::dpmSolverMultistepScheduler);
             EXPECT_EQ(f.timeStepSpacing, TimeStepSpacing::karras);
         },
         "display names"},
        {R"("scheduler":"pndm","timeStepSpacing":"linear")",
         [](const KeyFrameSettings& f) { EXPECT_FALSE(f.scheduler || f.timeStepSpacing); }, "unknown names are absent"},
        {R"("siImageBackgroundColor":"red","cnImageBackgroundColor":"red")",
         [](const KeyFrameSettings& f) {
             EXPECT_EQ(f.siImageBackgroundColor, (RGBAColor{0, 0, 0, 1}));
             EXPECT_EQ(f.cnImageBackgroundColor, (RGBAColor{0, 0, 0, 0}));
         },
         "unknown colours fall back to black and clear"},
        {R"("siImageBackgroundColor":"White","cnImageBackgroundColor":"white")",
         [](const KeyFrameSettings& f) {
             EXPECT_EQ(f.siImageBackgroundColor, (RGBAColor{0, 0, 0, 1}));
             EXPECT_EQ(f.cnImageBackgroundColor, (RGBAColor{1, 1, 1, 1}));
         },
         "colour names are case-sensitive"},
        {R"("siRotationIsEnabled":false,"cnRotationIsEnabled":null)",
         [](const KeyFrameSettings& f) {
             EXPECT_FALSE(f.siRotationIsEnabled);
             EXPECT_TRUE(f.cnRotationIsEnabled);
         },
         "a present rotation flag is kept; null reads true"},
        {R"("positivePrompt":"a \u201Cquoted\u201D \u2018word\u2019")",
         [](const KeyFrameSettings& f) { EXPECT_EQ(f.positivePrompt, QString::fromUtf8("a “quoted” ‘word’")); },
         "prompts are read as written"},
        {R"("steps":20.0,"guidanceScale":7.5,"seed":-1,"siDragOffset":[3,-4.5])",
         [](const KeyFrameSettings& f) {
             EXPECT_EQ(f.steps, 20.0f);
             EXPECT_EQ(f.seed, -1.0);
             EXPECT_EQ(f.siDragOffset, QSizeF(3, -4.5));
         },
         "numbers and sizes"},
        {R"("currentControlNets":[{}],"currentControlNetsJob":[{"cnImageState":"Depth"}])",
         [](const KeyFrameSettings& f) {
             EXPECT_EQ(f.currentControlNets->at(0), SDControlNet{});
             EXPECT_EQ(f.currentControlNetsJob->at(0).cnImageState, ControlNetImageState::original);
         },
         "an empty ControlNet input; a form name that differs in case"},
    };
    for (const Row& row : rows)
        row.check(KeyFrameSettings::fromJson(OrderedJson::parse(minimalKeyFrame(row.extra)), {}, pinned512));

    struct Failing {
        std::string json;
        std::string failingKey;
    };
    const Failing failing[] = {
        {R"({"frameIndex":0})", "isEnabled"},
        {minimalKeyFrame(R"("steps":"20")"), "steps"},
        {minimalKeyFrame(R"("scheduler":3)"), "scheduler"},
        {minimalKeyFrame(R"("siDragOffset":[1])"), "siDragOffset"},
        {minimalKeyFrame(R"("currentControlNets":[{"cnImageState":2}])"), "currentControlNets[0].cnImageState"},
        {minimalKeyFrame(R"("currentControlNets":[{"isInvertedDepth":"no"}])"), "currentControlNets[0].isInvertedDepth"},
        {minimalKeyFrame(R"("currentControlNetsJob":[{"mlmodelc":1}])"), "currentControlNetsJob[0].mlmodelc"},
    };
    for (const Failing& row : failing)
        EXPECT_EQ(failure([&] { KeyFrameSettings::fromJson(OrderedJson::parse(row.json), {}, pinned512); }), row.failingKey)
            << row.json;
    OrderedJson withoutZoomFlag = OrderedJson::parse(minimalKeyFrame());
    withoutZoomFlag.erase("siZoomScaleIsEnabled");
    EXPECT_EQ(failure([&] { KeyFrameSettings::fromJson(withoutZoomFlag, {}, pinned512); }), "siZoomScaleIsEnabled");
}

TEST(RequestDocumentKeyFrames, WritingStraightensQuotesAndNamesColours)
{
    KeyFrameSettings frame;
    frame.positivePrompt = QString::fromUtf8("a “quoted” ‘word’");
    frame.siImageBackgroundColor = RGBAColor{0.5, 0.5, 0.5, 1};
    frame.cnImageBackgroundColor = RGBAColor{0.5, 0.5, 0.5, 1};
    frame.scheduler = StableDiffusionScheduler::discreteFlowScheduler;
    frame.currentControlNetsJob = std::vector<JobSDControlNet>{{}};
    const OrderedJson json = frame.toJson();
    EXPECT_EQ(json["positivePrompt"], "a \"quoted\" 'word'");
    EXPECT_EQ(frame.positivePrompt, QString::fromUtf8("a “quoted” ‘word’")) << "the record keeps its text";
    EXPECT_EQ(json["siImageBackgroundColor"], "black");
    EXPECT_EQ(json["cnImageBackgroundColor"], "clear");
    EXPECT_EQ(json["scheduler"], "Discrete Flow Scheduler (SD3)");
    EXPECT_EQ(json["currentControlNetsJob"][0].dump(), R"({"name":null,"hasImage":null,"cnImageState":"original","mlmodelc":null})");

    for (const auto& [color, si, cn] : {std::tuple{RGBAColor{0, 0, 0, 1}, "black", "black"},
                                        std::tuple{RGBAColor{1, 1, 1, 1}, "white", "white"},
                                        std::tuple{RGBAColor{0, 0, 0, 0}, "clear", "clear"}}) {
        frame.siImageBackgroundColor = color;
        frame.cnImageBackgroundColor = color;
        EXPECT_EQ(frame.toJson()["siImageBackgroundColor"], si);
        EXPECT_EQ(frame.toJson()["cnImageBackgroundColor"], cn);
    }
    frame.steps = std::nanf("");
    EXPECT_EQ(failure([&] { frame.toJson(); }), "steps");
}

TEST(RequestDocumentImages, ImageValuesGiveAnImageOrNoneAndTheRecordAlwaysReads)
{
    QImage jpegImage(4, 4, QImage::Format_RGB32);
    jpegImage.fill(Qt::red);
    const QByteArray jpeg = *jpegData(jpegImage, 0.9);
    const QByteArray gif = QByteArray::fromBase64("R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=");
    struct Row {
        OrderedJson value;
        bool image;
        const char* why;
    };
    const std::string unpadded = base64(png(2, 2)).substr(0, base64(png(2, 2)).find('='));
    const Row rows[] = {
        {base64(png(2, 2)), true, "PNG"},
        {base64(jpeg), true, "JPEG"},
        {base64(gif), false, "GIF"},
        {"not base64!", false, "not Base64"},
        {unpadded, false, "unpadded Base64"},
        {5, false, "a number"},
        {base64(QByteArray("plain text")), false, "text bytes"},
    };
    ASSERT_NE(unpadded.size() % 4, 0u) << "the fixture must need padding";
    for (const Row& row : rows) {
        const VideoImages frame = videoImagesFromJson({{"image", row.value}, {"time", 1.5}}, "", pinned512);
        EXPECT_EQ(bool(frame.image), row.image) << row.why;
        EXPECT_EQ(frame.time, 1.5);
        const CanvasImage tile = canvasImageFromJson({{"image", row.value}}, "");
        EXPECT_EQ(bool(tile.image), row.image) << row.why;
    }
    EXPECT_EQ(failure([] { videoImagesFromJson({{"time", "1"}}, "", pinned512); }), "time");
}

TEST(RequestDocumentImages, VideoFramesAreSquaredToTheOutputSizeAndCanvasTilesAreNot)
{
    const std::string wide = base64(png(300, 200));
    const VideoImages frame = videoImagesFromJson({{"image", wide}}, "", pinned512);
    ASSERT_TRUE(frame.image);
    EXPECT_EQ(frame.image->size(), QSize(512, 512));
    // The centre 200 x 200: the left edge of the result is column 50 of the source.
    const QImage source = QImage::fromData(png(300, 200), "PNG");
    EXPECT_NEAR(qRed(frame.image->pixel(0, 256)), qRed(source.pixel(50, 100)), 3);
    EXPECT_NEAR(qRed(frame.image->pixel(511, 256)), qRed(source.pixel(249, 100)), 3);

    const CanvasImage tile = canvasImageFromJson({{"image", wide}}, "");
    EXPECT_EQ(tile.image->size(), QSize(300, 200));

    const ImageDecoding pinned768{[] { return QSizeF(768, 512); }};
    EXPECT_EQ(videoImagesFromJson({{"image", wide}}, "", pinned768).image->size(), QSize(768, 512));

    // Written: the frame without image or time has no "image" and a null "time".
    EXPECT_EQ(videoImagesToJson({}).dump(), R"({"time":null})");
    const CanvasImage empty = canvasImageFromJson(OrderedJson::object(), "");
    EXPECT_FALSE(empty.image);
    EXPECT_EQ(empty.quadrant, QSizeF(0, 0));
    EXPECT_NE(empty.id, canvasImageFromJson(OrderedJson::object(), "").id) << "a new random id each time";
    const OrderedJson written = canvasImageToJson(empty);
    EXPECT_FALSE(written.contains("image"));
    EXPECT_EQ(written["id"], uuidText(empty.id));
    EXPECT_EQ(written["quadrant"], OrderedJson::array({0.0, 0.0}));
}

TEST(RequestDocumentImages, HostileImagesReadAsNone)
{
    // A PNG whose header claims 20000 x 20000 pixels: Qt's allocation limit refuses it.
    QByteArray huge = png(1, 1);
    const auto putBigEndian = [&](int offset, quint32 value) {
        for (int i = 0; i < 4; ++i)
            huge[offset + i] = char((value >> (24 - 8 * i)) & 0xFF);
    };
    putBigEndian(16, 20000);
    putBigEndian(20, 20000);
    putBigEndian(29, quint32(crc32(0, reinterpret_cast<const Bytef*>(huge.constData() + 12), 17)));
    const VideoImages frame = videoImagesFromJson({{"image", base64(huge)}}, "", pinned512);
    EXPECT_FALSE(frame.image);
}

TEST(RequestDocumentProject, RoundTripsAFullDocument)
{
    KeyFrameSettings frame;
    frame.frameIndex = 3;
    frame.isEnabled = true;
    frame.positivePrompt = "a lighthouse";
    frame.seed = 42;
    frame.steps = 25;
    frame.guidanceScale = 7.5f;
    frame.strength = 0.75;
    frame.startingImage = opaqueImage(512, 512);
    frame.hasStartingImage = true;
    frame.siDragOffset = QSizeF(1.5, -2);
    frame.scheduler = StableDiffusionScheduler::lcmScheduler;
    frame.timeStepSpacing = TimeStepSpacing::leading;
    frame.siImageBackgroundColor = RGBAColor{1, 1, 1, 1};
    SDControlNet controlNet;
    controlNet.name = "depth";
    controlNet.imageDepth = opaqueImage(512, 512);
    controlNet.isInvertedDepth = false;
    controlNet.cnImageState = ControlNetImageState::depth;
    frame.currentControlNets = std::vector<SDControlNet>{controlNet};
    frame.currentControlNetsJob = std::vector<JobSDControlNet>{{"depth", true, ControlNetImageState::depth, "cn.mlmodelc"}};

    Project project;
    project.keyFrames = {frame, KeyFrameSettings{}};
    project.previews = 5;
    project.selectedUpscalingModel = "Real-ESRGAN";
    project.cnVideoFramesPose = {VideoImages{opaqueImage(512, 512), 0.04}, VideoImages{nullptr, std::nullopt}};
    project.frameRate = 25;
    project.generatedVideoSeconds = 4;
    project.canvasImages = std::vector<CanvasImage>{{QUuid::createUuid(), opaqueImage(300, 200), QSizeF(1, 0)}};
    project.disableSafety = true;

    const QByteArray text = project.encode();
    const Project back = Project::decode(text, pinned512);
    EXPECT_EQ(normalised(back.toJson()), normalised(project.toJson()));
    EXPECT_EQ(back.jobID, project.jobID);
    EXPECT_EQ(back.keyFrames[0].currentControlNetsJob, frame.currentControlNetsJob);
    EXPECT_EQ(back.keyFrames[0].currentControlNets->at(0).cnImageState, ControlNetImageState::depth);
    EXPECT_EQ(back.cnVideoFramesPose.size(), 2u);
    EXPECT_FALSE(back.cnVideoFramesPose[1].image);

    // Read by the plain parser too: same document.
    EXPECT_EQ(normalised(Project::fromJson(OrderedJson::parse(text.toStdString()), pinned512).toJson()),
              normalised(project.toJson()));

    // Hand-written fixture in, written out: equal after the documented normalisations.
    OrderedJson fixture = minimalProject();
    fixture["keyFrames"][0]["positivePrompt"] = "say \u201Chi\u201D";
    fixture["keyFrames"][0]["scheduler"] = "linear";
    fixture["keyFrames"][0]["cnImageBackgroundColor"] = "red";
    fixture["jobID"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const OrderedJson rewritten = Project::fromJson(fixture, pinned512).toJson();
    EXPECT_EQ(rewritten["keyFrames"][0].dump(),
              R"({"frameIndex":0,"isEnabled":true,"positivePrompt":"say \"hi\"","stylePrompt":null,)"
              R"("negativePrompt":null,"seed":null,"steps":null,"stepsIsEnabled":false,"guidanceScale":null,)"
              R"("guidanceScaleIsEnabled":false,"modelID":null,"processing":null,"strength":null,)"
              R"("strengthIsEnabled":false,"currentControlNets":null,"useLastImageAsGuideImageInAnimation":null,)"
              R"("useLastImageAsCNImageInAnimation":null,"startingImageZoomPanIsOn":null,"siZoomScale":null,)"
              R"("siZoomScaleIsEnabled":false,"siRotation":null,"siRotationIsEnabled":true,"siDragOffset":null,)"
              R"("siDragOffsetIsEnabled":false,"controlNetZoomPanIsOn":null,"cnZoomScale":null,)"
              R"("cnZoomScaleIsEnabled":false,"cnRotation":null,"cnRotationIsEnabled":true,"cnDragOffset":null,)"
              R"("cnDragOffsetIsEnabled":false,"scheduler":null,"timeStepSpacing":null,"startingImage":null,)"
              R"("cnImageBackgroundColor":"clear"})");
    OrderedJson expected = fixture;
    expected["keyFrames"] = rewritten["keyFrames"];
    expected["jobID"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    EXPECT_EQ(rewritten, expected) << "everything else as written by hand";

    // For the independent Python reader (a CTest entry of its own).
    if (const char* folder = std::getenv("KAVRO_REQUEST_DOCUMENT_DIR")) {
        testsupport::writeFile(std::filesystem::path(folder) / "full.json", text.toStdString());
        testsupport::writeFile(std::filesystem::path(folder) / "minimal.json", rewritten.dump());
    }
}

TEST(RequestDocumentProject, BadInputFailsWholeNeverPartly)
{
    const std::string text = minimalProject().dump();
    for (const std::string& bad : {text.substr(0, text.size() / 2), std::string("\xff") + text, std::string(100'000, '['),
                                   std::string("[]"), std::string()})
        EXPECT_EQ(failure([&] { Project::decode(QByteArray::fromStdString(bad), pinned512); }), "<document>");
}

TEST(RequestDocumentProject, NewDocumentsFollowTheDeviceProfile)
{
    struct Row {
        Kavro::DeviceIdiom idiom;
        std::optional<double> previews;
        std::optional<double> whenNotRealTime;
        std::optional<QString> upscaler;
        double expectedPreviews;
        QString expectedUpscaler;
    };
    const Row rows[] = {
        {Kavro::DeviceIdiom::phone, 3.0, std::nullopt, std::nullopt, 0, "Real-ESRGAN (Anime)"},
        {Kavro::DeviceIdiom::tablet, std::nullopt, std::nullopt, QString("Real-ESRGAN"), 0, "Real-ESRGAN"},
        {Kavro::DeviceIdiom::desktop, 0.0, 3.0, std::nullopt, 3, "Real-ESRGAN"},
        {Kavro::DeviceIdiom::desktop, 0.0, std::nullopt, std::nullopt, 0, "Real-ESRGAN"},
        {Kavro::DeviceIdiom::desktop, std::nullopt, 3.0, std::nullopt, 5, "Real-ESRGAN"},
        {Kavro::DeviceIdiom::desktop, 8.0, 3.0, QString("OFF"), 8, "OFF"},
    };
    for (const Row& row : rows) {
        auto defaults = testsupport::inMemoryDefaults();
        if (row.previews)
            defaults->set("previews", *row.previews);
        if (row.whenNotRealTime)
            defaults->set("qtyPreviewsWhenNotRealTime", *row.whenNotRealTime);
        if (row.upscaler)
            defaults->set("selectedUpscalingModel", *row.upscaler);
        const Project project = Project::make({}, 24, 1, testsupport::fixedProfile(row.idiom), *defaults);
        EXPECT_EQ(project.previews, row.expectedPreviews);
        EXPECT_EQ(project.selectedUpscalingModel, row.expectedUpscaler);
        EXPECT_EQ(project.canvasIsOn, false);
        EXPECT_TRUE(project.canvasImages && project.canvasImages->empty());
        EXPECT_TRUE(project.jobID);
    }
}
