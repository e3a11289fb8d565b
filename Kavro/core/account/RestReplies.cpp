/*
 * Holds the decoders that the generic field walk does not cover by itself. Status jobs are
 * collected by a parser callback that decodes each job as it closes and drops it from the
 * document, after which the normal walk handles what is left. Rewards are read and written by
 * hand, because their fields are required and their type is a closed set of words.
 */
#include "core/account/RestReplies.h"

namespace Kavro {

template <>
StatusJobsData RestCoding::decodeReply<StatusJobsData>(const QByteArray& body)
{
    using Event = OrderedJson::parse_event_t;
    std::vector<StatusJobs::StatusJob> jobs;
    std::string topLevelKey;
    bool inJobs = false;
    // Counts every element, dropped nulls included, so an error path gives the position in the
    // reply: in [null, {}] the object has index 1 although no job was stored before it.
    std::size_t index = 0;
    // Depth 1 holds the keys and values of the top-level object, depth 2 the elements of its arrays.
    const auto streamJobs = [&](int depth, Event event, OrderedJson& parsed) -> bool {
        if (depth == 1) {
            // The latest key is remembered because the event that opens an array does not carry
            // it. Another "jobs" array would start the list over.
            if (event == Event::key)
                topLevelKey = parsed.get<std::string>();
            else if (event == Event::array_start && topLevelKey == "jobs")
                inJobs = true, jobs.clear(), index = 0;
            else if (event == Event::array_end)
                inJobs = false;
            return true;
        }
        if (!inJobs || depth != 2)
            return true;
        const std::string path = jsonIndexPath("jobs", index);
        switch (event) {
        case Event::value:
            if (!parsed.is_null())
                JsonObjectReader(parsed, path);  // throws: expected an object
            ++index;
            return false;
        case Event::array_end:
            JsonObjectReader(parsed, path);  // throws: expected an object
            return false;
        case Event::object_end:
            // At its closing brace the job is complete, nested objects included. Returning false
            // then removes it from the parsed document, which keeps memory bounded.
            jobs.push_back(Reader::decode<StatusJobs::StatusJob>(JsonObjectReader(parsed, path)));
            ++index;
            return false;
        default:
            // The opening of an element must be accepted; a refusal here would discard the object
            // before its contents are read.
            return true;
        }
    };
    const OrderedJson json = parseJsonDocument(std::string_view(body.constData(), std::size_t(body.size())), streamJobs);
    // A "jobs" value that is not an array was left alone by the callback and fails here, as does a
    // body without an object at the top.
    StatusJobsData data = Reader::decode<StatusJobsData>(JsonObjectReader(json));
    if (data.jobs)  // the value of "jobs" was an array, now emptied by the stream
        data.jobs = std::move(jobs);
    return data;
}

// An unknown word gives nothing rather than an exception; RewardsData::fromJson turns that into an
// error that names the key path.
std::optional<RewardsData::RewardType> rewardTypeFromRawValue(const QString& rawValue)
{
    if (rawValue == QLatin1String("conditioned"))
        return RewardsData::RewardType::conditioned;
    if (rawValue == QLatin1String("instant"))
        return RewardsData::RewardType::instant;
    return std::nullopt;
}

QString rewardTypeRawValue(RewardsData::RewardType type)
{
    return type == RewardsData::RewardType::instant ? QStringLiteral("instant") : QStringLiteral("conditioned");
}

RewardsData RewardsData::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    RewardsData data;
    reader.requiredArray("rewards", [&](const OrderedJson& element, const std::string& elementPath) {
        const JsonObjectReader rewardReader(element, elementPath);
        Reward reward;
        reward.id = rewardReader.required<QString>("id");
        const auto type = rewardTypeFromRawValue(rewardReader.required<QString>("type"));
        if (!type)
            throw JsonCodingError(rewardReader.pathOf("type"), "expected \"conditioned\" or \"instant\"");
        reward.type = *type;
        reward.title = rewardReader.required<QString>("title");
        reward.description = rewardReader.required<QString>("description");
        reward.unclaimedAmount = rewardReader.required<std::int64_t>("unclaimedAmount");
        data.rewards.push_back(std::move(reward));
    });
    return data;
}

// Writes the keys that fromJson requires. With no rewards the list is written as [] and not left
// out, since the reader insists on the key.
OrderedJson RewardsData::toJson() const
{
    OrderedJson list = OrderedJson::array();
    for (const Reward& reward : rewards) {
        JsonObjectWriter writer;
        writer.put("id", reward.id);
        writer.put("type", rewardTypeRawValue(reward.type));
        writer.put("title", reward.title);
        writer.put("description", reward.description);
        writer.put("unclaimedAmount", reward.unclaimedAmount);
        list.push_back(writer.take());
    }
    JsonObjectWriter writer;
    writer.putJson("rewards", std::move(list));
    return writer.take();
}

RewardsData RewardsData::decode(const QByteArray& body) { return fromJson(parseJsonDocument(body)); }

}  // namespace Kavro
