#include "ProgramOperations.h"

#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/passes/inliner.h>

#include <mutex>
#include <set>
#include <string_view>

namespace StableDiffusion::runtime {

namespace {

// What the programs this runtime runs are made of: the importer's and the converter's graphs, UNets,
// text encoders and autoencoders traced or scripted from PyTorch, and the arithmetic close to it
// (in-place forms included). Nothing here reads or writes a file, starts anything, reaches outside
// the tensors it is given (no views of chosen strides, no storages set or resized) or hands out
// memory it did not fill (the plain `empty` allocations are zeroed where they are made).
constexpr std::string_view listedOperations[] = {
    // control, values and lists
    "prim::Constant", "prim::ListConstruct", "prim::ListUnpack", "prim::TupleConstruct", "prim::TupleUnpack",
    "prim::TupleIndex", "prim::DictConstruct", "prim::GetAttr", "prim::If", "prim::Loop", "prim::NumToTensor",
    "prim::ImplicitTensorToNum", "prim::unchecked_cast", "prim::Uninitialized", "prim::RaiseException", "prim::device",
    "prim::dtype", "prim::layout", "prim::max", "prim::min", "prim::shape", "prim::TupleSlice", "prim::ListIndex",
    "prim::requires_grad", "prim::is_cuda", "prim::data", "prim::isinstance", "prim::Int", "prim::Float", "prim::Bool",
    "aten::size", "aten::dim", "aten::numel", "aten::len", "aten::__getitem__", "aten::__is__", "aten::__isnot__",
    "aten::__not__", "aten::__and__", "aten::__or__", "aten::append", "aten::pop", "aten::insert", "aten::extend",
    "aten::__contains__", "aten::Int", "aten::Float", "aten::Bool",
    "aten::ScalarImplicit", "aten::IntImplicit", "aten::FloatImplicit", "aten::format", "aten::list", "aten::__range_length",
    "aten::__derive_index", "aten::floordiv", "aten::remainder", "aten::eq", "aten::ne", "aten::gt", "aten::lt", "aten::ge",
    "aten::le", "aten::neg", "aten::abs", "aten::floor", "aten::ceil", "aten::round", "aten::sqrt", "aten::pow", "aten::max",
    "aten::min", "aten::warn",
    // what tracing records for arithmetic on sizes, and scripted code on values and dicts
    "aten::floor_divide", "aten::true_divide", "aten::lift_fresh", "aten::item", "aten::is_floating_point",
    "aten::is_contiguous", "aten::stride", "aten::_unwrap_optional", "prim::unchecked_unwrap_optional", "prim::is_cpu",
    "prim::ConstantChunk", "prim::EnumName", "prim::EnumValue", "aten::str", "aten::_set_item", "aten::keys",
    "aten::values", "aten::items", "aten::get", "aten::__xor__", "aten::trunc", "aten::fmod",
    // products and convolutions
    "aten::conv1d", "aten::conv2d", "aten::conv3d", "aten::conv_transpose1d", "aten::conv_transpose2d", "aten::_convolution",
    "aten::convolution", "aten::linear", "aten::matmul", "aten::mm", "aten::bmm", "aten::addmm", "aten::baddbmm",
    "aten::addbmm", "aten::dot", "aten::einsum", "aten::mv", "aten::conv_transpose3d",
    // normalisations, activations, softmax
    "aten::layer_norm", "aten::group_norm", "aten::batch_norm", "aten::instance_norm", "aten::softmax", "aten::log_softmax",
    "aten::_softmax", "aten::silu", "aten::silu_", "aten::gelu", "aten::relu", "aten::relu_", "aten::relu6", "aten::leaky_relu",
    "aten::leaky_relu_", "aten::sigmoid", "aten::sigmoid_", "aten::tanh", "aten::tanh_", "aten::hardtanh", "aten::hardtanh_",
    "aten::hardswish", "aten::hardsigmoid", "aten::elu", "aten::erf", "aten::exp", "aten::log", "aten::sin", "aten::cos",
    "aten::rsqrt", "aten::reciprocal", "aten::sign", "aten::clamp", "aten::clamp_", "aten::clamp_min", "aten::clamp_max",
    "aten::maximum", "aten::minimum", "aten::where", "aten::masked_fill", "aten::dropout", "aten::feature_dropout",
    "aten::gelu_", "aten::elu_", "aten::hardswish_", "aten::hardsigmoid_", "aten::softplus", "aten::mish", "aten::glu",
    "aten::prelu", "aten::log_sigmoid",
    // elementwise arithmetic
    "aten::add", "aten::add_", "aten::sub", "aten::sub_", "aten::rsub", "aten::mul", "aten::mul_", "aten::div", "aten::div_",
    "aten::lerp", "aten::square", "aten::addcmul", "aten::addcdiv", "aten::log1p", "aten::expm1", "aten::log2",
    "aten::frac", "aten::tan", "aten::atan", "aten::atan2", "aten::asin", "aten::acos", "aten::sinh", "aten::cosh",
    "aten::isnan", "aten::isinf", "aten::isfinite", "aten::nan_to_num", "aten::logical_not", "aten::logical_and",
    "aten::logical_or", "aten::bitwise_not", "aten::bitwise_and", "aten::bitwise_or", "aten::bitwise_xor",
    // reductions and indexing
    "aten::mean", "aten::sum", "aten::argmax", "aten::argmin", "aten::amax", "aten::amin", "aten::all", "aten::any",
    "aten::cumsum", "aten::norm", "aten::var", "aten::std", "aten::index", "aten::index_select", "aten::gather",
    "aten::embedding", "aten::topk", "aten::prod", "aten::cumprod", "aten::logsumexp", "aten::sort", "aten::argsort",
    // shapes, copies and new tensors
    "aten::view", "aten::view_as", "aten::reshape", "aten::reshape_as", "aten::flatten", "aten::unflatten", "aten::permute",
    "aten::transpose", "aten::t", "aten::unsqueeze", "aten::squeeze", "aten::expand", "aten::expand_as", "aten::repeat",
    "aten::repeat_interleave", "aten::contiguous", "aten::clone", "aten::detach", "aten::to", "aten::type_as", "aten::float",
    "aten::double", "aten::long", "aten::int", "aten::half", "aten::bfloat16", "aten::select", "aten::slice", "aten::narrow",
    "aten::chunk", "aten::split", "aten::split_with_sizes", "aten::unbind", "aten::cat", "aten::stack", "aten::roll",
    "aten::flip", "aten::triu", "aten::tril", "aten::arange", "aten::linspace", "aten::zeros", "aten::zeros_like",
    "aten::ones", "aten::ones_like", "aten::full", "aten::full_like", "aten::empty", "aten::empty_like", "aten::tensor",
    "aten::scalar_tensor", "aten::fill_", "aten::zero_", "aten::copy_", "aten::masked_fill_", "aten::triu_", "aten::tril_",
    "aten::swapaxes", "aten::swapdims", "aten::movedim", "aten::moveaxis", "aten::broadcast_to", "aten::broadcast_tensors",
    "aten::tensor_split", "aten::unsafe_chunk", "aten::unsafe_split", "aten::new_zeros", "aten::new_ones", "aten::new_full",
    "aten::bool",
    // resampling and padding
    "aten::upsample_nearest2d", "aten::upsample_bilinear2d", "aten::upsample_bicubic2d", "aten::constant_pad_nd", "aten::pad",
    "aten::reflection_pad2d", "aten::replication_pad2d", "aten::avg_pool2d", "aten::max_pool2d", "aten::adaptive_avg_pool2d",
    "aten::pixel_shuffle", "aten::pixel_unshuffle", "aten::upsample_nearest1d", "aten::upsample_nearest3d",
    "aten::_upsample_nearest_exact1d", "aten::_upsample_nearest_exact2d", "aten::upsample_linear1d", "aten::reflection_pad1d",
    "aten::replication_pad1d", "aten::avg_pool1d", "aten::max_pool1d", "aten::adaptive_avg_pool1d", "aten::adaptive_max_pool2d",
};

std::mutex allowedMutex;

std::set<std::string, std::less<>>& allowed() {
    static std::set<std::string, std::less<>> names(std::begin(listedOperations), std::end(listedOperations));
    return names;
}

std::optional<std::string> firstUnlisted(const torch::jit::Block& block) {
    for (const torch::jit::Node* node : block.nodes()) {
        const char* kind = node->kind().toQualString();
        if (!allowed().count(std::string_view(kind))) return std::string(kind);
        for (const torch::jit::Block* inner : node->blocks()) {
            if (auto found = firstUnlisted(*inner)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

void allowOperation(std::string_view qualifiedName) {
    const std::lock_guard lock(allowedMutex);
    allowed().emplace(qualifiedName);
}

std::optional<std::string> unlistedOperation(const torch::jit::Module& module) {
    const std::lock_guard lock(allowedMutex);
    // Every method of the module and of the modules it holds, with the methods and functions they
    // call inlined (a call left standing, to an interface, is itself unlisted).
    for (const auto& owner : module.modules()) {
        for (const auto& method : owner.get_methods()) {
            auto graph = torch::jit::toGraphFunction(method.function()).graph()->copy();
            torch::jit::Inline(*graph);
            if (auto found = firstUnlisted(*graph->block())) return found;
        }
    }
    return std::nullopt;
}

}  // namespace StableDiffusion::runtime
