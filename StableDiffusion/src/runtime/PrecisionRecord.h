#pragma once

// The mixed-precision decision kept beside a compiled model, so that a later process loads the
// model straight into the precision an earlier one checked.

#include <StableDiffusion/MLModel.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion::runtime {

// The record's file inside the compiled model folder.
inline constexpr const char* precisionRecordFile = "precision.json";

// What identifies the model's files as they are now: size, modification time and a hash of
// model.json, and of model.pt the size, the modification time and what no copy keeps, the inode
// and the time it last changed. None when either file cannot be read. Cheap: model.pt is not read.
// The record adds a hash of all of model.pt, which stands for it when its inode has changed.
std::optional<nlohmann::json> modelIdentity(const std::filesystem::path& folder);

// The version of the runtime's own rules for what a model computes in mixed precision: the
// rewrites of its graph at load (attention in slices of query rows, ...) and which weights are held in
// bfloat16. Raise it with any change to them; a record made under another version is ignored.
//   1: attention sliced; weights of products and of all convolutions held in bfloat16.
//   2: weights of transposed convolutions stay in 32-bit floats.
//   3: traced plain convolutions run as convolutions, in bfloat16 with their weights held so.
//   4: a group normalisation and the SiLU after it run as one, a few groups at a time over large
//      inputs, rounded to bfloat16 when only products read the result.
//      Scores times a number scaled by their product; slices sized by the scores' own type.
//   5: bfloat16 softmax over the last axis by the runtime's own kernel; attention by blocks of
//      rows in parallel at any thread count, its scale applied inside that softmax; a * gelu(gate)
//      as one operation, rounded once in bfloat16; layer normalisations read only by products
//      written in bfloat16 by the runtime's kernel.
//   6: at image resolution, a normalisation with its SiLU and the convolution after it (with the
//      residual added), and a nearest doubling with the convolution after it, run in bands of rows.
//   7: a sum after a held convolution or linear layer made as its result is written; weights read
//      for their sizes held for the products too.
//   9: the products without a bias that read one input (an attention's queries, keys and values)
//      made as one.
inline constexpr int precisionRulesVersion = 9;

// What a decision depends on besides the model's files: the libtorch it was made with, the
// version of the rules above and the error bound it was checked against.
nlohmann::json runtimeFingerprint();

// While alive, this process holds `folder`'s writer lock by other means: an import keeps its
// staging folder locked while it checks the models in it, and a ControlNet's staging folder is its
// model's own. A record written there goes ahead instead of waiting for a lock its own process
// holds, which it would wait for forever (a second lock of one folder conflicts with the first even
// in one process).
class FolderLockedByThisProcess {
public:
    explicit FolderLockedByThisProcess(const std::filesystem::path& folder);
    ~FolderLockedByThisProcess();
    FolderLockedByThisProcess(const FolderLockedByThisProcess&) = delete;
    FolderLockedByThisProcess& operator=(const FolderLockedByThisProcess&) = delete;

private:
    std::optional<std::pair<unsigned long, unsigned long>> folder_;  // device and inode
};

struct PrecisionDecision {
    MLModelPrecision precision = MLModelPrecision::float32;
    std::string reason;  // why mixed precision was refused; empty when it was kept
    // The shapes of the held products' kernels the check's mixed-precision call computed with
    // (see KernelShapeRecording), which a load creates ahead of the first call; kept with mixed
    // precision only. Lines read from a record are checked where they are used.
    std::vector<std::string> kernels;
    // "kernels" held something other than lines (a record someone edited).
    bool kernelsUnreadable = false;
};

// Decisions are kept per shape of the model's work: `shape` names one (see MLModel's calls), and
// is empty for the model's own, declared size, which records made before shapes were kept hold.
//
// The recorded decision for the model as `identity` describes it at `shape`; none when there is no record,
// it cannot be read or parsed (it is read only when small and shallow), or it was made for other
// files or by another runtime (another fingerprint). A record of the same model.json whose
// model.pt has another identity holds when model.pt still has the recorded content; the record
// is then rewritten with the new identity. Partial records left by writers that died are removed.
std::optional<PrecisionDecision> readPrecisionRecord(const std::filesystem::path& folder, const nlohmann::json& identity,
                                                     const std::string& shape = {});

// Sets the decision for `shape`, keeping the record's others for the same model. Replaces the record atomically, with a hash of the whole of model.pt, once the new record is
// whole on disk. Returns why it could not, if it could not (model.pt changed since `identity`
// was taken among the reasons). A refusal outweighs an acceptance: when another process has
// recorded a refusal for the same model meanwhile, an acceptance is not written and `decision`
// becomes that refusal. Writers of one folder take turns.
std::optional<std::string> writePrecisionRecord(const std::filesystem::path& folder, const nlohmann::json& identity,
                                                PrecisionDecision& decision, const std::string& shape = {});

// The version of the rules by which a model in 32-bit floats chooses the layers it runs in 8 bits
// (EightBitDecision.h) and the byte products compute them. Raise it with any change to either; a
// decision made under another version, or under other bounds, is made again.
//   1: weights in 8 bits per output channel; activations per row or image, their scales from the call.
//   2: on AVX2's byte products alone, 3 x 3 convolutions that Winograd's tiles of 4 take stay in
//      32-bit floats.
inline constexpr int eightBitRulesVersion = 2;

// Which layers run in 8 bits, decided for one kind of byte products (an AVX2 decision and a VNNI
// one round their activations differently, so each is made on its own): the packed weights by
// name, and how far the checked call in 8 bits lay from the one in 32-bit floats.
struct EightBitDecision {
    std::vector<std::string> layers;
    double error = 0;
};

// The 8-bit decision for the byte products `products` ("avx2", "avxVnni", "avx512Vnni") kept for
// the model as `identity` describes it; none when there is none, or it was made under other rules
// or bounds, or it cannot be read. Follows a copied program as readPrecisionRecord does.
std::optional<EightBitDecision> readEightBitRecord(const std::filesystem::path& folder, const nlohmann::json& identity,
                                                   const std::string& products);

// Sets the 8-bit decision for `products`, keeping the record's other decisions, as
// writePrecisionRecord writes. Returns why it could not, if it could not.
std::optional<std::string> writeEightBitRecord(const std::filesystem::path& folder, const nlohmann::json& identity,
                                               const std::string& products, const EightBitDecision& decision);

// Forgets what this process has decided and said about models' precision, as a new process
// starts; for tests.
void forgetPrecisionVerdicts();

}  // namespace StableDiffusion::runtime
