#include "ScriptProgram.h"

#include <torch/csrc/jit/serialization/export.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace StableDiffusion::import {

float halfToFloat(std::uint16_t h)
{
    const std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

namespace {

std::string identifier(const std::string& hint)
{
    std::string name;
    for (char c : hint)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())))
        name = "v_" + name;
    return name;
}

// TF's 'same' padding: the total is split with the extra row or column at the bottom or right,
// which only happens for strided or even kernels; conv2d's own padding is symmetric.
const char* helpers = R"(
def same_pad(self, x: Tensor, kh: int, kw: int, sh: int, sw: int, dh: int, dw: int) -> Tensor:
    h = x.size(2)
    w = x.size(3)
    ph = max(((h + sh - 1) // sh - 1) * sh + (kh - 1) * dh + 1 - h, 0)
    pw = max(((w + sw - 1) // sw - 1) * sw + (kw - 1) * dw + 1 - w, 0)
    return torch.constant_pad_nd(x, [pw // 2, pw - pw // 2, ph // 2, ph - ph // 2], 0.0)
)";

}  // namespace

std::string ScriptProgram::parameter(const std::string& hint, const torch::Tensor& value)
{
    const std::string name = "p" + std::to_string(parameters_.size()) + "_" + identifier(hint);
    parameters_.emplace_back(name, value.to(torch::kFloat32).contiguous());
    return "self." + name;
}

std::string ScriptProgram::variable(const std::string& hint)
{
    return "t" + std::to_string(counter_++) + "_" + identifier(hint);
}

std::string ScriptProgram::storedParameter(const std::string& hint, const torch::Tensor& value)
{
    const std::string name = "p" + std::to_string(parameters_.size()) + "_" + identifier(hint);
    parameters_.emplace_back(name, value.is_contiguous() ? value : value.contiguous());
    return "self." + name;
}

void ScriptProgram::statement(const std::string& code) { lines_.push_back(code); }

std::string ScriptProgram::source() const
{
    std::ostringstream out;
    out << "def forward(self";
    for (const auto& input : inputs_)
        out << ", " << input << ": Tensor";
    out << ") -> " << resultType_ << ":\n";
    for (const auto& line : lines_)
        out << "    " << line << "\n";
    out << "    return " << result_ << "\n";
    out << helpers;
    for (const auto& method : methods_)
        out << method;
    return out.str();
}

torch::jit::Module ScriptProgram::build() const
{
    if (inputs_.empty() || result_.empty())
        throw std::runtime_error("The converted program has no input or no result");
    torch::jit::Module module("__torch__.ConvertedModel");
    for (const auto& [name, value] : parameters_)
        module.register_parameter(name, value, /*is_buffer=*/false);
    module.define(source());
    module.eval();
    return module;
}

namespace {

// A file written through the descriptor, each write checked, flushed to the disk on close.
class CheckedFile {
public:
    explicit CheckedFile(std::filesystem::path path) : path_(std::move(path))
    {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            fail();
    }
    ~CheckedFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    void write(const void* data, std::size_t size)
    {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written == 0)
                errno = ENOSPC;  // nothing taken, nothing said: the disk is full
            if (written <= 0)
                fail();
            bytes += written;
            size -= static_cast<std::size_t>(written);
            written_ += static_cast<std::uint64_t>(written);
        }
#if defined(__linux__)
        // The disk starts on what is written while the rest is converted, so the flush at the
        // end waits for little. Its errors, if any, are the flush's to report.
        if (written_ - writebackStarted_ >= writebackStep) {
            ::sync_file_range(fd_, static_cast<off64_t>(writebackStarted_), static_cast<off64_t>(written_ - writebackStarted_),
                              SYNC_FILE_RANGE_WRITE);
            writebackStarted_ = written_;
        }
#endif
    }
    void close()
    {
        const int fd = fd_;
        fd_ = -1;
        if (::fsync(fd) != 0 || ::close(fd) != 0)
            fail();
    }

private:
    [[noreturn]] void fail() const
    {
        const int error = errno ? errno : EIO;
        throw std::runtime_error("Cannot write " + path_.string() + ": " + writeFailureReason(error));
    }

    static constexpr std::uint64_t writebackStep = 32ULL << 20;

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t writebackStarted_ = 0;
};

nlohmann::json describeModel(const std::vector<FeatureDescription>& inputs,
                             const std::vector<FeatureDescription>& outputs, const nlohmann::json& extra)
{
    const auto describe = [](const std::vector<FeatureDescription>& features) {
        auto list = nlohmann::json::array();
        for (const auto& feature : features) {
            list.push_back({{"name", feature.name}, {"dataType", "float32"}, {"shape", feature.shape}});
            if (feature.repeatingAxis >= 0) list.back()["repeatingAxis"] = feature.repeatingAxis;
        }
        return list;
    };
    nlohmann::json description = extra;
    description["inputs"] = describe(inputs);
    description["outputs"] = describe(outputs);
    return description;
}

}  // namespace

std::string writeFailureReason(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return "No space left on the disk";
    return std::strerror(error);
}

void writeCheckedFile(const std::filesystem::path& file, std::string_view text)
{
    CheckedFile out(file);
    out.write(text.data(), text.size());
    out.close();
}

void writeCompiledModel(const std::filesystem::path& folder, const torch::jit::Module& module,
                        const std::vector<FeatureDescription>& inputs, const std::vector<FeatureDescription>& outputs,
                        const nlohmann::json& extra, const WrittenBytesObserver& observer)
{
    // Into the folder as it is: an import's staging folder (a ControlNet's model is written into
    // it directly) keeps the lock and the mark its writer set on it.
    std::filesystem::create_directories(folder);
    CheckedFile program(folder / "model.pt");
    // The first failure (a short write, or the observer abandoning the write) is kept, and the
    // archive writer is let finish against a sink that accepts everything: an exception thrown
    // through the writer leaves its archive state behind its position, and its clean-up then
    // fails again while unwinding, which ends the process.
    std::exception_ptr failure;
    torch::jit::ExportModule(module, [&](const void* data, std::size_t size) -> std::size_t {
        if (failure)
            return size;
        try {
            program.write(data, size);
            if (observer)
                observer(data, size);
        } catch (...) {
            failure = std::current_exception();
        }
        return size;
    });
    if (failure)
        std::rethrow_exception(failure);
    program.close();
    CheckedFile description(folder / "model.json");
    const std::string text = describeModel(inputs, outputs, extra).dump(2) + "\n";
    description.write(text.data(), text.size());
    description.close();
}

void writeCompiledModel(const std::filesystem::path& folder, const torch::jit::Module& module,
                        const std::vector<FeatureDescription>& inputs, const std::vector<FeatureDescription>& outputs,
                        const nlohmann::json& extra)
{
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    module.save((folder / "model.pt").string());
    std::ofstream out(folder / "model.json");
    out << describeModel(inputs, outputs, extra).dump(2) << "\n";
    if (!out)
        throw std::runtime_error("Cannot write " + (folder / "model.json").string());
}

std::string intList(const std::vector<std::int64_t>& values)
{
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

std::string floatLiteral(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    std::string text = buffer;
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace StableDiffusion::import
