/*
 * Reads and writes the whole project document: key frames, the lists of video frames, canvas tiles
 * and the settings around them. Writing builds one JSON tree from Project::toJson downwards, and
 * encode turns it into text. Reading has two entrances that meet in decodeProject: fromJson takes
 * a tree already parsed, while decode parses text and turns video frames into images on the way,
 * handing them over in a map by list key. The starting values of a new project come from the
 * device and the stored defaults.
 */
#include "core/jobs/RequestDocument.h"

#include "platform/DeviceProfile.h"
#include "platform/UserDefaults.h"

#include <array>
#include <map>

namespace Kavro {

namespace {

using Absent = JsonObjectWriter::Absent;

constexpr RGBAColor black{0, 0, 0, 1};
constexpr RGBAColor white{1, 1, 1, 1};
// Differs from black in alpha alone, so comparing colours has to include it.
constexpr RGBAColor clear{0, 0, 0, 0};

// The ten lists of video frames, in the document's field order.
constexpr std::array<std::pair<const char*, std::vector<VideoImages> Project::*>, 10> videoFrameLists{{
    {"siVideoFrames", &Project::siVideoFrames},
    {"cnVideoFrames", &Project::cnVideoFrames},
    {"cnVideoFramesFace", &Project::cnVideoFramesFace},
    {"cnVideoFramesPose", &Project::cnVideoFramesPose},
    {"cnVideoFramesBoth", &Project::cnVideoFramesBoth},
    {"cnVideoFramesSketch", &Project::cnVideoFramesSketch},
    {"cnVideoFramesDepth", &Project::cnVideoFramesDepth},
    {"cnVideoFramesSegmented", &Project::cnVideoFramesSegmented},
    {"cnVideoFramesSegmentedSubject", &Project::cnVideoFramesSegmentedSubject},
    {"cnVideoFramesSegmentedBackground", &Project::cnVideoFramesSegmentedBackground},
}};

// Video frames decoded while the text was parsed, by list key.
using StreamedFrames = std::map<std::string, std::vector<VideoImages>, std::less<>>;

// Turns curly double and single quotes into plain ones, so a typed right single quote in "it's" is
// stored as an apostrophe. This is done on writing only; prompts read from a document keep the
// quotes they have.
QString straightenedQuotes(QString text)
{
    text.replace(QChar(0x201C), QLatin1Char('"'));
    text.replace(QChar(0x201D), QLatin1Char('"'));
    text.replace(QChar(0x2018), QLatin1Char('\''));
    text.replace(QChar(0x2019), QLatin1Char('\''));
    return text;
}

// No prompt is written as null and stays distinct from an empty prompt, which is written as empty
// text.
void putPrompt(JsonObjectWriter& writer, std::string_view key, const std::optional<QString>& prompt)
{
    writer.putOptional(key, prompt ? std::optional<QString>(straightenedQuotes(*prompt)) : std::nullopt, Absent::null);
}

// Writes an enum by its raw name, or null without one, so the key is present either way. readName
// is its counterpart.
template <class E>
void putName(JsonObjectWriter& writer, std::string_view key, const std::optional<E>& value)
{
    if (value)
        writer.putJson(key, std::string(rawValue(*value)));
    else
        writer.putNull(key);
}

// An unknown name reads as no value, never as a failure.
template <class E>
std::optional<E> readName(const JsonObjectReader& reader, std::string_view key)
{
    const auto name = reader.optional<std::string>(key);
    return name ? fromRawValue<E>(std::string_view(*name)) : std::nullopt;
}

// The document knows three colour names, so any other colour falls back to black: an opaque red
// {1, 0, 0, 1} is written as "black". The match is on the whole colour, alpha included.
const char* startingImageColorName(const RGBAColor& color)
{
    if (color == white)
        return "white";
    if (color == clear)
        return "clear";
    return "black";
}

// Same three names as for the starting image, but the fallback is clear: the opaque red that gives
// "black" there gives "clear" here. Keep the two functions apart for that reason.
const char* controlNetImageColorName(const RGBAColor& color)
{
    if (color == black)
        return "black";
    if (color == white)
        return "white";
    return "clear";
}

// A missing name leaves the colour unset. For a name that is there, the flag is passed on to
// colorNamed: true for the starting image and false for the ControlNet image, in step with the
// opaque and clear fallbacks used on writing.
std::optional<RGBAColor> readColor(const JsonObjectReader& reader, std::string_view key, bool opaqueWhenUnknown)
{
    const auto name = reader.optional<QString>(key);
    if (!name)
        return std::nullopt;
    return colorNamed(*name, opaqueWhenUnknown);
}

// The same setting may be stored as a floating number or as an integer, so both are tried, the
// floating one first.
std::optional<double> numberForKey(const UserDefaults& defaults, const QString& key)
{
    if (const auto value = defaults.doubleForKey(key))
        return value;
    if (const auto value = defaults.integerForKey(key))
        return double(*value);
    return std::nullopt;
}

// Serves both ways of reading. After a streamed parse the array in the tree has been emptied, so
// the walk decodes nothing, yet it still checks that the key is there and holds an array. The
// frames then come from the map. Without a map they are decoded from the tree itself.
std::vector<VideoImages> readVideoFrames(const JsonObjectReader& reader, const char* key, const ImageDecoding& decoding,
                                         StreamedFrames* streamed)
{
    std::vector<VideoImages> frames;
    reader.requiredArray(key, [&](const OrderedJson& element, const std::string& path) {
        frames.push_back(videoImagesFromJson(element, path, decoding));
    });
    // The frames are moved out, so each list can be fetched from the map only once.
    if (streamed)
        if (const auto found = streamed->find(key); found != streamed->end())
            return std::move(found->second);
    return frames;
}

// Builds the project field by field; a missing required key or a wrong type throws, so no
// half-read project is returned. `streamed` is null when the tree still holds its video frames.
Project decodeProject(const OrderedJson& json, const ImageDecoding& decoding, StreamedFrames* streamed)
{
    const JsonObjectReader reader(json);
    Project project;
    reader.requiredArray("keyFrames", [&](const OrderedJson& element, const std::string& path) {
        project.keyFrames.push_back(KeyFrameSettings::fromJson(element, path, decoding));
    });
    project.animationIsOn = reader.required<bool>("animationIsOn");
    project.numberOfImages = reader.required<std::int64_t>("numberOfImages");
    project.previews = reader.required<double>("previews");
    project.selectedUpscalingModel = reader.required<QString>("selectedUpscalingModel");
    for (const auto& [key, list] : videoFrameLists)
        project.*list = readVideoFrames(reader, key, decoding, streamed);
    project.frameRate = reader.required<double>("frameRate");
    project.generatedVideoSeconds = reader.required<double>("generatedVideoSeconds");
    project.canvasIsOn = reader.optional<bool>("canvasIsOn");
    // Clears whatever a default-made Project holds, so a document without the key reads as no
    // canvas list. An empty array in the document gives an empty list instead, as the tiles are
    // then moved in.
    project.canvasImages.reset();
    std::vector<CanvasImage> tiles;
    if (reader.optionalArray("canvasImages", [&](const OrderedJson& element, const std::string& path) {
            tiles.push_back(canvasImageFromJson(element, path));
        }))
        project.canvasImages = std::move(tiles);
    project.doCanvasBlending = reader.optional<bool>("doCanvasBlending");
    project.disableSafety = reader.optional<bool>("disableSafety");
    project.jobID = reader.optional<QUuid>("jobID");
    return project;
}

}  // namespace

OrderedJson KeyFrameSettings::toJson(const std::string& path) const
{
    JsonObjectWriter writer(path);
    writer.put("frameIndex", frameIndex);
    writer.put("isEnabled", isEnabled);
    putPrompt(writer, "positivePrompt", positivePrompt);
    putPrompt(writer, "stylePrompt", stylePrompt);
    putPrompt(writer, "negativePrompt", negativePrompt);
    writer.putOptional("seed", seed, Absent::null);
    writer.putOptional("steps", steps, Absent::null);
    writer.put("stepsIsEnabled", stepsIsEnabled);
    writer.putOptional("guidanceScale", guidanceScale, Absent::null);
    writer.put("guidanceScaleIsEnabled", guidanceScaleIsEnabled);
    writer.putOptional("modelID", modelID, Absent::null);
    writer.putOptional("processing", processing, Absent::null);
    writer.putOptional("strength", strength, Absent::null);
    writer.put("strengthIsEnabled", strengthIsEnabled);
    // No list and an empty list are kept apart: null for the first, an empty array for the second.
    // Each element gets a path with its index.
    if (currentControlNets) {
        OrderedJson list = OrderedJson::array();
        for (std::size_t i = 0; i < currentControlNets->size(); ++i)
            list.push_back(controlNetToJson((*currentControlNets)[i], jsonIndexPath(writer.pathOf("currentControlNets"), i)));
        writer.putJson("currentControlNets", std::move(list));
    } else {
        writer.putNull("currentControlNets");
    }
    // Unlike currentControlNets, this key is left out altogether when there is no list.
    if (currentControlNetsJob) {
        OrderedJson list = OrderedJson::array();
        for (const JobSDControlNet& controlNet : *currentControlNetsJob)
            list.push_back(controlNet.toJson());
        writer.putJson("currentControlNetsJob", std::move(list));
    }
    writer.putOptional("useLastImageAsGuideImageInAnimation", useLastImageAsGuideImageInAnimation, Absent::null);
    writer.putOptional("useLastImageAsCNImageInAnimation", useLastImageAsCNImageInAnimation, Absent::null);
    writer.putOptional("startingImageZoomPanIsOn", startingImageZoomPanIsOn, Absent::null);
    writer.putOptional("siZoomScale", siZoomScale, Absent::null);
    writer.put("siZoomScaleIsEnabled", siZoomScaleIsEnabled);
    writer.putOptional("siRotation", siRotation, Absent::null);
    writer.put("siRotationIsEnabled", siRotationIsEnabled);
    writer.putOptional("siDragOffset", siDragOffset, Absent::null);
    writer.put("siDragOffsetIsEnabled", siDragOffsetIsEnabled);
    writer.putOptional("controlNetZoomPanIsOn", controlNetZoomPanIsOn, Absent::null);
    writer.putOptional("cnZoomScale", cnZoomScale, Absent::null);
    writer.put("cnZoomScaleIsEnabled", cnZoomScaleIsEnabled);
    writer.putOptional("cnRotation", cnRotation, Absent::null);
    writer.put("cnRotationIsEnabled", cnRotationIsEnabled);
    writer.putOptional("cnDragOffset", cnDragOffset, Absent::null);
    writer.put("cnDragOffsetIsEnabled", cnDragOffsetIsEnabled);
    putName(writer, "scheduler", scheduler);
    putName(writer, "timeStepSpacing", timeStepSpacing);
    putImageField(writer, "startingImage", startingImage, Absent::null);
    writer.putOptional("hasStartingImage", hasStartingImage);
    // The two colour keys are left out when unset, not written as null.
    if (siImageBackgroundColor)
        writer.putJson("siImageBackgroundColor", startingImageColorName(*siImageBackgroundColor));
    if (cnImageBackgroundColor)
        writer.putJson("cnImageBackgroundColor", controlNetImageColorName(*cnImageBackgroundColor));
    return writer.take();
}

// The inverse of toJson, key by key. frameIndex and most of the switches are required and throw
// when missing; the values beside them may be absent, which leaves them unset.
KeyFrameSettings KeyFrameSettings::fromJson(const OrderedJson& json, const std::string& path, const ImageDecoding& decoding)
{
    const JsonObjectReader reader(json, path);
    KeyFrameSettings frame;
    frame.frameIndex = reader.required<std::int64_t>("frameIndex");
    frame.isEnabled = reader.required<bool>("isEnabled");
    frame.positivePrompt = reader.optional<QString>("positivePrompt");
    frame.stylePrompt = reader.optional<QString>("stylePrompt");
    frame.negativePrompt = reader.optional<QString>("negativePrompt");
    frame.seed = reader.optional<double>("seed");
    frame.steps = reader.optional<float>("steps");
    frame.stepsIsEnabled = reader.required<bool>("stepsIsEnabled");
    frame.guidanceScale = reader.optional<float>("guidanceScale");
    frame.guidanceScaleIsEnabled = reader.required<bool>("guidanceScaleIsEnabled");
    frame.modelID = reader.optional<QString>("modelID");
    frame.processing = reader.optional<QString>("processing");
    frame.strength = reader.optional<double>("strength");
    frame.strengthIsEnabled = reader.required<bool>("strengthIsEnabled");
    std::vector<SDControlNet> controlNets;
    // Elements are gathered aside and moved in only when the array is present, so that a missing
    // key leaves the frame without a list and not with an empty one.
    if (reader.optionalArray("currentControlNets", [&](const OrderedJson& element, const std::string& elementPath) {
            controlNets.push_back(controlNetFromJson(element, elementPath, decoding));
        }))
        frame.currentControlNets = std::move(controlNets);
    std::vector<JobSDControlNet> jobControlNets;
    if (reader.optionalArray("currentControlNetsJob", [&](const OrderedJson& element, const std::string& elementPath) {
            jobControlNets.push_back(JobSDControlNet::fromJson(element, elementPath));
        }))
        frame.currentControlNetsJob = std::move(jobControlNets);
    frame.useLastImageAsGuideImageInAnimation = reader.optional<bool>("useLastImageAsGuideImageInAnimation");
    frame.useLastImageAsCNImageInAnimation = reader.optional<bool>("useLastImageAsCNImageInAnimation");
    frame.startingImageZoomPanIsOn = reader.optional<bool>("startingImageZoomPanIsOn");
    frame.siZoomScale = reader.optional<double>("siZoomScale");
    frame.siZoomScaleIsEnabled = reader.required<bool>("siZoomScaleIsEnabled");
    frame.siRotation = reader.optional<double>("siRotation");
    // The rotation switches, here and for the ControlNet below, are the two that may be missing;
    // they then count as on. The other switches ending in IsEnabled are required.
    frame.siRotationIsEnabled = reader.optional<bool>("siRotationIsEnabled").value_or(true);
    frame.siDragOffset = reader.optional<QSizeF>("siDragOffset");
    frame.siDragOffsetIsEnabled = reader.required<bool>("siDragOffsetIsEnabled");
    frame.controlNetZoomPanIsOn = reader.optional<bool>("controlNetZoomPanIsOn");
    frame.cnZoomScale = reader.optional<double>("cnZoomScale");
    frame.cnZoomScaleIsEnabled = reader.required<bool>("cnZoomScaleIsEnabled");
    frame.cnRotation = reader.optional<double>("cnRotation");
    frame.cnRotationIsEnabled = reader.optional<bool>("cnRotationIsEnabled").value_or(true);
    frame.cnDragOffset = reader.optional<QSizeF>("cnDragOffset");
    frame.cnDragOffsetIsEnabled = reader.required<bool>("cnDragOffsetIsEnabled");
    // A scheduler or spacing name this build does not know leaves the field unset, and the rest of
    // the frame is still read.
    frame.scheduler = readName<StableDiffusionScheduler>(reader, "scheduler");
    frame.timeStepSpacing = readName<TimeStepSpacing>(reader, "timeStepSpacing");
    frame.startingImage = readSquaredImage(reader, "startingImage", decoding);
    // Read as its own field and not worked out from the image above, so it can be true in a frame
    // that carries no image.
    frame.hasStartingImage = reader.optional<bool>("hasStartingImage");
    frame.siImageBackgroundColor = readColor(reader, "siImageBackgroundColor", true);
    frame.cnImageBackgroundColor = readColor(reader, "cnImageBackgroundColor", false);
    return frame;
}

// Gives 0 unless the app runs as a Mac Catalyst app. There, a stored count other than 0 is used as
// it is, a stored 0 hands over to the second key, and nothing stored gives 5. So a stored 3 gives
// 3, and a stored 0 with 8 under the second key gives 8.
double initialPreviews(const DeviceProfile& profile, const UserDefaults& defaults)
{
    if (!profile.isMacCatalystApp())
        return 0;
    const auto previews = numberForKey(defaults, "previews");
    // An unset optional does not equal 0.0, so a missing setting passes by this branch and reaches
    // the default of 5.
    if (previews == 0.0)
        return numberForKey(defaults, "qtyPreviewsWhenNotRealTime").value_or(0);
    return previews.value_or(5);
}

// A stored name wins on any device, even an empty one; the device matters only when nothing is
// stored.
QString initialUpscalingModel(const DeviceProfile& profile, const UserDefaults& defaults)
{
    if (const auto stored = defaults.stringForKey("selectedUpscalingModel"))
        return *stored;
    return profile.isMacCatalystApp() ? QStringLiteral("Real-ESRGAN") : QStringLiteral("Real-ESRGAN (Anime)");
}

// Sets only the fields listed here; the others keep the values a default-made Project has.
Project Project::make(std::vector<KeyFrameSettings> keyFrames, double frameRate, double generatedVideoSeconds,
                      const DeviceProfile& profile, const UserDefaults& defaults)
{
    Project project;
    project.keyFrames = std::move(keyFrames);
    project.previews = initialPreviews(profile, defaults);
    project.selectedUpscalingModel = initialUpscalingModel(profile, defaults);
    project.frameRate = frameRate;
    project.generatedVideoSeconds = generatedVideoSeconds;
    return project;
}

OrderedJson Project::toJson() const
{
    JsonObjectWriter writer;
    OrderedJson frames = OrderedJson::array();
    for (std::size_t i = 0; i < keyFrames.size(); ++i)
        frames.push_back(keyFrames[i].toJson(jsonIndexPath("keyFrames", i)));
    writer.putJson("keyFrames", std::move(frames));
    writer.put("animationIsOn", animationIsOn);
    writer.put("numberOfImages", numberOfImages);
    writer.put("previews", previews);
    writer.put("selectedUpscalingModel", selectedUpscalingModel);
    // Lists with no frames are written too, as empty arrays, because decodeProject requires each
    // of these keys.
    for (const auto& [key, list] : videoFrameLists) {
        OrderedJson videoFrames = OrderedJson::array();
        for (std::size_t i = 0; i < (this->*list).size(); ++i)
            videoFrames.push_back(videoImagesToJson((this->*list)[i], jsonIndexPath(key, i)));
        writer.putJson(key, std::move(videoFrames));
    }
    writer.put("frameRate", frameRate);
    writer.put("generatedVideoSeconds", generatedVideoSeconds);
    writer.putOptional("canvasIsOn", canvasIsOn);
    // No canvas list leaves the key out, while an empty one is written as an empty array;
    // decodeProject reads the two back as different.
    if (canvasImages) {
        OrderedJson tiles = OrderedJson::array();
        for (std::size_t i = 0; i < canvasImages->size(); ++i)
            tiles.push_back(canvasImageToJson((*canvasImages)[i], jsonIndexPath("canvasImages", i)));
        writer.putJson("canvasImages", std::move(tiles));
    }
    writer.putOptional("doCanvasBlending", doCanvasBlending);
    writer.putOptional("disableSafety", disableSafety);
    writer.putOptional("jobID", jobID);
    return writer.take();
}

// The tree still holds its video frames, so no map is passed and readVideoFrames decodes them from
// it.
Project Project::fromJson(const OrderedJson& json, const ImageDecoding& decoding)
{
    return decodeProject(json, decoding, nullptr);
}

// Parses with a callback that sees each value as it is completed. Returning false drops that value
// from the tree, returning true keeps it. Depth 1 is where the root object's keys and arrays are
// reported, depth 2 where the elements of those arrays are. An error thrown for a bad frame leaves
// through the parser.
Project Project::decode(const QByteArray& text, const ImageDecoding& decoding)
{
    // Video frames are decoded as the parser reaches them and dropped from the parsed document, so
    // a long video never sits in memory as JSON text and as images at once.
    using Event = OrderedJson::parse_event_t;
    StreamedFrames streamed;
    std::vector<VideoImages>* frames = nullptr;
    std::string list;
    std::string topLevelKey;
    const auto streamFrames = [&](int depth, Event event, OrderedJson& parsed) -> bool {
        if (depth == 1) {
            if (event == Event::key) {
                // Remembered because the event that opens an array does not carry the key it
                // belongs to.
                topLevelKey = parsed.get<std::string>();
            } else if (event == Event::array_start) {
                frames = nullptr;
                for (const auto& entry : videoFrameLists)
                    if (topLevelKey == entry.first) {
                        list = topLevelKey;
                        // Elements of a map stay where they are when others are added, so this
                        // pointer holds while the list is being read.
                        frames = &streamed[list];
                        // If a key appears twice in the text, the later list replaces the earlier
                        // one and is not added to it.
                        frames->clear();
                    }
            } else if (event == Event::array_end) {
                frames = nullptr;
            }
            return true;
        }
        // Only direct elements of a video frame list are handled; fields inside a frame lie deeper
        // and must be kept until the frame is complete.
        if (!frames || depth != 2)
            return true;
        // Each finished frame has been pushed by now, so the size is the index of the current one:
        // 2 frames done means this is index 2.
        const std::string path = jsonIndexPath(list, frames->size());
        switch (event) {
        case Event::value:
        case Event::array_end:
            JsonObjectReader(parsed, path);  // throws: a frame is an object
            return false;
        case Event::object_end:
            // The frame's Base64 text is decoded here and then dropped with the parsed object.
            frames->push_back(videoImagesFromJson(parsed, path, decoding));
            return false;
        default:
            return true;
        }
    };
    const OrderedJson json = parseJsonDocument(std::string_view(text.constData(), std::size_t(text.size())), streamFrames);
    // The tree now has empty video lists, and the map supplies the frames for them.
    return decodeProject(json, decoding, &streamed);
}

QByteArray Project::encode() const
{
    const std::string text = compactJsonText(toJson());
    // The length is passed along, so the copy does not depend on a terminating zero.
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The new list is in place before the signal goes out, so a slot that reads it sees the new
// frames. The signal is sent even when the list is equal to the old one.
void KeyFrames::setKeyFrames(std::vector<KeyFrameSettings> keyFrames)
{
    keyFrames_ = std::move(keyFrames);
    emit keyFramesChanged();
}

}  // namespace Kavro
