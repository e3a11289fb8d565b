#pragma once

// The one preparation step every front door's request passes through, in two halves:
// - prepareRequest, as the request is made: each value brought into its range (SamplingRanges.h),
//   said in a notice as the app says it, and a refusal for a value no run can use;
// - prepareRun, as the run starts on a loaded model: the size a starting image gives, the sizes
//   the model runs at, the embeddings the prompts use, and the prompt's notices.
// The window, the command line and the server all call both, so all three run the same request
// from the same settings and tell the same things about it.

#include "core/request/GenerationRequest.h"
#include "core/request/RangePolicy.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

namespace Kavro {

class Pipeline;

struct PreparedRequest {
    GenerationRequest request;
    // "Steps 500 is beyond what the control allows: set to 150", one per value brought in.
    QStringList notices;
};

// "The prompt is 40000 characters long; at most 32000 are taken" for a text beyond
// SamplingRanges::promptCharactersMaximum (counted in Unicode characters); none when it fits.
// `what` names the text ("The prompt", "The negative prompt").
std::optional<QString> promptLengthRefusal(const QString& what, const QString& text);

// Steps and guidance within the sampler's ranges (fewer with LCM), each ControlNet's weight,
// start and end within theirs, the clip skip within its range, the previews within the steps,
// the mask's blur and the hires steps within theirs, each judged by `policy` (RangePolicy.h).
// Throws GenerationRequestError for a prompt beyond its length, steps below 1, a guidance or
// strength that is not a number, a strength outside 0 … 1, and a batch below 1.
PreparedRequest prepareRequest(GenerationRequest request, RangePolicy policy = RangePolicy::clamp);

struct PreparedRun {
    GenerationRequest request;
    // Empty when there is nothing to say.
    QString clipSkipNotice;
    QString embeddingNotice;
    QString promptNotice;

    // The three above that say something, in that order.
    QStringList notices() const;
};

// `request` as `pipeline` runs it: one from a starting image takes the image's size (fitted to the
// model), a clip skip the model's text encoder cannot take becomes 1 with a notice, the embeddings of `embeddingsFolder` the prompts name are read for it (none when no
// folder is given). Throws GenerationRequestError for a size the model does not run at, and for a
// starting image when the model has no image encoder.
PreparedRun prepareRun(GenerationRequest request, const Pipeline& pipeline,
                       const std::optional<std::filesystem::path>& embeddingsFolder);

}  // namespace Kavro
