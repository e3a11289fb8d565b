#pragma once

// What the CLIP text encoders share: fitting a prompt's tokens to the model's length and running
// the model on token IDs.

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/ManagedMLModel.h>
#include <StableDiffusion/PromptWeighting.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

// The shape of the model's first input; a model without one, or with an empty shape, is refused.
Shape textModelInputShape(ManagedMLModel& model);

// The prompt's token IDs, exactly `length` of them: padded when short; when long, the first
// length - 1 tokens and the end token, so that the end token (where CLIP pools) is always there.
// Cutting prints one line naming the prompt and what was kept.
std::vector<std::int64_t> fitPromptToLength(const BPETokenizer& tokenizer, const std::string& text, int length);

// Runs the model with the IDs as 32-bit floats in its first input, shaped as that input (and no
// embedding rows in its "token_vectors" input, where it has one).
MLFeatureProvider predictFromTokenIDs(ManagedMLModel& model, const std::vector<std::int64_t>& ids, int clipSkip = 1);

// Runs the model on one prompt chunk: its IDs, and its embedding rows in the "token_vectors"
// input, the positions they fill marked by an ID of -1. A chunk with rows needs a model with that
// input: an older import is refused with an error that says so. `clipSkip` goes to the model's
// "clip_skip" input; above 1 it needs a model that has one, and below 1 it is refused.
MLFeatureProvider predictChunk(ManagedMLModel& model, const PromptChunk& chunk, int clipSkip = 1);

// Whether the model takes a "clip_skip" input (encoders imported before it existed do not); read
// from its description, without loading it.
bool takesClipSkip(ManagedMLModel& model);

// The "token_vectors" input's width, or 0 when the model has none.
int tokenVectorWidth(ManagedMLModel& model);

// An output of the result as 32-bit floats; a missing output is a model error naming it.
MLShapedArray<float> floatOutput(const MLFeatureProvider& result, const ManagedMLModel& model, std::string_view name);

}  // namespace StableDiffusion
