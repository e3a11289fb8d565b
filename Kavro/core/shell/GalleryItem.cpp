#include "core/shell/GalleryItem.h"

namespace Kavro {

template <>
struct JsonField<QUrl> {
    static QUrl read(const OrderedJson& value, const std::string& path)
    {
        const QString text = JsonField<QString>::read(value, path);
        QUrl url(text, QUrl::StrictMode);
        if (text.isEmpty() || !url.isValid())
            throw JsonCodingError(path, "not a URL text");
        return url;
    }
    static OrderedJson write(const QUrl& url, const std::string&) { return url.toString(QUrl::FullyEncoded).toStdString(); }
};

Item Item::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    Item item;
    item.id = reader.required<QUuid>("id");
    item.prompt = reader.required<QString>("prompt");
    item.stylePrompt = reader.required<QString>("stylePrompt");
    item.negativePrompt = reader.required<QString>("negativePrompt");
    item.stepCount = reader.required<std::int64_t>("stepCount");
    item.seed = reader.required<std::uint32_t>("seed");
    item.guidanceScale = reader.required<float>("guidanceScale");
    item.imageURL = reader.optional<QUrl>("imageURL");
    item.dateSaved = reader.required<double>("dateSaved");
    item.modelID = reader.optional<QString>("modelID");
    item.processing = reader.optional<QString>("processing");
    item.isNSFW = reader.optional<bool>("isNSFW");
    item.isFavorite = reader.optional<bool>("isFavorite");
    item.videoURL = reader.optional<QUrl>("videoURL");
    item.frameRate = reader.optional<double>("frameRate");
    item.videoFramesQty = reader.optional<std::int64_t>("videoFramesQty");
    item.videoDuration = reader.optional<double>("videoDuration");
    item.album = reader.optional<QString>("album");
    item.scheduler = reader.optional<QString>("scheduler");
    item.schedulerTimeSpacing = reader.optional<QString>("schedulerTimeSpacing");
    return item;
}

OrderedJson Item::toJson(const std::string& path) const
{
    JsonObjectWriter writer(path);
    writer.put("id", id);
    writer.put("prompt", prompt);
    writer.put("stylePrompt", stylePrompt);
    writer.put("negativePrompt", negativePrompt);
    writer.put("stepCount", stepCount);
    writer.put("seed", seed);
    writer.put("guidanceScale", guidanceScale);
    writer.putOptional("imageURL", imageURL);
    writer.put("dateSaved", dateSaved);
    writer.putOptional("modelID", modelID);
    writer.putOptional("processing", processing);
    writer.putOptional("isNSFW", isNSFW);
    writer.putOptional("isFavorite", isFavorite);
    writer.putOptional("videoURL", videoURL);
    writer.putOptional("frameRate", frameRate);
    writer.putOptional("videoFramesQty", videoFramesQty);
    writer.putOptional("videoDuration", videoDuration);
    writer.putOptional("album", album);
    writer.putOptional("scheduler", scheduler);
    writer.putOptional("schedulerTimeSpacing", schedulerTimeSpacing);
    return writer.take();
}

std::vector<Item> decodeItems(const QByteArray& json)
{
    const OrderedJson document = parseJsonDocument(json);
    std::vector<Item> items;
    JsonObjectReader::forEachElement(document, {}, [&](const OrderedJson& element, const std::string& path) {
        items.push_back(Item::fromJson(element, path));
    });
    return items;
}

QByteArray encodeItems(const std::vector<Item>& items)
{
    OrderedJson array = OrderedJson::array();
    for (std::size_t i = 0; i < items.size(); ++i)
        array.push_back(items[i].toJson(jsonIndexPath({}, i)));
    const std::string text = compactJsonText(array);
    return QByteArray(text.data(), qsizetype(text.size()));
}

bool sameItemContents(const Item& a, const Item& b)
{
    return a.id == b.id && a.prompt == b.prompt && a.stylePrompt == b.stylePrompt && a.negativePrompt == b.negativePrompt
        && a.stepCount == b.stepCount && a.seed == b.seed && a.guidanceScale == b.guidanceScale && a.imageURL == b.imageURL
        && a.dateSaved == b.dateSaved && a.modelID == b.modelID && a.processing == b.processing && a.isNSFW == b.isNSFW
        && a.isFavorite == b.isFavorite && a.videoURL == b.videoURL && a.frameRate == b.frameRate
        && a.videoFramesQty == b.videoFramesQty && a.videoDuration == b.videoDuration && a.album == b.album
        && a.scheduler == b.scheduler && a.schedulerTimeSpacing == b.schedulerTimeSpacing;
}

}  // namespace Kavro
