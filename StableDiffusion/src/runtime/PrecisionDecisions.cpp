// A model's precision decisions: whether mixed precision stays close enough to 32-bit floats at a
// shape of work, checked at the first call that exercises the shape, and which layers of a model
// in 32-bit floats run in 8 bits, checked at its first exercising call; each remembered for the
// process and kept beside the model.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PrecisionDecisions.h>

#include "EightBitDecision.h"
#include "EightBitProducts.h"
#include "HeldProducts.h"
#include "LargeBufferAllocator.h"
#include "MLModelImpl.h"
#include "MixedPrecision.h"
#include "PackedProducts.h"
#include "PrecisionRecord.h"
#include "WeightPrecision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace StableDiffusion {

namespace fs = std::filesystem;

// What this process has learnt about running each model in mixed precision (by folder and the
// identity of its files), so that a model dropped and loaded again under reduced memory is judged
// once and reported once, and which folders could not keep the decision.
class PrecisionVerdicts {
public:
    std::optional<MLModelPrecision> find(const std::string& model) {
        std::lock_guard lock(mutex_);
        auto it = verdicts_.find(model);
        if (it == verdicts_.end()) return std::nullopt;
        return it->second;
    }

    // Records the verdict; true for the first verdict on this model.
    bool record(const std::string& model, MLModelPrecision precision) {
        std::lock_guard lock(mutex_);
        return verdicts_.emplace(model, precision).second;
    }

    // True the first time a folder is found unable to keep its record.
    bool recordUnwritable(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        return unwritable_.insert(folder.string()).second;
    }

    // True the first time the model's 8-bit layers are told.
    bool eightBitTold(const std::string& model) {
        std::lock_guard lock(mutex_);
        return eightBitTold_.insert(model).second;
    }

    void forget() {
        std::lock_guard lock(mutex_);
        verdicts_.clear();
        unwritable_.clear();
        eightBitTold_.clear();
    }

    static PrecisionVerdicts& shared() {
        static PrecisionVerdicts verdicts;
        return verdicts;
    }

private:
    std::mutex mutex_;
    std::map<std::string, MLModelPrecision> verdicts_;
    std::set<std::string> unwritable_;
    std::set<std::string> eightBitTold_;
};

void runtime::forgetPrecisionVerdicts() { PrecisionVerdicts::shared().forget(); }

namespace {

std::mutex precisionCheckObserverMutex;
std::shared_ptr<const PrecisionCheckObserver> precisionCheckObserver;

void tellPrecisionCheck(const fs::path& model, PrecisionCheckEvent event) {
    std::shared_ptr<const PrecisionCheckObserver> observer;
    {
        std::lock_guard lock(precisionCheckObserverMutex);
        observer = precisionCheckObserver;
    }
    if (observer && *observer) (*observer)(model, event);
}

// Tells the check's end however the call leaves.
struct PrecisionCheckAnnouncement {
    explicit PrecisionCheckAnnouncement(const fs::path& model) : model(model) {
        tellPrecisionCheck(model, PrecisionCheckEvent::started);
    }
    ~PrecisionCheckAnnouncement() { tellPrecisionCheck(model, PrecisionCheckEvent::ended); }
    const fs::path& model;
};

// The shape of a call's work as precision decisions are kept: the height and width of its first
// image plane ("96x64"), or "" when they are the declared ones (or the model takes no plane).
std::string shapeOfCall(const MLModelDescription& description, const std::vector<c10::IValue>& arguments) {
    for (std::size_t i = 0; i < description.inputs.size() && i < arguments.size(); ++i) {
        const auto& declared = description.inputs[i];
        if (!declared.hasImagePlane()) continue;
        const auto sizes = arguments[i].toTensor().sizes();
        if (sizes[2] == declared.shape[2] && sizes[3] == declared.shape[3]) return {};
        return std::to_string(sizes[2]) + "x" + std::to_string(sizes[3]);
    }
    return {};
}

// Whether the call's main input has anything in it. A check on a main input with nothing in it
// (all zeros) says little of what the model does with real ones: the call runs in float32 and the
// check waits for a call that exercises it. Only the first input counts: others may be zero by
// design (no embedding rows in a prompt).
bool exercises(const std::vector<c10::IValue>& arguments) {
    const at::Tensor& mainInput = arguments.front().toTensor();
    return mainInput.numel() > 0 && mainInput.ne(0).any().item<bool>();
}

// Says, once per folder and process, that the model's decision could not be kept beside it.
void tellUnwritable(const MLModel::Impl& model, const std::string& failure, std::FILE* to) {
    if (!PrecisionVerdicts::shared().recordUnwritable(model.location)) return;
    std::fprintf(to, "%s cannot keep its precision decision (%s); it is checked again in every process\n",
                 model.location.filename().string().c_str(), failure.c_str());
    std::fflush(to);
}

// Records the model's verdict at `shape` for this process; a first verdict of float32 is said, once.
void recordVerdict(const MLModel::Impl& model, const std::string& shape, MLModelPrecision precision,
                   const std::string& reason) {
    if (!PrecisionVerdicts::shared().record(model.verdictKey + "\n" + shape, precision) ||
        precision != MLModelPrecision::float32) {
        return;
    }
    const std::string name = model.location.filename().string();
    const std::string named = shape.empty() ? name : name + " at " + shape;
    std::printf("%s runs in float32: %s\n", named.c_str(), reason.c_str());
    std::fflush(stdout);
}

}  // namespace

void setPrecisionCheckObserver(PrecisionCheckObserver observer) {
    auto shared = observer ? std::make_shared<const PrecisionCheckObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(precisionCheckObserverMutex);
    precisionCheckObserver = std::move(shared);
}

// The outcome of the first mixed-precision call: remembered for this process, kept beside the
// model for the next ones unless it came from a passing condition (or said once, when the folder
// cannot keep it), and acted upon.
MLModelPrecision MLModel::Impl::settle(const std::string& shape, MLModelPrecision decided, const std::string& reason,
                                       bool lasting, std::vector<std::string> kernels) const {
    // A refusal another process recorded for this model meanwhile outweighs this acceptance.
    runtime::PrecisionDecision decision{decided, reason, std::move(kernels)};
    if (identity && lasting) {
        if (auto failure = runtime::writePrecisionRecord(location, *identity, decision, shape)) tellUnwritable(*this, *failure, stdout);
    }
    shapePrecisions[shape] = decision.precision;
    recordVerdict(*this, shape, decision.precision, decision.reason);
    // The first decision sets how the weights are held; later shapes run with them as they are.
    if (precisionOnTrial) {
        precisionOnTrial = false;
        precision = decision.precision;
        holdWeights();
    }
    return decision.precision;
}

std::optional<MLModelPrecision> MLModel::Impl::knownPrecision(const std::string& shape) const {
    if (const auto it = shapePrecisions.find(shape); it != shapePrecisions.end()) return it->second;
    auto verdict = PrecisionVerdicts::shared().find(verdictKey + "\n" + shape);
    if (!verdict && identity) {
        auto recorded = runtime::readPrecisionRecord(location, *identity, shape);
        if (recorded && recorded->precision == MLModelPrecision::bfloat16Mixed) {
            // A record naming kernel shapes the model cannot have was not made by a check of it:
            // it is dropped, and the next call checks the model again and writes it anew.
            const auto stray = std::find_if(recorded->kernels.begin(), recorded->kernels.end(), [&](const std::string& line) {
                return !kernelShapes || !kernelShapes->admits(line);
            });
            if (stray != recorded->kernels.end() || recorded->kernelsUnreadable) {
                const std::string line = stray != recorded->kernels.end() ? "\"" + stray->substr(0, 120) + "\"" : "unreadable lines";
                std::printf("%s: the precision record names a kernel shape the model cannot have (%s); the model is checked "
                            "again\n",
                            location.filename().string().c_str(), line.c_str());
                std::fflush(stdout);
                recorded.reset();
            }
        }
        if (recorded) {
            verdict = recorded->precision;
            recordVerdict(*this, shape, recorded->precision, recorded->reason);
        }
    }
    if (verdict) shapePrecisions.emplace(shape, *verdict);
    return verdict;
}

MLFeatureProvider MLModel::Impl::runInFloat32(const std::vector<c10::IValue>& arguments) const {
    if (precisionOnTrial || precision == MLModelPrecision::float32) {
        return run(arguments, MLModelPrecision::float32, precisionOnTrial ? widenedForward.get() : nullptr);
    }
    // Weights held in bfloat16 for the kernels are widened call by call; the others where read.
    auto forward = module.find_method("forward");
    if (!widenedHeldForward && forward) {
        if (auto graph = runtime::widenedWhereRead(module, *forward->graph())) {
            widenedHeldForward = std::make_unique<torch::jit::GraphFunction>("forward", graph, nullptr);
        }
    }
    const runtime::WidenedHeldWeights widened;
    return run(arguments, MLModelPrecision::float32, widenedHeldForward.get());
}

MLFeatureProvider MLModel::Impl::runDecidingPrecision(const std::vector<c10::IValue>& arguments,
                                                       bool decidingOwnSize) const {
    const std::string ownShape = shapeOfCall(description, arguments);
    // A check at another size standing for the model's own keeps no kernel shapes: they are
    // that size's.
    const bool standingIn = decidingOwnSize && !ownShape.empty() && !knownPrecision("");
    const std::string shape = standingIn ? std::string() : ownShape;
    if (const auto known = knownPrecision(shape)) {
        // Decided at this shape before the model's own: the weights are held by that decision.
        if (precisionOnTrial) {
            precisionOnTrial = false;
            precision = *known;
            holdWeights();
        }
        if (*known == MLModelPrecision::bfloat16Mixed) return run(arguments, *known);
        return runInFloat32(arguments);
    }
    if (!exercises(arguments)) return runInFloat32(arguments);

    // First call at this shape in mixed precision: the same call in 32-bit floats is the
    // reference it must stay close to. Whatever the outcome, this model is not tried again at
    // this shape in this process.
    const PrecisionCheckAnnouncement announcement(location);
    MLFeatureProvider reference = runInFloat32(arguments);
    std::optional<std::string> fault;
    bool lasting = true;
    MLFeatureProvider mixed;
    std::vector<std::string> kernels;
    try {
        {
            const runtime::KernelShapeRecording recording;
            mixed = run(arguments, MLModelPrecision::bfloat16Mixed);
            kernels = recording.shapes();
        }
        fault = mixedPrecisionFault(mixed, reference);
    } catch (const MLModelError& e) {
        // A cancelled call says nothing about the precision: the trial runs again next time.
        if (e.kind() == MLModelError::Kind::cancelled) throw;
        fault = std::string("it fails in bfloat16: ") + e.what();
        // Memory that was short this time says nothing about the model.
        lasting = e.kind() != MLModelError::Kind::allocationFailed;
    }
    const bool weightsOnTrial = precisionOnTrial;
    const MLModelPrecision settled = settle(shape, fault ? MLModelPrecision::float32 : MLModelPrecision::bfloat16Mixed,
                                            fault.value_or(""), lasting,
                                            standingIn ? std::vector<std::string>{} : std::move(kernels));
    // The call's result is the decided model's. The trial computed on the weights as stored;
    // settling has held them as decided (in bfloat16 in the kernels' layout, or widened), which
    // rounds and sums differently: returning the trial's result would make the first picture
    // after an import differ from every later one. A model decided before, at another shape,
    // ran both calls on the weights it keeps.
    if (weightsOnTrial) {
        mixed = MLFeatureProvider();
        reference = MLFeatureProvider();
        return settled == MLModelPrecision::bfloat16Mixed ? run(arguments, settled) : runInFloat32(arguments);
    }
    return settled == MLModelPrecision::float32 ? reference : mixed;
}

// Why the mixed-precision outputs cannot stand in for the reference, if they cannot.
std::optional<std::string> MLModel::Impl::mixedPrecisionFault(const MLFeatureProvider& mixed,
                                                              const MLFeatureProvider& reference) const {
    for (const auto& declared : description.outputs) {
        const double error = runtime::relativeL2Error(runtime::tensorSharing(*mixed.featureValue(declared.name)),
                                                      runtime::tensorSharing(*reference.featureValue(declared.name)));
        if (!(error <= bfloat16ErrorBound)) {
            char text[160];
            std::snprintf(text, sizeof text, "its bfloat16 output \"%s\" is %.2g%% off (the limit is %.0f%%)",
                          declared.name.c_str(), 100 * error, 100 * bfloat16ErrorBound);
            return std::string(text);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// 8-bit layers

namespace {

// Says once per model and process how many of its products run in 8 bits. Models in 32-bit floats
// are what tools run by default, whose standard output carries their results: the 8-bit lines
// go to standard error.
void tellEightBitLayers(const MLModel::Impl& model, std::size_t inEightBits, std::size_t products) {
    if (!PrecisionVerdicts::shared().eightBitTold(model.verdictKey + "\n" + runtime::byteProductsName(model.eightBitProducts))) return;
    std::fprintf(stderr, "%s runs %zu of %zu products in 8 bits\n", model.location.filename().string().c_str(), inEightBits,
                 products);
    std::fflush(stderr);
}

// The largest relative L2 of any declared output from the reference's.
double largestOutputError(const MLModelDescription& description, const MLFeatureProvider& candidate,
                          const MLFeatureProvider& reference) {
    double largest = 0;
    for (const auto& declared : description.outputs) {
        const double error = runtime::relativeL2Error(runtime::tensorSharing(*candidate.featureValue(declared.name)),
                                                      runtime::tensorSharing(*reference.featureValue(declared.name)));
        if (std::isnan(error)) return error;
        largest = std::max(largest, error);
    }
    return largest;
}

}  // namespace

std::size_t MLModel::Impl::holdEightBitLayers(const std::function<void()>& betweenWeights) const {
    const auto weights = runtime::packedWeightsOf(module);
    eightBitOnTrial = !weights.empty();
    if (!eightBitOnTrial || !identity) return 0;
    const auto recorded = runtime::readEightBitRecord(location, *identity, runtime::byteProductsName(eightBitProducts));
    if (!recorded) return 0;
    std::map<std::string, const runtime::packed::PackedWeight*> named;
    for (const auto* weight : weights) named.emplace(weight->name, weight);
    // A record naming a layer the model does not have was not made by a check of it: the first
    // call checks the model again and writes the record anew.
    for (const auto& layer : recorded->layers) {
        if (named.count(layer) == 0) {
            std::fprintf(stderr, "%s: the precision record names a layer the model does not have (\"%s\"); the model is checked again\n",
                         location.filename().string().c_str(), layer.substr(0, 120).c_str());
            std::fflush(stderr);
            return 0;
        }
    }
    std::vector<const runtime::packed::PackedWeight*> layers;
    for (const auto& layer : recorded->layers) layers.push_back(named.at(layer));
    const std::size_t held = runtime::holdInEightBits(layers, betweenWeights);
    eightBitOnTrial = false;
    tellEightBitLayers(*this, held, weights.size());
    return held;
}

MLFeatureProvider MLModel::Impl::runDecidingEightBit(const std::vector<c10::IValue>& arguments) const {
    if (!exercises(arguments)) return run(arguments, MLModelPrecision::float32);
    // Each large layer the byte products take is tried in 8 bits, its form made for each product
    // and let go after it, so that no more than one layer's 8-bit form is held beside the panels.
    const auto weights = runtime::packedWeightsOf(module);
    std::vector<const runtime::packed::PackedWeight*> candidates;
    for (const auto* weight : weights) {
        if (!weight->panels.defined() || weight->outputs * weight->depth < runtime::eightBitMinimumWeights) continue;
        if (runtime::eightbit::takes(*weight)) candidates.push_back(weight);
    }
    const auto tried = [&](const std::vector<std::size_t>& indices) {
        std::set<const runtime::packed::PackedWeight*> layers;
        for (const std::size_t i : indices) layers.insert(candidates[i]);
        return layers;
    };
    if (candidates.empty()) {
        // Nothing to decide (no large layer the byte products take): no check, and no record.
        eightBitOnTrial = false;
        return run(arguments, MLModelPrecision::float32);
    }
    const PrecisionCheckAnnouncement announcement(location);
    // The call in 32-bit floats is the reference; each candidate also runs in 8 bits on its input
    // there, and how far it lies from its own result is its departure.
    MLFeatureProvider reference;
    std::vector<double> departures(candidates.size(), std::numeric_limits<double>::quiet_NaN());
    try {
        std::vector<std::size_t> all(candidates.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        const runtime::eightbit::TriedInEightBits trying(tried(all));
        const runtime::eightbit::FloatProductsScope measuring(/*recordDepartures=*/true);
        reference = run(arguments, MLModelPrecision::float32);
        const auto measured = measuring.departures();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (const auto it = measured.find(candidates[i]); it != measured.end()) departures[i] = it->second;
        }
    } catch (const MLModelError& e) {
        // Cancelled, the trial runs again at the next call; short of memory, this process runs
        // the model in 32-bit floats without deciding anything that lasts.
        if (e.kind() == MLModelError::Kind::allocationFailed) eightBitOnTrial = false;
        throw;
    }
    bool lasting = true;
    MLFeatureProvider accepted;
    runtime::EightBitChoice choice;
    try {
        choice = runtime::chooseEightBitLayers(departures, [&](const std::vector<std::size_t>& kept) {
            const runtime::eightbit::TriedInEightBits trying(tried(kept));
            accepted = run(arguments, MLModelPrecision::float32);
            return largestOutputError(description, accepted, reference);
        });
    } catch (const MLModelError& e) {
        if (e.kind() == MLModelError::Kind::cancelled) throw;
        // Memory that was short this time says nothing about the layers; any other failure in
        // 8 bits keeps the model in 32-bit floats.
        choice = {};
        lasting = e.kind() != MLModelError::Kind::allocationFailed;
    }
    runtime::EightBitDecision decision;
    decision.error = choice.error;
    std::vector<const runtime::packed::PackedWeight*> kept;
    for (const std::size_t i : choice.kept) {
        kept.push_back(candidates[i]);
        decision.layers.push_back(candidates[i]->name);
    }
    runtime::holdInEightBits(kept);
    std::sort(decision.layers.begin(), decision.layers.end());
    if (identity && lasting) {
        if (auto failure = runtime::writeEightBitRecord(location, *identity, runtime::byteProductsName(eightBitProducts), decision)) {
            tellUnwritable(*this, *failure, stderr);
        }
    }
    eightBitOnTrial = false;
    tellEightBitLayers(*this, choice.kept.size(), weights.size());
    // The call's result is the decided model's: the trials computed their layers in 8 bits from
    // forms made for the trial, and the reference measured every candidate beside its product.
    // Only a choice cut short by want of memory, which decides nothing that lasts, keeps the
    // reference rather than calling again.
    if (!lasting) {
        releaseUnusedRuntimeMemory();
        return reference;
    }
    reference = MLFeatureProvider();
    accepted = MLFeatureProvider();
    releaseUnusedRuntimeMemory();
    return run(arguments, MLModelPrecision::float32);
}

}  // namespace StableDiffusion
