/*
 * Converts a reward list between JSON and RewardsData. Decoding parses the bytes into a document,
 * then reads the "rewards" array element by element; encoding writes the same keys back. The two
 * type-name functions must stay inverses of each other for a round trip to keep the reward type.
 */
#include "core/RestReplies.h"

namespace Kavro {

// The match is exact and case-sensitive: "Instant" gives no value, which fromJson turns into an
// error.
std::optional<RewardsData::RewardType> rewardTypeFromRawValue(const QString& rawValue)
{
    if (rawValue == QLatin1String("conditioned"))
        return RewardsData::RewardType::conditioned;
    if (rawValue == QLatin1String("instant"))
        return RewardsData::RewardType::instant;
    return std::nullopt;
}

QString rawValue(RewardsData::RewardType type)
{
    // A value other than instant is written as "conditioned", so a new type needs a branch here
    // too.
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
        // One unknown type ends the whole decoding, and the rewards read so far are dropped with
        // the local `data`.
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

OrderedJson RewardsData::toJson() const
{
    // Starting from an explicit array keeps an empty reward list an array in the output.
    OrderedJson list = OrderedJson::array();
    for (const Reward& reward : rewards) {
        JsonObjectWriter writer;
        writer.put("id", reward.id);
        writer.put("type", rawValue(reward.type));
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
