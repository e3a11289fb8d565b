#pragma once

// Pickled weight files as people have them, made by Debian's python3-torch (`torch.save`) at test
// time: the zip archive torch writes today and its legacy format. Tests that need them skip with
// the reason `torchSaveMissing` gives when python3-torch is not installed.

#include <filesystem>
#include <string>

namespace testsupport {

// Empty when Debian's python3 can import torch; otherwise one line saying why not.
std::string torchSaveMissing();

// Runs `program` (Python; `torch`, `collections`, `json` and `sys` imported) with Debian's python3
// in `folder`, with `arguments` after it; returns its exit status.
int runTorchPython(const std::string& program, const std::filesystem::path& folder, const std::string& arguments = "");

enum class TorchSaveForm { archive, legacy };

// `torch.save` of the tensors of the `.safetensors` file `from` (the same values and types), as
// checkpoints hold them: under "state_dict" (with the original trainer's EMA copies of the UNet,
// "model_ema.*") beside a step count and an epoch, or, with `underStateDict` false, as the file's
// plain dict.
void writeTorchSaveCopy(const std::filesystem::path& from, const std::filesystem::path& to, TorchSaveForm form,
                        bool underStateDict = true);

}  // namespace testsupport
