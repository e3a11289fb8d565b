#pragma once

// The mixed-precision decision kept beside a compiled model, so that a later process loads the
// model straight into the precision an earlier one checked.

#include <StableDiffusion/MLModel.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace StableDiffusion::runtime {

// The record's file inside the compiled model folder.
inline constexpr const char* precisionRecordFile = "precision.json";

// What identifies the model's files: size, modification time and a hash of model.json, and of
// model.pt the size, modification time and a hash of its first megabyte. None when either file
// cannot be read.
std::optional<nlohmann::json> modelIdentity(const std::filesystem::path& folder);

// The version of the runtime's own rules for what a model computes in mixed precision: the
// rewrites of its graph at load (attention in slices of query rows) and which weights are held in
// bfloat16. Raise it with any change to them; a record made under another version is ignored.
//   1: attention sliced; weights of products and of all convolutions held in bfloat16.
//   2: weights of transposed convolutions stay in 32-bit floats.
//   3: traced plain convolutions run as convolutions, in bfloat16 with their weights held so.
inline constexpr int precisionRulesVersion = 3;

// What a decision depends on besides the model's files: the libtorch it was made with, the
// version of the rules above and the error bound it was checked against.
nlohmann::json runtimeFingerprint();

struct PrecisionDecision {
    MLModelPrecision precision = MLModelPrecision::float32;
    std::string reason;  // why mixed precision was refused; empty when it was kept
};

// The recorded decision for the model as `identity` describes it; none when there is no record,
// it cannot be read or parsed, or it was made for other files or by another runtime (another
// fingerprint).
std::optional<PrecisionDecision> readPrecisionRecord(const std::filesystem::path& folder, const nlohmann::json& identity);

// Replaces the record atomically. Returns why it could not, if it could not.
std::optional<std::string> writePrecisionRecord(const std::filesystem::path& folder, const nlohmann::json& identity,
                                                const PrecisionDecision& decision);

// Forgets what this process has decided and said about models' precision, as a new process
// starts; for tests.
void forgetPrecisionVerdicts();

}  // namespace StableDiffusion::runtime
