#include "core/network/RenderNetworkMessages.h"

namespace Kavro {

std::string socketJsonText(const OrderedJson& value)
{
    const std::string compact = compactJsonText(value);
    std::string escaped;
    escaped.reserve(compact.size());
    for (char c : compact) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

OrderedJson parseSocketJson(const QByteArray& text)
{
    OrderedJson json = parseJsonDocument(text);
    if (!json.is_object())
        throw JsonCodingError({}, "expected a JSON object at the top level");
    return json;
}

WebSocketMessage WebSocketMessage::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    WebSocketMessage message;
    message.type = reader.required<QString>("type");
    message.data = reader.required<QByteArray>("data");
    return message;
}

OrderedJson WebSocketMessage::toJson() const
{
    JsonObjectWriter writer;
    writer.put("type", type);
    writer.put("data", data);
    return writer.take();
}

WebSocketMessage WebSocketMessage::decode(const QByteArray& frame) { return fromJson(parseSocketJson(frame)); }

QByteArray WebSocketMessage::encode() const
{
    const std::string text = socketJsonText(toJson());
    return QByteArray(text.data(), qsizetype(text.size()));
}

JobStateMessage JobStateMessage::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobStateMessage message;
    message.type = reader.required<QString>("type");
    message.jobID = reader.required<QUuid>("jobID");
    message.queuePosition = reader.optional<std::int64_t>("queuePosition");
    return message;
}

OrderedJson JobStateMessage::toJson() const
{
    JsonObjectWriter writer;
    writer.put("type", type);
    writer.put("jobID", jobID);
    writer.putOptional("queuePosition", queuePosition);
    return writer.take();
}

NembaModel NembaModel::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    NembaModel model;
    model.modelID = reader.required<QString>("modelID");
    model.availableCount = reader.required<std::int64_t>("availableCount");
    return model;
}

OrderedJson NembaModel::toJson() const
{
    JsonObjectWriter writer;
    writer.put("modelID", modelID);
    writer.put("availableCount", availableCount);
    return writer.take();
}

JobError JobError::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobError error;
    error.isFromWorker = reader.required<bool>("isFromWorker");
    error.error_message = reader.required<QString>("error_message");
    error.error = reader.required<QString>("error");
    error.jobID = reader.required<QUuid>("jobID");
    error.imgID = reader.optional<QUuid>("imgID");
    return error;
}

OrderedJson JobError::toJson() const
{
    JsonObjectWriter writer;
    writer.put("isFromWorker", isFromWorker);
    writer.put("error_message", error_message);
    writer.put("error", error);
    writer.put("jobID", jobID);
    writer.putOptional("imgID", imgID);
    return writer.take();
}

BalanceUpdate BalanceUpdate::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    BalanceUpdate update;
    update.tokensSettled = reader.optional<double>("tokensSettled");
    update.tokenCreditsPending = reader.optional<double>("tokenCreditsPending");
    update.tokenDebitsPending = reader.optional<double>("tokenDebitsPending");
    update.tokensSettledNet = reader.optional<double>("tokensSettledNet");
    return update;
}

OrderedJson BalanceUpdate::toJson() const
{
    JsonObjectWriter writer;
    writer.putOptional("tokensSettled", tokensSettled);
    writer.putOptional("tokenCreditsPending", tokenCreditsPending);
    writer.putOptional("tokenDebitsPending", tokenDebitsPending);
    writer.putOptional("tokensSettledNet", tokensSettledNet);
    return writer.take();
}

}  // namespace Kavro
