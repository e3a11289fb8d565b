#include "testsupport/TorchSaveFiles.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Debian's interpreter: the one python3-torch installs into, whatever else is first on the path.
constexpr const char* debianPython = "/usr/bin/python3";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string torchSaveMissing() {
    static const std::string missing = [] {
        const std::string command = std::string(debianPython) + " -c 'import torch' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0 ? std::string() : std::string("python3-torch is not installed: no torch.save files to read");
    }();
    return missing;
}

int runTorchPython(const std::string& program, const std::filesystem::path& folder, const std::string& arguments) {
    const auto script = folder / "make_torch_file.py";
    std::ofstream(script, std::ios::trunc) << "import collections, json, sys\nimport torch\n" << program;
    const std::string command = "cd " + quoted(folder.string()) + " && " + debianPython + " " + quoted(script.string()) + " " + arguments;
    const int status = std::system(command.c_str());
    std::filesystem::remove(script);
    return status;
}

void writeTorchSaveCopy(const std::filesystem::path& from, const std::filesystem::path& to, TorchSaveForm form, bool underStateDict) {
    static const char* program = R"(import struct
source, target, form, wrap = sys.argv[1:5]
data = open(source, 'rb').read()
length = struct.unpack('<Q', data[:8])[0]
header = json.loads(data[8:8 + length])
types = {'F32': torch.float32, 'F16': torch.float16, 'BF16': torch.bfloat16, 'I64': torch.int64, 'I32': torch.int32}
weights = collections.OrderedDict()
for name, entry in header.items():
    if name == '__metadata__':
        continue
    begin, end = entry['data_offsets']
    raw = bytearray(data[8 + length + begin:8 + length + end])
    dtype = types[entry['dtype']]
    flat = torch.frombuffer(raw, dtype=dtype) if raw else torch.empty(0, dtype=dtype)
    weights[name] = flat.reshape(entry['shape']).clone()
if wrap == 'state_dict':
    # As the original trainer keeps them: the UNet's running averages beside it, named without dots.
    for name in [n for n in weights if n.startswith('model.diffusion_model.')]:
        weights['model_ema.' + name[len('model.'):].replace('.', '')] = weights[name].clone()
    weights['model_ema.decay'] = torch.tensor(0.9999)
    weights['model_ema.num_updates'] = torch.tensor(1234, dtype=torch.int32)
    saved = {'state_dict': weights, 'global_step': 1234, 'epoch': 3}
else:
    saved = weights
torch.save(saved, target, _use_new_zipfile_serialization=form == 'archive')
)";
    const std::string arguments = quoted(from.string()) + " " + quoted(to.string()) + " " +
                                  (form == TorchSaveForm::archive ? "archive" : "legacy") + " " + (underStateDict ? "state_dict" : "plain");
    if (runTorchPython(program, to.parent_path(), arguments) != 0) throw std::runtime_error("torch.save failed for " + to.string());
}

}  // namespace testsupport
