/*
 * Turns the socket's JSON messages into typed records and back. A frame is an envelope with a type
 * name and a payload of bytes, and the payload is itself JSON that a record's fromJson reads.
 * Inbound, peekType can name the type from a walk over the raw bytes, and decode then parses the
 * envelope in full; outbound, encode passes toJson through socketJsonText. Reading reports failure
 * by throwing, except in peekType, which returns nothing. No state is shared between calls, but
 * the keys in a record's fromJson and toJson must stay the same.
 */
#include "core/network/RenderNetworkMessages.h"

#include <QStringDecoder>

#include <string_view>

namespace Kavro {

namespace {

// Steps over the text of JSON without building anything: what it skips is only checked enough to
// find its end.
class EnvelopeScanner {
public:
    // Borrows the bytes: the frame must outlive the scanner and the views that string() returns.
    explicit EnvelopeScanner(const QByteArray& text) : at_(text.constData()), end_(text.constData() + text.size()) {}

    // Passes over leading white space and takes c if it comes next. On false the character stays
    // unread, so the caller can try another one.
    bool take(char c)
    {
        skipSpace();
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }

    bool atEnd()
    {
        skipSpace();
        return at_ == end_;
    }

    // The rest of a string whose opening quote was taken; `plain` tells whether it held an escape.
    std::optional<std::string_view> string(bool& plain)
    {
        // The view runs from here up to the closing quote, with escapes left as written. For the
        // text a\"b" it holds a\"b and plain is false. Without a closing quote there is no result.
        const char* start = at_;
        plain = true;
        while (at_ != end_) {
            const char c = *at_++;
            if (c == '"')
                return std::string_view(start, std::size_t(at_ - 1 - start));
            if (c == '\\') {
                plain = false;
                if (at_ == end_)
                    return std::nullopt;
                ++at_;
            }
        }
        return std::nullopt;
    }

    // Moves past one value of whatever kind and returns false if the text ends too early or no
    // value is there.
    bool skipValue()
    {
        skipSpace();
        if (at_ == end_)
            return false;
        bool plain = true;
        if (*at_ == '"') {
            ++at_;
            return string(plain).has_value();
        }
        if (*at_ == '{' || *at_ == '[') {
            // One counter serves both kinds of bracket and does not check that they pair up. In
            // {"a":[1]} it goes 1, 2, 1, 0 and stops after the last brace.
            int depth = 0;
            while (at_ != end_) {
                const char c = *at_++;
                // Strings are passed over whole, so a bracket inside one does not change the
                // depth.
                if (c == '"') {
                    if (!string(plain))
                        return false;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return true;
                }
            }
            return false;
        }
        const char* start = at_;
        // Numbers, true, false and null end at a delimiter, which is left for the caller to take.
        // An empty token, as before a stray comma, is no value.
        while (at_ != end_ && *at_ != ',' && *at_ != '}' && *at_ != ']' && !isSpace(*at_))
            ++at_;
        return at_ != start;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace()
    {
        while (at_ != end_ && isSpace(*at_))
            ++at_;
    }

    const char* at_;
    const char* end_;
};

}  // namespace

std::string socketJsonText(const OrderedJson& value)
{
    const std::string compact = compactJsonText(value);
    std::string escaped;
    escaped.reserve(compact.size());
    for (char c : compact) {
        // In JSON a slash can stand only inside a string, where \/ is a valid escape for it. The
        // text a/b goes out as a\/b and parses back to the same value.
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Throws for text that does not parse and for a top level such as [1], so callers may read members
// from the result directly.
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

// An empty result means only that the walk could not tell, not that the frame is bad;
// handleMessage then decodes it in full. For {"type":"jobState","data":"x"} the first round sets
// the type, the second skips the data, and the closing brace at the end confirms jobState. An
// empty object gives nothing, since the loop asks for a key first.
std::optional<QString> WebSocketMessage::peekType(const QByteArray& frame)
{
    EnvelopeScanner scanner(frame);
    if (!scanner.take('{'))
        return std::nullopt;
    std::optional<QString> type;
    // The parser keeps the last of repeated keys, and so does this.
    do {
        bool plain = true;
        if (!scanner.take('"'))
            return std::nullopt;
        // A key with an escape ends the walk, because it could spell "type" in a form that the
        // comparison below would miss.
        const auto key = scanner.string(plain);
        if (!key || !plain || !scanner.take(':'))
            return std::nullopt;
        if (*key != "type") {
            if (!scanner.skipValue())
                return std::nullopt;
            // In a do-while loop this jumps to the condition, so the comma after the skipped value
            // is still taken.
            continue;
        }
        if (!scanner.take('"'))
            return std::nullopt;
        const auto value = scanner.string(plain);
        if (!value || !plain)
            return std::nullopt;
        // Stateless makes a sequence cut off at the end count as an error instead of being held
        // for a later call. The conversion happens in the assignment, so the error can be asked
        // for only after it.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        type = utf8(QByteArrayView(value->data(), qsizetype(value->size())));
        if (utf8.hasError())
            return std::nullopt;
    } while (scanner.take(','));
    // A type found earlier counts only if the object closes and nothing but white space follows.
    if (!scanner.take('}') || !scanner.atEnd())
        return std::nullopt;
    return type;
}

QByteArray WebSocketMessage::encode() const
{
    const std::string text = socketJsonText(toJson());
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The type here is the state's name, which applyJobState compares, not the envelope's type. Only
// the queue position may be missing.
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

// The inbound model list does not come through here: handleNembaModels builds its records from the
// pairs of one object.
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

// Only the image ID may be missing. The lack of any other key throws, and handleJobError then
// drops the message.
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

// With no required key, an object that has none of these still decodes, to an update without
// amounts.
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
