// Compiled model folders run as TorchScript programs. This file and its siblings in this folder
// are the only code of the library that sees the tensor runtime. Here a model folder is loaded:
// its program checked and read, its forward graph rewritten as it runs, its weights held in the
// precision it runs in.

#include <StableDiffusion/MLModel.h>

#include "AttentionSlicing.h"
#include "BandedConvolution.h"
#include "FixedOrderProducts.h"
#include "CancelPoints.h"
#include "ControlResiduals.h"
#include "GatedActivation.h"
#include "GraphRewrites.h"
#include "HeldProducts.h"
#include "MLModelImpl.h"
#include "NormalisedActivation.h"
#include "PackedProducts.h"
#include "PrecisionRecord.h"
#include "ProgramChecks.h"
#include "SkipSizedUpsampling.h"
#include "StoredFile.h"
#include "WeightPrecision.h"

#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/runtime/graph_executor.h>
#include <torch/script.h>

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace StableDiffusion {

namespace fs = std::filesystem;

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() {
    // A model dropped by its holder or released with its pipeline gives its memory back at once,
    // rather than leaving its weights in the buffer cache.
    impl_.reset();
    releaseUnusedRuntimeMemory();
}

std::unique_ptr<MLModel> MLModel::load(const fs::path& folder, const MLModelConfiguration& configuration) {
    return load(folder, configuration, configuration.weightChanges ? configuration.weightChanges->get() : nullptr);
}

// Each changed weight is widened alone, changed, and written back over itself at the precision
// it is stored in, so no second copy of the model is ever made; one held in 32 bits is changed
// in place.
void runtime::changeWeights(torch::jit::Module& module, const fs::path& folder, const MLWeightChanges& changes) {
    at::NoGradGuard noGradients;
    for (const auto& name : changes.changedParameters(folder)) {
        if (!module.hasattr(name)) continue;
        const c10::IValue attribute = module.attr(name);
        if (!attribute.isTensor()) continue;
        at::Tensor stored = attribute.toTensor();
        if (!stored.is_floating_point()) continue;
        const std::vector<std::int64_t> shape(stored.sizes().begin(), stored.sizes().end());
        // A weight held in 32 bits already is changed where it lies.
        if (stored.scalar_type() == at::kFloat && stored.is_contiguous()) {
            changes.change(folder, name, stored.data_ptr<float>(), shape, MLWeightStorage::float32);
            continue;
        }
        const MLWeightStorage storedAs = stored.scalar_type() == at::kHalf       ? MLWeightStorage::float16
                                         : stored.scalar_type() == at::kBFloat16 ? MLWeightStorage::bfloat16
                                                                                 : MLWeightStorage::float32;
        at::Tensor widened = stored.to(at::TensorOptions().dtype(at::kFloat), false, /*copy=*/true).contiguous();
        changes.change(folder, name, widened.data_ptr<float>(), shape, storedAs);
        stored.copy_(widened);
    }
}

std::unique_ptr<MLModel> MLModel::load(const fs::path& folder, const MLModelConfiguration& configuration,
                                       const std::shared_ptr<const MLWeightChanges>& changes) {
    ensureRuntimeSetUp();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw MLModelError(MLModelError::Kind::folderMissing, folder.string(),
                           "Compiled model " + folder.string() + " does not exist");
    }
    const fs::path program = folder / "model.pt";
    if (!fs::exists(program, ec)) {
        throw MLModelError(MLModelError::Kind::programMissing, program.string(),
                           "Compiled model " + folder.string() + " has no model.pt; it was built for another runtime");
    }
    // A FIFO or device in its place would block the program reader for ever.
    if (isSpecialFile(program)) {
        throw MLModelError(MLModelError::Kind::programUnreadable, program.string(),
                           "Compiled model " + program.string() + " cannot be read: not a regular file");
    }
    auto impl = std::make_unique<Impl>();
    impl->location = folder;
    impl->configuration = configuration;
    impl->description = readModelDescription(folder / "model.json");
    runtime::takeStopAtCancelPoint();
    if (runtime::threadCancelled()) throw runtime::cancelledLoad(folder);
    // A model computing on a GPU holds its weights there; the CPU path is not prepared.
    if ((impl->device = runtime::deviceBackendFor(folder, impl->description, configuration, changes))) {
        impl->precision = impl->device->predictionPrecision();
        return std::unique_ptr<MLModel>(new MLModel(std::move(impl)));
    }
    auto checked = runtime::readCheckedProgram(folder);
    impl->module = std::move(checked.module);
    impl->writesInPlace = checked.writesInPlace;
    impl->precision = precisionFor(configuration.computeUnits, cpuHasNativeBFloat16());
    impl->mixedAllowed = impl->precision == MLModelPrecision::bfloat16Mixed;
    if (changes) runtime::changeWeights(impl->module, folder, *changes);
    // The graph as it runs, before the record is read: what the record names is checked against it.
    impl->prepareForward();
    if (impl->mixedAllowed) {
        std::vector<std::vector<std::int64_t>> inputShapes;
        for (const auto& input : impl->description.inputs) inputShapes.emplace_back(input.shape.begin(), input.shape.end());
        if (auto forward = impl->module.find_method("forward")) {
            impl->kernelShapes = std::make_shared<const runtime::ModelKernelShapes>(impl->module, *forward->graph(), inputShapes);
        }
    }
    // In 32-bit floats, large layers may run in 8 bits where the user allows it and the CPU can.
    if (!impl->mixedAllowed && configuration.eightBitProducts) impl->eightBitProducts = runtime::eightbit::byteProducts();
    if (impl->mixedAllowed || impl->eightBitProducts != runtime::eightbit::ByteProducts::none) {
        impl->identity = runtime::modelIdentity(folder);
        impl->verdictKey = folder.string() + (impl->identity ? "\n" + impl->identity->dump() : std::string());
    }
    if (impl->precision == MLModelPrecision::bfloat16Mixed) {
        const auto verdict = impl->knownPrecision("");
        if (verdict) {
            impl->precision = *verdict;
        } else {
            impl->precisionOnTrial = true;
        }
    }
    // The kernels of the shapes the check computed with are created alongside the weights' load
    // (on one thread, with little memory), so the first call finds them ready.
    std::future<void> kernels;
    if (impl->precision == MLModelPrecision::bfloat16Mixed && !impl->precisionOnTrial && impl->identity &&
        runtime::reordersProductWeights()) {
        try {
            kernels = std::async(std::launch::async, [folder, identity = *impl->identity, shapes = impl->kernelShapes] {
                try {
                    if (const auto recorded = runtime::readPrecisionRecord(folder, identity)) {
                        std::vector<std::string> admitted;
                        for (const auto& line : recorded->kernels) {
                            if (shapes && shapes->admits(line)) admitted.push_back(line);
                        }
                        runtime::prepareKernels(admitted);
                    }
                } catch (const std::exception&) {
                    // The first call creates them.
                }
            });
        } catch (const std::system_error&) {
            // No thread to spare: the first call creates them.
        }
    }
    try {
        impl->holdWeights(/*stoppable=*/true);
    } catch (const std::runtime_error&) {
        if (runtime::takeStopAtCancelPoint()) throw runtime::cancelledLoad(folder);
        throw;
    }
    impl->prepareExecutionPlan();
    releaseThreadWorkers();
    return std::unique_ptr<MLModel>(new MLModel(std::move(impl)));
}

// The interpreter's plan of the forward graph, made as the model loads rather than in its first
// call: for a UNet's graph it takes long enough to show in a first generation. Made for the
// precision calls run in, as the executor keeps one per autocast state; a model on trial makes
// its mixed-precision one when the trial's call runs.
void MLModel::Impl::prepareExecutionPlan() const {
    auto forward = module.find_method("forward");
    if (!forward || precisionOnTrial) return;
    try {
        const CallSettings settings(precision);
        torch::jit::Stack none;
        torch::jit::toGraphFunction(forward->function()).get_executor().getPlanFor(none);
    } catch (const std::exception&) {
        // The first call makes it then, and says what is wrong.
    }
}

// The forward graph as it runs: called methods inlined (the executor would inline them anyway),
// a UNet's upsamplings sized by its skips (as programs written before did not),
// rows looked up in a table widened as they are (so a 16-bit table stays so), traced
// convolutions as plain ones, attention computed in slices of query rows, each group
// normalisation with the SiLU after it computed a few groups at a time (at image resolution,
// with the convolution after it, in bands of rows), layer and group normalisations that only
// products read written for them, each gated GELU as one operation, 2-D convolutions and linear
// layers of module weights ready for those weights in the kernels' layout (a sum after one made
// as its result is written, the products of one input joined into one, an input several of them
// read rounded once), and a cancel point
// after every convolution and matrix product (last but one, so that the rewrites before it see
// the graph as traced); last, the products, convolutions and activations still as traced run on
// operations that sum each value in one order at any thread count.
void MLModel::Impl::prepareForward() {
    auto forward = module.find_method("forward");
    if (!forward) return;
    auto graph = forward->graph();
    torch::jit::Inline(*graph);
    runtime::upsampleToSkipSizes(*graph);
    if (!description.middleResidual.empty()) {
        try {
            runtime::addControlResiduals(forward->function(), *graph, description.skipResiduals, description.middleResidual);
        } catch (const std::runtime_error& e) {
            throw MLModelError(MLModelError::Kind::programRefused, location.string(),
                               location.filename().string() + " cannot take ControlNet residuals: " + e.what());
        }
    }
    runtime::typeModuleTensors(module, *graph);
    runtime::foldModuleTensorSizes(*graph);
    runtime::widenEmbeddingRows(*graph);
    runtime::rewriteTracedConvolutions(*graph);
    runtime::contiguousRowInputs(*graph);
    runtime::sliceAttention(graph);
    runtime::mergeAttentionHeads(*graph);
    runtime::fuseGroupNormSiLU(*graph);
    // Programs of one input (the autoencoder's halves, upscalers) compute at image resolution.
    if (graph->inputs().size() == 2) runtime::bandImageConvolutions(*graph);
    runtime::lowerLayerNormsForProducts(*graph);
    runtime::lowerGroupNormsForProducts(*graph);
    runtime::fuseGatedGelu(*graph);
    runtime::holdConvolutions(*graph);
    runtime::holdLinearLayers(*graph);
    runtime::fuseResidualSums(*graph);
    runtime::fuseGatedProducts(*graph);
    runtime::joinProductsOfOneInput(module, *graph);
    runtime::keepChannelsLastForRows(*graph);
    runtime::castProductInputsOnce(*graph);
    runtime::insertCancelPoints(*graph);
    runtime::runInFixedOrder(*graph);
}

// What Processing Units tells the user: in 32-bit floats the weights of convolutions and linear
// layers stay at the 16 bits they are stored in where the packed kernels run.
bool float32KeepsSixteenBitWeights() { return runtime::packedProductKernelsRun() && runtime::packsProductWeights(); }

// Weights go from their stored precision to the one they are held in, one tensor at a time, so
// that a 16-bit model never exists at 32 bits: mixed precision computes products and
// convolutions in bfloat16, so their weights are converted once here instead of on every call;
// on trial they stay as stored until the first call has decided; everything else runs in 32-bit
// floats. Convolution weights held in bfloat16 are then reordered into the kernels' layout.
void MLModel::Impl::holdWeights(bool stoppable) const {
    auto forward = module.find_method("forward");
    runtime::ProductWeights products = runtime::ProductWeights::float32;
    if (precisionOnTrial) products = runtime::ProductWeights::asStored;
    else if (precision == MLModelPrecision::bfloat16Mixed) products = runtime::ProductWeights::bfloat16;
    std::size_t changed = 0;
    if (forward) {
        const auto betweenWeights = [stoppable] {
            if (stoppable && runtime::threadCancelled()) runtime::stopAtCancellation();
        };
        // In 32-bit floats the weights of convolutions and linear layers are packed as stored
        // first; the other product operands are widened. (A model that may still run other
        // shapes in mixed precision keeps plain weights, which autocast can round.)
        if (products == runtime::ProductWeights::float32 && !mixedAllowed) {
            changed = runtime::packProductWeights(module, *forward->graph(), betweenWeights);
            if (eightBitProducts != runtime::eightbit::ByteProducts::none) changed += holdEightBitLayers(betweenWeights);
        }
        changed += runtime::holdWeights(module, *forward->graph(), products, betweenWeights);
        if (products == runtime::ProductWeights::bfloat16) {
            changed += runtime::reorderProductWeights(module, *forward->graph(), betweenWeights);
        }
        widenedForward.reset();
        if (precisionOnTrial) {
            if (auto graph = runtime::widenedWhereRead(module, *forward->graph())) {
                widenedForward = std::make_unique<torch::jit::GraphFunction>("forward", graph, nullptr);
            }
        }
    } else {
        changed = runtime::widenSixteenBitWeights(module);
    }
    if (changed > 0) releaseUnusedRuntimeMemory();
}

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }
const fs::path& MLModel::location() const { return impl_->location; }
MLModelPrecision MLModel::precision() const {
    return impl_->device ? impl_->device->predictionPrecision() : impl_->precision;
}
std::string MLModel::deviceName() const { return impl_->device ? impl_->device->deviceName() : impl_->deviceName(); }

}  // namespace StableDiffusion
