#pragma once

// How every door judges a value against its range (SamplingRanges.h), by one policy per door:
// - refuse: the doors that read a request from outside (the command line's options, ComfyUI's,
//   the web UI's and OpenAI's APIs) refuse a value beyond its range, as those APIs' own
//   validators do; each door words the refusal in its own fields from what OutOfRange holds;
// - clamp: the window, whose controls keep their ranges, and a saved picture's recipe read into a
//   run bring each value into its range and say so in a notice.
// Some limits no run can pass under either policy: steps below 1, a strength outside 0 … 1, a
// batch below 1, a value that is not a number.

#include "core/request/GenerationRequest.h"
#include "core/request/GenerationSettings.h"
#include "core/request/ModelDefaults.h"
#include "core/request/SamplingRanges.h"

#include <QString>
#include <QStringList>

namespace Kavro {

enum class RangePolicy { refuse, clamp };

// The values a range is kept for.
enum class RangedValue {
    steps,
    guidance,
    strength,
    imageCount,
    clipSkip,
    loraWeight,
    controlNetWeight,
    controlNetStart,
    controlNetEnd,
    maskBlur,
    hiresScale,
    hiresSteps,
    hiresDenoising,
};

// As the notices and refusals name it: "Steps", "CFG scale", "ControlNet weight" …
QString rangedValueName(RangedValue value);

// A value beyond its range under the refusing policy, or beyond a limit no run can pass: what it
// is, the number given, and the range it must lie in.
class OutOfRange : public GenerationRequestError {
public:
    OutOfRange(RangedValue value, double given, SamplingRanges::Range range);

    RangedValue value;
    double given;
    SamplingRanges::Range range;
};

// Judges values by one policy and keeps what it said.
class RangeJudge {
public:
    explicit RangeJudge(RangePolicy policy) : policy_(policy) {}

    // `given` within `range`: as it is; beyond it: OutOfRange thrown (refuse), or the nearest
    // value in it with the notice "CFG scale 30 is beyond what the control allows: set to 20"
    // (clamp). A value that is not a number is refused under both.
    double operator()(RangedValue value, double given, SamplingRanges::Range range);
    // `given` within `limit` under both policies.
    double limit(RangedValue value, double given, SamplingRanges::Range limit) const;

    const QStringList& notices() const { return notices_; }

private:
    RangePolicy policy_;
    QStringList notices_;
};

// A job's values judged against the ranges of the sampler it runs (`defaults` give the sampler,
// schedule and values it leaves unset): steps, guidance, strength, clip skip, the batch, the
// LoRAs' and ControlNets' weights, where the ControlNets start and end, the mask's blur and the
// hires pass. Sizes are the size rule's (SizeRule.h), judged against the loaded model. Under
// clamp the values are brought in and the notices returned; under refuse throws OutOfRange.
QStringList judgeSettings(GenerationSettings& settings, const ModelDefaults& defaults, RangePolicy policy);

}  // namespace Kavro
