#pragma once

// Writes tiny compiled model folders ("X.mlmodelc" with model.pt and model.json) from TorchScript
// source, so tests can make a UNet-, encoder- or decoder-shaped model in a few lines. Tests that
// use it need no tensor-runtime headers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct Feature {
    std::string name;
    std::vector<int> shape;
    std::string dataType = "float32";
};

// A module parameter the source can read as `self.<name>`.
struct Parameter {
    std::string name;
    std::vector<std::int64_t> shape;
    double value = 0;            // every element, unless `uniformRange` is set
    double uniformRange = 0;     // > 0: uniform in [-range, range), from `seed`
    std::uint64_t seed = 0;
};

struct TinyModel {
    // TorchScript method definitions; must define `forward(self, ...)` taking the inputs in order.
    std::string source;
    std::vector<Feature> inputs;
    std::vector<Feature> outputs;
    std::vector<Parameter> parameters;
    // For classifiers: one label per output value, written to model.json as "classLabels".
    std::vector<std::string> classLabels = {};
};

// Writes `folder` (created with parents) and returns it.
std::filesystem::path writeModelFolder(const std::filesystem::path& folder, const TinyModel& model);

// Replaces `from` by `to` in the script source stored in the folder's model.pt, which the reader
// compiles again at load: a way to a program that uses what this libtorch lacks.
void editProgramSource(const std::filesystem::path& folder, const std::string& from, const std::string& to);

// A point inside a tiny model: source calling `testsupport.reached(x)` gets `x` back
// after the hook set here has run on the predicting thread, with how often the point has been
// reached while the hook is set (1 the first time). One hook at a time.
class ModelHook {
public:
    explicit ModelHook(std::function<void(int reached)> hook);
    ~ModelHook();
    ModelHook(const ModelHook&) = delete;
    ModelHook& operator=(const ModelHook&) = delete;

    int reached() const;
    // The leading axis (the rows of a batch) of each tensor that passed the point, in order.
    std::vector<std::int64_t> rows() const;
};

// Writes only model.json, for tests of malformed or partial folders.
void writeDescription(const std::filesystem::path& folder, const std::vector<Feature>& inputs,
                      const std::vector<Feature>& outputs);

// A fresh folder under the system's temporary folder, removed with its contents at scope end.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
