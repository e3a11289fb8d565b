#pragma once

// One saved image with the settings that made it. The gallery file, the legacy gallery data and
// the model library's sample resource all hold a JSON array of these, in one form: compact, the
// eight required keys always written, an optional key only when it has a value (never null).
// One bad element fails the whole array.

#include "core/common/JsonCoding.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kavro {

struct Item {
    QUuid id;
    QString prompt;
    QString stylePrompt;
    QString negativePrompt;
    std::int64_t stepCount = 0;
    std::uint32_t seed = 0;
    float guidanceScale = 0;
    std::optional<QUrl> imageURL;
    double dateSaved = 0;  // seconds; only ever compared, larger is newer
    std::optional<QString> modelID;
    std::optional<QString> processing;
    std::optional<bool> isNSFW;
    std::optional<bool> isFavorite;
    std::optional<QUrl> videoURL;
    std::optional<double> frameRate;
    std::optional<std::int64_t> videoFramesQty;
    std::optional<double> videoDuration;
    std::optional<QString> album;
    std::optional<QString> scheduler;             // display name of the scheduler
    std::optional<QString> schedulerTimeSpacing;  // "Linear", "Leading" or "Karras"

    static Item fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson(const std::string& path = {}) const;

    // Items are told apart by id alone.
    friend bool operator==(const Item& a, const Item& b) { return a.id == b.id; }
};

// A JSON array of items. Both throw JsonCodingError naming the element and key that failed.
std::vector<Item> decodeItems(const QByteArray& json);
QByteArray encodeItems(const std::vector<Item>& items);

// Every field equal, for tests and round-trip checks (operator== compares ids only).
bool sameItemContents(const Item& a, const Item& b);

}  // namespace Kavro
