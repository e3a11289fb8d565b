#pragma once

// A TorchScript program assembled line by line: the readers of foreign model formats (the bundled
// image models, community checkpoints) add one statement per layer and register each weight as a
// module parameter; `build` compiles the source into a module that saves as an ordinary model.pt.

#include <nlohmann/json.hpp>
#include <torch/script.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace StableDiffusion::import {

// An IEEE half-precision value (both foreign formats store weights this way) as a float.
float halfToFloat(std::uint16_t h);

struct FeatureDescription {
    std::string name;
    std::vector<std::int64_t> shape;
    // An axis the model takes at any whole multiple of its length; -1: none.
    int repeatingAxis = -1;
};

class ScriptProgram {
public:
    // Registers `value` (float32, contiguous) and returns the expression that reads it.
    std::string parameter(const std::string& hint, const torch::Tensor& value);
    // Registers `value` as it is (a 16-bit weight stays 16-bit, a tensor over mapped file data is
    // not copied) and returns the expression that reads it.
    std::string storedParameter(const std::string& hint, const torch::Tensor& value);
    // A fresh local variable name.
    std::string variable(const std::string& hint);
    // Appends one statement to forward's body.
    void statement(const std::string& code);
    // Adds a method forward may call as `self.<name>(...)`; `source` is its whole definition.
    void method(std::string source) { methods_.push_back(std::move(source)); }
    // The type forward returns, "Tensor" unless set (a tuple for models with several outputs).
    void setResultType(std::string type) { resultType_ = std::move(type); }

    void setInputs(std::vector<std::string> names) { inputs_ = std::move(names); }
    void setResult(std::string expression) { result_ = std::move(expression); }
    const std::string& result() const { return result_; }

    // The whole class source: forward and the helpers it may call.
    std::string source() const;
    torch::jit::Module build() const;

private:
    std::vector<std::pair<std::string, torch::Tensor>> parameters_;
    std::vector<std::string> lines_;
    std::vector<std::string> methods_;
    std::string resultType_ = "Tensor";
    std::vector<std::string> inputs_;
    std::string result_;
    int counter_ = 0;
};

// Writes "<folder>/model.pt" and "<folder>/model.json" (inputs, outputs and any `extra` keys),
// replacing what was there.
void writeCompiledModel(const std::filesystem::path& folder, const torch::jit::Module& module,
                        const std::vector<FeatureDescription>& inputs, const std::vector<FeatureDescription>& outputs,
                        const nlohmann::json& extra = nlohmann::json::object());

// Called with each block of model.pt's bytes once it is written; it may throw to abandon the write
// (the caller removes the partial folder).
using WrittenBytesObserver = std::function<void(const void* data, std::size_t size)>;

// As above, writing model.pt through `observer` and flushing both files to the disk before it
// returns; a short write (a full disk) throws with the file's name. The folder is made if it is not
// there, and whatever else it holds is left as it is.
void writeCompiledModel(const std::filesystem::path& folder, const torch::jit::Module& module,
                        const std::vector<FeatureDescription>& inputs, const std::vector<FeatureDescription>& outputs,
                        const nlohmann::json& extra, const WrittenBytesObserver& observer);

// Why a write failed, in the user's words: a full disk (or quota) says there is no space left,
// whatever else failed says what the system said.
std::string writeFailureReason(int error);

// Writes `text` to `file`, each write checked and the file flushed to the disk; a failure throws
// "Cannot write <file>: <reason>".
void writeCheckedFile(const std::filesystem::path& file, std::string_view text);

// Python-style list literal of integers: "[1, 2]".
std::string intList(const std::vector<std::int64_t>& values);
// A float literal TorchScript reads back to the same float32 value.
std::string floatLiteral(double value);

}  // namespace StableDiffusion::import
