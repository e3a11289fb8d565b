/*
 * Walks the layer list of a Keras functional model and writes TorchScript for it, changing
 * channel-last kernels and axes to channel-first on the way. A first pass records which layers
 * read each result and which layer is the output; only then are layers converted in list order,
 * each looking up its inputs' script variables and storing its own. The first pass is needed
 * because a convolution looks ahead: it may absorb the batch normalisation behind it and note that
 * layer's name, so that the normalisation later passes its input through.
 */
#include "TfjsLayers.h"

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace BundledModels {

using nlohmann::json;

namespace {

// What a converted layer left behind: the script variable holding its result, and the number of
// its dimensions.
struct Value {
    std::string name;
    // Four stands for [N, C, H, W] in the script and two for [N, features]. Axis numbers can only
    // be translated with it, as channel-last order matters for images alone.
    int rank = 4;
};

// Reads a setting given as one number or as [height, width]: 3 gives {3, 3}. An array with fewer
// than two entries throws.
std::vector<std::int64_t> pair(const json& value)
{
    if (value.is_number())
        return {value.get<std::int64_t>(), value.get<std::int64_t>()};
    return {value.at(0).get<std::int64_t>(), value.at(1).get<std::int64_t>()};
}

// Serves a single conversion: run() moves the program out at the end. The converter refers to the
// model and keeps pointers into its topology, so the model must stay alive and unchanged until
// run() returns.
class Converter {
public:
    Converter(const TfjsModel& model, const std::string& inputName) : model_(model), inputName_(inputName) {}

    ScriptProgram run()
    {
        const json& topology = model_.modelTopology;
        // The layer graph may be wrapped in "model_config" or stand at the top level.
        const json& modelConfig = topology.contains("model_config") ? topology.at("model_config") : topology;
        const json& config = modelConfig.at("config");
        const json& layers = config.at("layers");
        // A missing "input_layers" marks a model that is not functional; testing it first gives
        // this error instead of a JSON exception.
        if (!config.contains("input_layers") || config.at("input_layers").size() != 1 || config.at("output_layers").size() != 1)
            throw std::runtime_error("Only functional models with one input and one output are converted");
        program_.setInputs({inputName_});
        // Must be complete before any layer is converted, since the look-ahead for batch
        // normalisations depends on it. The first entry of an edge names the layer it reads from.
        // A layer that reads the same result twice is listed twice, so that result does not count
        // as having a sole reader.
        for (const auto& layer : layers)
            for (const auto& node : layer.at("inbound_nodes"))
                for (const auto& edge : node)
                    consumers_[edge.at(0).get<std::string>()].push_back(&layer);
        // Set before the loop, because a convolution that is itself the output must not absorb a
        // normalisation.
        output_ = config.at("output_layers").at(0).at(0).get<std::string>();
        for (const auto& layer : layers)
            convertLayer(layer);
        // Looked up by layer, as the output may be a layer without a statement of its own, such as
        // Dropout, that shares its input's variable.
        program_.setResult(valueOf(output_).name);
        // A member is not moved on return by itself, so without std::move the program with its
        // weights would be copied.
        return std::move(program_);
    }

private:
    // Relies on the topology listing each layer after the ones it reads; any other order ends in
    // this error.
    const Value& valueOf(const std::string& layer) const
    {
        const auto found = values_.find(layer);
        if (found == values_.end())
            throw std::runtime_error("Layer " + layer + " is used before it is defined");
        return found->second;
    }

    // Keys have the form "conv1/kernel". The returned tensor shares its storage with the model's,
    // so callers must derive new tensors and not change it in place.
    torch::Tensor weight(const std::string& layer, const std::string& which) const
    {
        const auto found = model_.weights.find(layer + "/" + which);
        if (found == model_.weights.end())
            throw std::runtime_error("No weight " + layer + "/" + which + " in the manifest");
        return found->second;
    }

    // An input layer has no nodes and yields an empty list. More than one node means the layer is
    // applied several times, which one stored value per layer name cannot represent.
    std::vector<Value> inbound(const json& layer) const
    {
        std::vector<Value> inputs;
        const json& nodes = layer.at("inbound_nodes");
        if (nodes.empty())
            return inputs;
        if (nodes.size() != 1)
            throw std::runtime_error("Layer " + layer.at("name").get<std::string>() + " is shared; not supported");
        for (const auto& edge : nodes.at(0))
            inputs.push_back(valueOf(edge.at(0).get<std::string>()));
        return inputs;
    }

    // A batch normalisation's per-channel factor and offset: x * scale + shift, in 64-bit floats.
    std::pair<torch::Tensor, torch::Tensor> normalisation(const std::string& name, const json& config) const
    {
        const torch::Tensor mean = weight(name, "moving_mean").to(torch::kFloat64);
        const torch::Tensor variance = weight(name, "moving_variance").to(torch::kFloat64);
        const torch::Tensor gamma = config.value("scale", true) ? weight(name, "gamma").to(torch::kFloat64) : torch::ones_like(mean);
        const torch::Tensor beta = config.value("center", true) ? weight(name, "beta").to(torch::kFloat64) : torch::zeros_like(mean);
        // (x - mean) / sqrt(variance + epsilon) * gamma + beta, rearranged. With mean 2, variance
        // 3, epsilon 1, gamma 1 and beta 1 the scale is 0.5 and the shift 1 - 2 * 0.5 = 0; an x of
        // 4 gives 2 either way.
        const torch::Tensor scale = gamma / torch::sqrt(variance + config.value("epsilon", 1e-3));
        return {scale, beta - mean * scale};
    }

    // The batch normalisation over channels that alone reads convolution `name`'s result (which
    // is not the model's output either), the convolution having no activation of its own; null
    // where there is none. Its factor and offset then go into the convolution's weights (one pass
    // over the pixels instead of three).
    const json* normalisationOnlyAfter(const std::string& name, const json& config) const
    {
        // An activation would stand between the convolution and the normalisation, and a
        // convolution that is the output must return its result unnormalised.
        if (config.value("activation", "linear") != "linear" || name == output_)
            return nullptr;
        // Any second reader needs the result as it was before normalisation.
        const auto found = consumers_.find(name);
        if (found == consumers_.end() || found->second.size() != 1)
            return nullptr;
        const json& next = *found->second.front();
        if (next.at("class_name") != "BatchNormalization" || next.at("inbound_nodes").size() != 1)
            return nullptr;
        // The axis may be a number or a list. A list of several axes becomes null here, fails the
        // integer test below and so prevents the folding.
        json axis = next.at("config").value("axis", json(-1));
        if (axis.is_array())
            axis = axis.size() == 1 ? axis.at(0) : json();
        return axis.is_number_integer() && axisToDim(axis.get<int>(), 4) == 1 ? &next : nullptr;
    }

    // Channel-last axis of a rank-`rank` tensor to our channel-first dimension.
    static int axisToDim(int axis, int rank)
    {
        // For rank 4, axis -1 becomes 3 and then dimension 1 (channels), while height 1 and width
        // 2 move up to 2 and 3. For rank 2, axis -1 stays 1; the batch axis 0 never moves.
        if (axis < 0)
            axis += rank;
        if (axis == rank - 1)
            return rank == 4 ? 1 : axis;
        if (rank == 4 && (axis == 1 || axis == 2))
            return axis + 1;
        return axis;
    }

    std::string activation(const std::string& x, const std::string& name, int rank)
    {
        if (name == "linear")
            return x;
        if (name == "relu")
            return "torch.relu(" + x + ")";
        if (name == "relu6")
            return "torch.clamp(" + x + ", 0.0, 6.0)";
        if (name == "sigmoid")
            return "torch.sigmoid(" + x + ")";
        if (name == "tanh")
            return "torch.tanh(" + x + ")";
        // Runs over the channels, which are last in Keras but dimension 1 of an image here. For
        // rank 2 the last dimension is 1 as well.
        if (name == "softmax")
            return "torch.softmax(" + x + ", " + std::to_string(rank == 4 ? 1 : rank - 1) + ")";
        throw std::runtime_error("Unsupported activation " + name);
    }

    // Returns the name of the tensor to convolve and sets `convPadding` to what the convolution
    // itself must add. Only one of the two ever pads: when a padding statement is written,
    // `convPadding` stays at zero.
    std::string padded(const std::string& x, const json& config, std::int64_t kh, std::int64_t kw, std::int64_t sh,
                       std::int64_t sw, std::int64_t dh, std::int64_t dw, std::vector<std::int64_t>& convPadding)
    {
        convPadding = {0, 0};
        const std::string padding = config.value("padding", "valid");
        if (padding == "valid")
            return x;
        if (padding != "same")
            throw std::runtime_error("Unsupported padding " + padding);
        // The reach of a dilated kernel: size 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5 pixels,
        // which at stride 1 needs 2 on each side.
        const std::int64_t eh = (kh - 1) * dh + 1, ew = (kw - 1) * dw + 1;
        if (sh == 1 && sw == 1 && eh % 2 == 1 && ew % 2 == 1) {
            // Stride 1 with an odd reach pads evenly: let the convolution do it.
            convPadding = {(eh - 1) / 2, (ew - 1) / 2};
            return x;
        }
        // With a larger stride the amount depends on the image size, and an even reach needs one
        // pixel more on one side than on the other. Neither fits a fixed padding per axis, so the
        // script calls same_pad at run time.
        const std::string out = program_.variable("pad");
        program_.statement(out + " = self.same_pad(" + x + ", " + std::to_string(kh) + ", " + std::to_string(kw) + ", "
                           + std::to_string(sh) + ", " + std::to_string(sw) + ", " + std::to_string(dh) + ", "
                           + std::to_string(dw) + ")");
        return out;
    }

    // Writes the statement for one layer and stores its result under the layer's name. Input,
    // Dropout, linear activations and absorbed normalisations return early: they only store a name
    // that exists already.
    void convertLayer(const json& layer)
    {
        const std::string name = layer.at("name").get<std::string>();
        const std::string kind = layer.at("class_name").get<std::string>();
        const json& config = layer.at("config");
        const auto inputs = inbound(layer);
        const auto single = [&]() -> const Value& {
            if (inputs.size() != 1)
                throw std::runtime_error("Layer " + name + " takes one input");
            return inputs.front();
        };
        // The kernel layouts and axis translations below assume channel-last models, so another
        // format would give wrong results without an error.
        if (config.contains("data_format") && config.at("data_format") != "channels_last")
            throw std::runtime_error("Layer " + name + " is not channels-last");
        Value out{program_.variable(name), 4};
        std::string expression;

        if (kind == "InputLayer") {
            const auto& shape = config.at("batch_input_shape");
            if (shape.size() != 4)
                throw std::runtime_error("Only image inputs [N, H, W, C] are converted");
            // Readers of this layer then use the script's input directly.
            values_[name] = {inputName_, 4};
            return;
        }
        // Dropout does nothing at inference, so its readers use its input.
        if (kind == "Dropout" || (kind == "Activation" && config.at("activation") == "linear")) {
            values_[name] = single();
            return;
        }
        if (kind == "Conv2D" || kind == "DepthwiseConv2D") {
            const Value& x = single();
            const bool depthwise = kind == "DepthwiseConv2D";
            const auto k = pair(config.at("kernel_size"));
            const auto s = pair(config.value("strides", json::array({1, 1})));
            const auto d = pair(config.value("dilation_rate", json::array({1, 1})));
            torch::Tensor kernel = weight(name, depthwise ? "depthwise_kernel" : "kernel");
            std::int64_t groups = 1;
            if (depthwise) {
                // [kh, kw, in, multiplier]: output channel c * multiplier + m.
                groups = kernel.size(2);
                // A kernel of [3, 3, 32, 1] becomes [3, 3, 32], then [32, 3, 3], then [32, 1, 3,
                // 3], which with 32 groups applies one filter to each channel. With a multiplier
                // of 2, input channel 5 and m = 1 land on output channel 5 * 2 + 1 = 11.
                kernel = kernel.reshape({kernel.size(0), kernel.size(1), -1}).permute({2, 0, 1}).unsqueeze(1);
            } else {
                groups = config.value("groups", 1);
                kernel = kernel.permute({3, 2, 0, 1});  // [kh, kw, in, out] -> [out, in, kh, kw]
            }
            const bool biased = config.value("use_bias", true);
            std::string w, b;
            if (const json* normalised = normalisationOnlyAfter(name, config)) {
                // Output channel o of either kind is scaled as the normalisation scales channel o.
                const std::string normalisationName = normalised->at("name").get<std::string>();
                const auto [scale, shift] = normalisation(normalisationName, normalised->at("config"));
                // The shift has to go somewhere, so a convolution without a bias starts from zeros
                // and gains one.
                const torch::Tensor bias = biased ? weight(name, "bias").to(torch::kFloat64) : torch::zeros_like(shift);
                // (w * x + b) * scale + shift equals (w * scale) * x + (b * scale + shift). The
                // scale is shaped to run along the kernel's first dimension, the output channels.
                w = program_.parameter(name + "_w", kernel.to(torch::kFloat64) * scale.reshape({-1, 1, 1, 1}));
                b = program_.parameter(name + "_b", bias * scale + shift);
                // Tells the normalisation, when its turn comes, that its work is already done;
                // without this it would be applied twice.
                folded_.insert(normalisationName);
            } else {
                w = program_.parameter(name + "_w", kernel);
                b = biased ? program_.parameter(name + "_b", weight(name, "bias")) : "None";
            }
            // Filled in by padded(), which may also write a padding statement. That call has to
            // come before this layer's own statement, which reads the padded variable.
            std::vector<std::int64_t> convPadding;
            const std::string source = padded(x.name, config, k[0], k[1], s[0], s[1], d[0], d[1], convPadding);
            expression = "torch.conv2d(" + source + ", " + w + ", " + b + ", " + intList(s) + ", " + intList(convPadding)
                         + ", " + intList(d) + ", " + std::to_string(groups) + ")";
            expression = activation(expression, config.value("activation", "linear"), 4);
        } else if (kind == "Dense") {
            const Value& x = single();
            // The linear operation works on the last dimension, which for a rank 4 tensor would
            // here be the width and not the channels.
            if (x.rank != 2)
                throw std::runtime_error("Dense layer " + name + " on a tensor of rank " + std::to_string(x.rank));
            // Keras stores [in, out] while torch.linear takes [out, in].
            const std::string w = program_.parameter(name + "_w", weight(name, "kernel").t());
            const std::string b = config.value("use_bias", true) ? program_.parameter(name + "_b", weight(name, "bias")) : "None";
            out.rank = 2;
            expression = activation("torch.linear(" + x.name + ", " + w + ", " + b + ")", config.value("activation", "linear"), 2);
        } else if (kind == "BatchNormalization") {
            const Value& x = single();
            // `x` is the variable of the convolution that absorbed this layer, so it already holds
            // the normalised result.
            if (folded_.count(name)) {
                values_[name] = x;
                return;
            }
            json axis = config.value("axis", json(-1));
            if (axis.is_array())
                axis = axis.at(0);
            // The factor and offset are shaped for dimension 1, so a normalisation over another
            // axis cannot be expressed with them.
            if (axisToDim(axis.get<int>(), x.rank) != 1)
                throw std::runtime_error("Batch normalisation " + name + " over another axis than channels");
            const auto [scale, shift] = normalisation(name, config);
            // Ones in the other places let the per-channel values broadcast over batch, height and
            // width.
            const std::vector<std::int64_t> shape = x.rank == 4 ? std::vector<std::int64_t>{1, -1, 1, 1}
                                                                : std::vector<std::int64_t>{1, -1};
            out.rank = x.rank;
            expression = x.name + " * " + program_.parameter(name + "_scale", scale.reshape(shape)) + " + "
                         + program_.parameter(name + "_shift", shift.reshape(shape));
        } else if (kind == "ReLU") {
            const Value& x = single();
            out.rank = x.rank;
            const double slope = config.value("negative_slope", 0.0);
            const double threshold = config.value("threshold", 0.0);
            if (threshold != 0)
                throw std::runtime_error("ReLU " + name + " with a threshold is not supported");
            const bool capped = config.contains("max_value") && !config.at("max_value").is_null();
            if (slope == 0 && capped) {
                // One pass rather than two.
                expression = "torch.clamp(" + x.name + ", 0.0, " + floatLiteral(config.at("max_value").get<double>()) + ")";
            } else {
                // With a slope, values below zero must survive, so the cap is a separate clamp_max
                // and not a clamp with a lower bound of 0.
                expression = slope == 0 ? "torch.relu(" + x.name + ")" : "torch.leaky_relu(" + x.name + ", " + floatLiteral(slope) + ")";
                if (capped)
                    expression = "torch.clamp_max(" + expression + ", " + floatLiteral(config.at("max_value").get<double>()) + ")";
            }
        } else if (kind == "LeakyReLU") {
            const Value& x = single();
            out.rank = x.rank;
            // 0.3 is the Keras default for a layer saved without "alpha".
            expression = "torch.leaky_relu(" + x.name + ", " + floatLiteral(config.value("alpha", 0.3)) + ")";
        } else if (kind == "Activation") {
            const Value& x = single();
            out.rank = x.rank;
            expression = activation(x.name, config.at("activation").get<std::string>(), x.rank);
        } else if (kind == "ZeroPadding2D") {
            const Value& x = single();
            const json& p = config.at("padding");
            std::int64_t top, bottom, left, right;
            // Three forms are accepted: 1 for all sides, [1, 2] for top and bottom 1 with left and
            // right 2, and [[0, 1], [2, 3]] for top 0, bottom 1, left 2, right 3.
            if (p.is_number()) {
                top = bottom = left = right = p.get<std::int64_t>();
            } else if (p.at(0).is_number()) {
                top = bottom = p.at(0).get<std::int64_t>();
                left = right = p.at(1).get<std::int64_t>();
            } else {
                top = p.at(0).at(0).get<std::int64_t>();
                bottom = p.at(0).at(1).get<std::int64_t>();
                left = p.at(1).at(0).get<std::int64_t>();
                right = p.at(1).at(1).get<std::int64_t>();
            }
            // constant_pad_nd counts from the last dimension backwards, so the width's pair comes
            // before the height's.
            expression = "torch.constant_pad_nd(" + x.name + ", " + intList({left, right, top, bottom}) + ", 0.0)";
        } else if (kind == "AveragePooling2D" || kind == "MaxPooling2D") {
            const Value& x = single();
            if (config.value("padding", "valid") != "valid")
                throw std::runtime_error("Pooling " + name + " with padding is not supported");
            const auto k = pair(config.at("pool_size"));
            // Missing or null strides mean the pool size, so that the windows do not overlap.
            const auto s = config.contains("strides") && !config.at("strides").is_null() ? pair(config.at("strides")) : k;
            // The two calls end differently: average pooling takes ceil_mode and
            // count_include_pad, maximum pooling takes the dilation before ceil_mode.
            expression = (kind == "AveragePooling2D" ? "torch.avg_pool2d(" : "torch.max_pool2d(") + x.name + ", " + intList(k)
                         + ", " + intList(s) + ", [0, 0]" + (kind == "AveragePooling2D" ? ", False, True)" : ", [1, 1], False)");
        } else if (kind == "GlobalAveragePooling2D") {
            const Value& x = single();
            out.rank = 2;
            expression = "torch.mean(" + x.name + ", [2, 3])";
        } else if (kind == "Flatten") {
            // The weights of a Dense layer behind this one follow the order of the flattened
            // values, so channel-first order would pair them with the wrong inputs.
            const Value& x = single();
            out.rank = 2;
            // Keras flattens in [H, W, C] order.
            expression = x.rank == 4 ? "torch.flatten(" + x.name + ".permute([0, 2, 3, 1]), 1)" : "torch.flatten(" + x.name + ", 1)";
        } else if (kind == "Add" || kind == "Multiply" || kind == "Subtract") {
            if (inputs.size() < 2)
                throw std::runtime_error("Layer " + name + " needs two inputs");
            const char* op = kind == "Add" ? " + " : kind == "Multiply" ? " * " : " - ";
            // Evaluated from the left, so three inputs to a subtraction would give a - b - c. The
            // operands are plain variable names and need no brackets.
            expression = inputs.front().name;
            for (std::size_t i = 1; i < inputs.size(); ++i)
                expression += op + inputs[i].name;
            out.rank = inputs.front().rank;
        } else if (kind == "Concatenate") {
            std::string list;
            for (const auto& input : inputs)
                list += (list.empty() ? "" : ", ") + input.name;
            out.rank = inputs.at(0).rank;
            // The axis is counted in Keras order: the default -1 becomes dimension 1 for images as
            // well as for rank 2.
            expression = "torch.cat([" + list + "], " + std::to_string(axisToDim(config.value("axis", -1), out.rank)) + ")";
        } else if (kind == "MultiplyBeta") {
            // The custom layer of ESRGAN models: the residual scaled by beta.
            const Value& x = single();
            expression = x.name + " * " + floatLiteral(config.value("beta", 0.2));
        } else if (kind.rfind("PixelShuffle", 0) == 0) {
            // TF's depth_to_space: channel (i * s + j) * C + c moves to pixel (i, j) of the block.
            const Value& x = single();
            // The fallback 0 is no valid scale, so a layer without one is refused below before the
            // channel count is divided by its square.
            const int s = config.value("scale", 0);
            if (s < 1)
                throw std::runtime_error("Pixel shuffle " + name + " without a scale");
            const std::string t = program_.variable("shape");
            // Sizes are read in the script, so the result works for any image size.
            program_.statement(t + " = " + x.name + ".size()");
            const std::string ss = std::to_string(s);
            // With s = 2, [1, 12, 5, 7] is split into [1, 2, 2, 3, 5, 7], reordered to [1, 3, 5,
            // 2, 7, 2] and joined to [1, 3, 10, 14]. torch.pixel_shuffle cannot replace this, as
            // it expects the block position to vary faster than the channel.
            expression = x.name + ".reshape([" + t + "[0], " + ss + ", " + ss + ", " + t + "[1] // " + std::to_string(s * s)
                         + ", " + t + "[2], " + t + "[3]]).permute([0, 3, 4, 1, 5, 2]).reshape([" + t + "[0], " + t + "[1] // "
                         + std::to_string(s * s) + ", " + t + "[2] * " + ss + ", " + t + "[3] * " + ss + "])";
        } else {
            throw std::runtime_error("Unsupported layer " + kind + " (" + name + ")");
        }
        program_.statement(out.name + " = " + expression);
        // Stored only now, after the statement is written, so a layer that names itself as input
        // fails in valueOf.
        values_[name] = out;
    }

    const TfjsModel& model_;
    std::string inputName_;
    ScriptProgram program_;
    // By layer name, not by script variable; several layers may share one variable.
    std::map<std::string, Value> values_;
    std::string output_;  // the layer whose result the model returns
    std::map<std::string, std::vector<const json*>> consumers_;  // the layers reading each layer's result
    std::set<std::string> folded_;  // batch normalisations made by the convolution before them
};


}  // namespace

ScriptProgram convertTfjs(const TfjsModel& model, const std::string& inputName)
{
    // The temporary converter lives until run() has returned, and the program is moved out of it
    // before it is destroyed.
    return Converter(model, inputName).run();
}

}  // namespace BundledModels
