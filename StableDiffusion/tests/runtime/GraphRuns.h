#pragma once

// What the tests of the runtime's graph rewrites share: a graph from its text, one run of it on
// the interpreter, and how far a result lies from the one expected.

#include <runtime/PackedProducts.h>

#include <ATen/ATen.h>
#include <torch/csrc/jit/ir/irparser.h>
#include <torch/csrc/jit/runtime/interpreter.h>

#include <memory>
#include <string>
#include <vector>

namespace graphruns {

inline std::shared_ptr<torch::jit::Graph> parse(const std::string& ir) {
    auto graph = std::make_shared<torch::jit::Graph>();
    torch::jit::parseIR(ir, graph.get());
    return graph;
}

// The graph's last output.
inline at::Tensor run(const std::shared_ptr<torch::jit::Graph>& graph, const std::vector<at::Tensor>& inputs) {
    torch::jit::Code code(graph, "test");
    torch::jit::Stack stack(inputs.begin(), inputs.end());
    torch::jit::InterpreterState(code).run(stack);
    return stack.back().toTensor();
}

// |got - expected| / |expected|, in double precision.
inline double relativeDifference(const at::Tensor& got, const at::Tensor& expected) {
    const at::Tensor wanted = expected.to(at::kDouble);
    return (got.to(at::kDouble) - wanted).norm().item<double>() / wanted.norm().item<double>();
}

// While alive, models loaded in 32-bit floats keep their product weights plain, as the program
// has them: for tests that compare a loaded model bit for bit with the program run as written
// (the packed kernels sum in another order; their own tests compare them).
class PlainFloat32Products {
public:
    PlainFloat32Products() : previous_(StableDiffusion::runtime::packsProductWeights()) {
        StableDiffusion::runtime::setPacksProductWeights(false);
    }
    ~PlainFloat32Products() { StableDiffusion::runtime::setPacksProductWeights(previous_); }
    PlainFloat32Products(const PlainFloat32Products&) = delete;
    PlainFloat32Products& operator=(const PlainFloat32Products&) = delete;

private:
    bool previous_;
};

}  // namespace graphruns
