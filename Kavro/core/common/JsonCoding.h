#pragma once

// core/common: small value helpers every subsystem shares: the JSON coding rules, numbers as
// text, styled text, optional values for QML, image handles and main-thread ownership.
//
// The strict JSON coding shared by every record the app stores or sends: the request document,
// the render network's messages and replies, the gallery. Reads name the key path that failed
// ("jobs[2].createTime"), accept exactly one JSON type per field, and never leave a record
// partly filled: a decoder builds its record in locals and returns it whole or throws.
//
// Conventions of the wire forms: byte data is standard, padded Base64 without whitespace; a UUID
// is its 36-character text, upper case when written and either case when read; a size is
// [width, height]; integers are JSON numbers with a whole value in range (2.0 is 2, 2.5 is not);
// a non-finite number is refused when written (nlohmann would silently write null).

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Kavro {

using OrderedJson = nlohmann::ordered_json;

class JsonCodingError : public std::runtime_error {
public:
    // `path` names the failing key ("keyFrames[0].frameIndex", or just "modelId"); empty when the
    // error concerns the record or the document as a whole.
    JsonCodingError(std::string path, std::string reason);

    const std::string& path() const noexcept { return path_; }
    const std::string& key() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// Documents deeper than this are refused before parsing: no record of the app nests anywhere
// near it, and nothing recursive ever sees a hostile depth.
inline constexpr int maximumJsonDepth = 256;

// Parses one JSON document (UTF-8). Throws JsonCodingError for invalid JSON, invalid UTF-8,
// nesting beyond maximumJsonDepth or trailing garbage.
OrderedJson parseJsonDocument(std::string_view text);
// The same, handing each parse event to `callback` (nlohmann's callback form: answering false
// drops the value just parsed). Lets a reader decode the elements of a long list as they arrive
// instead of holding the whole document at once.
OrderedJson parseJsonDocument(std::string_view text, const OrderedJson::parser_callback_t& callback);
inline OrderedJson parseJsonDocument(const QByteArray& bytes)
{
    return parseJsonDocument(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

// Compact text, key order as built. Throws JsonCodingError when a string is not valid UTF-8.
std::string compactJsonText(const OrderedJson& value);

// Standard alphabet, padded to a multiple of four, no whitespace; the empty text is no bytes.
// Qt's own decoder accepts unpadded and whitespace-laden text, so it is only used after this
// check. Nothing when the text is not strict Base64.
std::optional<QByteArray> strictBase64Decode(std::string_view text);
std::string base64Text(const QByteArray& bytes);

// 8-4-4-4-12 hexadecimal digits, either case; braces, URNs and other forms are refused.
std::optional<QUuid> uuidFromText(std::string_view text);
std::string uuidText(const QUuid& uuid);  // upper case

// A JSON number holding a 32-bit float that prints as the float's own shortest text: 0.1f is
// written "0.1", not "0.10000000149011612", and reads back as the same float.
double shortestDoubleForFloat(float value);

// One field's JSON form, both ways. Specialised for the field types the records use.
template <class T>
struct JsonField;

template <>
struct JsonField<bool> {
    static bool read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(bool value, const std::string&) { return value; }
};
template <>
struct JsonField<std::int64_t> {
    static std::int64_t read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(std::int64_t value, const std::string&) { return value; }
};
template <>
struct JsonField<std::uint32_t> {
    static std::uint32_t read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(std::uint32_t value, const std::string&) { return value; }
};
template <>
struct JsonField<double> {
    static double read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(double value, const std::string& path);
};
template <>
struct JsonField<float> {
    static float read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(float value, const std::string& path);
};
template <>
struct JsonField<QString> {
    static QString read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(const QString& value, const std::string&) { return value.toStdString(); }
};
template <>
struct JsonField<std::string> {
    static std::string read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(const std::string& value, const std::string&) { return value; }
};
template <>
struct JsonField<QUuid> {
    static QUuid read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(const QUuid& value, const std::string&) { return uuidText(value); }
};
template <>
struct JsonField<QByteArray> {  // Base64 text
    static QByteArray read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(const QByteArray& value, const std::string&) { return base64Text(value); }
};
template <>
struct JsonField<QSizeF> {  // [width, height]
    static QSizeF read(const OrderedJson& value, const std::string& path);
    static OrderedJson write(const QSizeF& value, const std::string& path);
};

std::string jsonKeyPath(std::string_view parent, std::string_view key);
std::string jsonIndexPath(std::string_view parent, std::size_t index);

// Reads the fields of one JSON object. Construction fails unless the value is an object.
class JsonObjectReader {
public:
    JsonObjectReader(const OrderedJson& value, std::string path = {});

    // The value under `key`, or null when the key is missing or holds null.
    const OrderedJson* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::string pathOf(std::string_view key) const { return jsonKeyPath(path_, key); }
    const std::string& path() const { return path_; }

    // Missing or null fails.
    template <class T>
    T required(std::string_view key) const
    {
        const OrderedJson* value = find(key);
        if (!value)
            throw JsonCodingError(pathOf(key), object_.contains(std::string(key)) ? "null where a value is required"
                                                                     : "missing required key");
        return JsonField<T>::read(*value, pathOf(key));
    }

    // Missing or null is no value; a present value of another type fails.
    template <class T>
    std::optional<T> optional(std::string_view key) const
    {
        const OrderedJson* value = find(key);
        if (!value)
            return std::nullopt;
        return JsonField<T>::read(*value, pathOf(key));
    }

    // A nested record: `decode(reader)` builds it from the object under `key`.
    template <class Decode>
    auto requiredObject(std::string_view key, Decode decode) const
    {
        const OrderedJson* value = find(key);
        if (!value)
            throw JsonCodingError(pathOf(key), "missing required key");
        return decode(JsonObjectReader(*value, pathOf(key)));
    }
    template <class Decode>
    auto optionalObject(std::string_view key, Decode decode) const
        -> std::optional<decltype(decode(std::declval<JsonObjectReader>()))>
    {
        const OrderedJson* value = find(key);
        if (!value)
            return std::nullopt;
        return decode(JsonObjectReader(*value, pathOf(key)));
    }

    // The array under `key` (missing or null fails), each element handed to
    // `readElement(element, path)`.
    template <class ReadElement>
    void requiredArray(std::string_view key, ReadElement readElement) const
    {
        const OrderedJson* value = find(key);
        if (!value)
            throw JsonCodingError(pathOf(key), "missing required key");
        forEachElement(*value, pathOf(key), readElement);
    }
    // Same, but a missing key or null gives false without calling anything.
    template <class ReadElement>
    bool optionalArray(std::string_view key, ReadElement readElement) const
    {
        const OrderedJson* value = find(key);
        if (!value)
            return false;
        forEachElement(*value, pathOf(key), readElement);
        return true;
    }

    template <class ReadElement>
    static void forEachElement(const OrderedJson& array, const std::string& path, ReadElement readElement)
    {
        if (!array.is_array())
            throw JsonCodingError(path, "expected an array");
        for (std::size_t i = 0; i < array.size(); ++i)
            readElement(array[i], jsonIndexPath(path, i));
    }

private:
    const OrderedJson& object_;
    std::string path_;
};

// Builds one JSON object in the order its keys are put. Non-finite numbers fail, naming the key.
class JsonObjectWriter {
public:
    enum class Absent { omitted, null };

    explicit JsonObjectWriter(std::string path = {}) : path_(std::move(path)) {}

    template <class T>
    void put(std::string_view key, const T& value)
    {
        object_[std::string(key)] = JsonField<T>::write(value, jsonKeyPath(path_, key));
    }
    void putJson(std::string_view key, OrderedJson value) { object_[std::string(key)] = std::move(value); }
    void putNull(std::string_view key) { object_[std::string(key)] = nullptr; }

    template <class T>
    void putOptional(std::string_view key, const std::optional<T>& value, Absent absent = Absent::omitted)
    {
        if (value)
            put(key, *value);
        else if (absent == Absent::null)
            putNull(key);
    }

    std::string pathOf(std::string_view key) const { return jsonKeyPath(path_, key); }
    OrderedJson take() { return std::move(object_); }

private:
    std::string path_;
    OrderedJson object_ = OrderedJson::object();
};

namespace JsonCoding {

// A double written the way the platform's encoder writes it: integral values without a fraction
// (768, not 768.0), others in their shortest round-trip form.
template <class AnyJson>
AnyJson number(double value)
{
    if (value == static_cast<double>(static_cast<std::int64_t>(value)) && value > -9.0e15 && value < 9.0e15)
        return AnyJson(static_cast<std::int64_t>(value));
    return AnyJson(value);
}

}  // namespace JsonCoding

}  // namespace Kavro
