/*
 * Writes tiny TorchScript models with a JSON description into folders, edits the code inside a
 * saved model, and lets a test follow a program while it runs. A program that calls
 * testsupport.reached lands in reachedPoint, which counts the call and runs the hook installed by
 * ModelHook. That hook state is shared by the whole process, so tests should hold one ModelHook at
 * a time. TemporaryDirectory gives such folders a place that is removed with the object.
 */
#include <testsupport/ModelFolder.h>

#include <StableDiffusion/MLModel.h>

#include <caffe2/serialize/inline_container.h>
#include <nlohmann/json.hpp>
#include <torch/csrc/jit/frontend/resolver.h>
#include <torch/csrc/jit/frontend/sugared_value.h>
#include <torch/library.h>
#include <torch/script.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

nlohmann::json describe(const std::vector<Feature>& features) {
    auto list = nlohmann::json::array();
    for (const auto& f : features) list.push_back({{"name", f.name}, {"dataType", f.dataType}, {"shape", f.shape}});
    return list;
}

// Guards the hook, the rows and hookSet. The counter is atomic because it is raised and read
// outside the lock.
std::mutex hookMutex;
std::function<void(int)> currentHook;
std::atomic<int> hookReached{0};
std::vector<std::int64_t> rowsReached;
bool hookSet = false;

// The hook is copied under the lock but called after its release, so it can call rows() without
// deadlock. A call under way may outlast the ModelHook, so whatever the hook captures must live
// until running programs end.
at::Tensor reachedPoint(const at::Tensor& x) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = currentHook;
        // Rows are kept only while a ModelHook is installed; a tensor without dimensions has no
        // size(0) and counts as 0.
        if (hookSet) rowsReached.push_back(x.dim() > 0 ? x.size(0) : 0);
    }
    const int reached = ++hookReached;
    if (hook) hook(reached);
    return x;
}

// `torch.<op>` as usual, and `testsupport.<op>` for the fixture's own operators.
struct FixtureResolver : torch::jit::Resolver {
    std::shared_ptr<torch::jit::SugaredValue> resolveValue(const std::string& name, torch::jit::GraphFunction&,
                                                           const torch::jit::SourceRange&) override {
        if (name == "torch") return std::make_shared<torch::jit::BuiltinModule>("aten");
        if (name == "testsupport") return std::make_shared<torch::jit::BuiltinModule>("testsupport");
        return nullptr;
    }
};

}  // namespace

// The (a) marks tell the JIT that the result aliases the input, which holds because reachedPoint
// returns the same tensor.
TORCH_LIBRARY(testsupport, m) { m.def("reached(Tensor(a) x) -> Tensor(a)", &reachedPoint); }

// Model programs run only listed operations: the hook is listed for the programs of the tests.
const bool reachedIsListed = (StableDiffusion::allowModelOperation("testsupport::reached"), true);

ModelHook::ModelHook(std::function<void(int)> hook) {
    std::lock_guard lock(hookMutex);
    currentHook = std::move(hook);
    hookReached = 0;
    rowsReached.clear();
    hookSet = true;
}

// Clears whichever hook is in force, even one installed later. The count and rows stay until the
// next constructor resets them.
ModelHook::~ModelHook() {
    std::lock_guard lock(hookMutex);
    currentHook = nullptr;
    hookSet = false;
}

int ModelHook::reached() const { return hookReached.load(); }

std::vector<std::int64_t> ModelHook::rows() const {
    std::lock_guard lock(hookMutex);
    return rowsReached;
}

void writeDescription(const fs::path& folder, const std::vector<Feature>& inputs,
                      const std::vector<Feature>& outputs) {
    fs::create_directories(folder);
    std::ofstream out(folder / "model.json");
    out << nlohmann::json{{"inputs", describe(inputs)}, {"outputs", describe(outputs)}}.dump(2);
    if (!out) throw std::runtime_error("cannot write " + (folder / "model.json").string());
}

fs::path writeModelFolder(const fs::path& folder, const TinyModel& model) {
    torch::jit::Module module("__torch__.TinyModel");
    // Parameters are registered before define, because the source is compiled against the
    // attributes the module already has. Each random parameter has its own generator, so its
    // values don't depend on the others.
    for (const auto& p : model.parameters) {
        at::Tensor value;
        if (p.uniformRange > 0) {
            auto generator = at::make_generator<at::CPUGeneratorImpl>(p.seed);
            value = at::empty(p.shape, at::kFloat).uniform_(-p.uniformRange, p.uniformRange, generator);
        } else {
            value = at::full(p.shape, p.value, at::kFloat);
        }
        module.register_parameter(p.name, value, /*is_buffer=*/false);
    }
    module.define(model.source, std::make_shared<FixtureResolver>());
    fs::create_directories(folder);
    module.save((folder / "model.pt").string());
    writeDescription(folder, model.inputs, model.outputs);
    // writeDescription knows only inputs and outputs, so the labels are added by reading its file
    // back and writing it again.
    if (!model.classLabels.empty()) {
        auto description = nlohmann::json::parse(std::ifstream(folder / "model.json"));
        description["classLabels"] = model.classLabels;
        std::ofstream(folder / "model.json") << description.dump(2);
    }
    return folder;
}

// Copies every record into a second archive and swaps it in at the end. The searched text must not
// be empty, since an empty match never runs out.
void editProgramSource(const fs::path& folder, const std::string& from, const std::string& to) {
    const fs::path program = folder / "model.pt";
    const fs::path edited = folder / "model.pt.edited";
    bool replaced = false;
    {
        caffe2::serialize::PyTorchStreamReader reader(program.string());
        caffe2::serialize::PyTorchStreamWriter writer(edited.string());
        for (const auto& name : reader.getAllRecords()) {
            auto [data, size] = reader.getRecord(name);
            std::string bytes(static_cast<const char*>(data.get()), size);
            // The script's code, not its debug tables.
            if (name.starts_with("code/") && name.ends_with(".py")) {
                // The search resumes after the inserted text, so replacing "x" with "xx" still
                // ends.
                for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
                    bytes.replace(at, from.size(), to);
                    replaced = true;
                }
            }
            writer.writeRecord(name, bytes.data(), bytes.size());
        }
        writer.writeEndOfFile();
    }
    // Throwing before the rename leaves model.pt as it was.
    if (!replaced) throw std::runtime_error("the program's source has no \"" + from + "\"");
    fs::rename(edited, program);
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kavro-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the path is taken from the string only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

}  // namespace testsupport
