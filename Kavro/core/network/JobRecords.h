#pragma once

// Progress and outcome of a render-network job, with and without their images. The key order of
// each record's output and the order in which its decoder reads keys follow the network's form:
// when several keys are wrong, the first one in reading order is the one reported.

#include "core/common/ImageHandle.h"
#include "core/common/JsonCoding.h"

#include <QUuid>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Kavro {

struct JobProgress {
    std::int64_t step = 0;
    std::int64_t stepCount = 0;
    std::vector<ImageHandle> currentImages;  // an entry may be empty; positions are kept
    QUuid jobID;
    std::optional<QUuid> imgID;

    // A worker sends its previews as JPEG at quality 0.1 to keep frames small; everyone
    // else sends PNG. The flag is read once per encoding.
    using WorkerModeProvider = std::function<bool()>;
    static JobProgress fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson(const WorkerModeProvider& isWorkerModeOn) const;
    // The app's role decides: the thread-safe mirror of RemoteWorkerSettings.remoteWorkerModeIsOn.
    OrderedJson toJson() const;
};

struct JobProgressMessage {
    std::int64_t step = 0;
    std::int64_t stepCount = 0;
    bool hasImage = false;
    QUuid jobID;
    std::optional<QUuid> imgID;

    static JobProgressMessage fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

// `interval` here is the time the image took, in seconds (a duration, not a time stamp).
struct JobResult {
    QUuid jobID;
    std::optional<QUuid> imgID;
    ImageHandle image;
    std::uint32_t lastSeed = 0;
    std::optional<double> interval;
    std::int64_t performedStepCount = 0;
    bool userCanceled = false;
    std::optional<double> itsPerSecond;
    bool triggeredNSFWFilter = false;

    static JobResult fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

struct JobResultMessage {
    QUuid jobID;
    std::optional<QUuid> imgID;
    std::uint32_t lastSeed = 0;
    std::optional<double> interval;
    std::int64_t performedStepCount = 0;
    bool userCanceled = false;
    std::optional<double> itsPerSecond;
    bool triggeredNSFWFilter = false;

    static JobResultMessage fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson() const;
};

}  // namespace Kavro
