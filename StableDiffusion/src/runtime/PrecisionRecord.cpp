#include "PrecisionRecord.h"

#include <torch/version.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

namespace StableDiffusion::runtime {

namespace fs = std::filesystem;

namespace {

constexpr int recordFormat = 1;
constexpr std::size_t programHeadBytes = std::size_t(1) << 20;

// FNV-1a, 64 bits: enough to tell one model's files from another's. It does not resist a
// deliberate collision: a record that matches is followed without any check, but whoever can
// write one beside the model can as well replace the model, and a record only chooses between
// the two precisions the runtime offers.
std::optional<std::string> hashOfHead(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::vector<char> buffer(64 * 1024);
    std::size_t left = limit;
    while (left > 0 && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min(left, buffer.size())));
        const auto got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 0x100000001b3ull;
        }
        left -= got;
        if (got == 0) break;
    }
    if (in.bad()) return std::nullopt;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(text);
}

std::optional<nlohmann::json> fileIdentity(const fs::path& file, std::size_t hashedBytes) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    auto hash = hashOfHead(file, hashedBytes);
    if (!hash) return std::nullopt;
    return nlohmann::json{
        {"size", size},
        {"modified", std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count()},
        {"hash", *hash}};
}

}  // namespace

nlohmann::json runtimeFingerprint() {
    return nlohmann::json{{"libtorch", TORCH_VERSION}, {"rules", precisionRulesVersion}, {"bound", bfloat16ErrorBound}};
}

std::optional<nlohmann::json> modelIdentity(const fs::path& folder) {
    auto description = fileIdentity(folder / "model.json", SIZE_MAX);
    auto program = fileIdentity(folder / "model.pt", programHeadBytes);
    if (!description || !program) return std::nullopt;
    return nlohmann::json{{"model.json", *description}, {"model.pt", *program}};
}

std::optional<PrecisionDecision> readPrecisionRecord(const fs::path& folder, const nlohmann::json& identity) {
    const fs::path file = folder / precisionRecordFile;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::string text;
    try {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return std::nullopt;
    const auto format = record.find("format");
    const auto fingerprint = record.find("runtime");
    const auto model = record.find("model");
    const auto precision = record.find("precision");
    const auto reason = record.find("reason");
    if (format == record.end() || *format != recordFormat) return std::nullopt;
    if (fingerprint == record.end() || *fingerprint != runtimeFingerprint()) return std::nullopt;
    if (model == record.end() || *model != identity) return std::nullopt;
    if (precision == record.end() || !precision->is_string() || reason == record.end() || !reason->is_string()) {
        return std::nullopt;
    }
    PrecisionDecision decision;
    if (*precision == "bfloat16Mixed") {
        decision.precision = MLModelPrecision::bfloat16Mixed;
    } else if (*precision == "float32" && !reason->get<std::string>().empty()) {
        decision.precision = MLModelPrecision::float32;
        decision.reason = reason->get<std::string>();
    } else {
        return std::nullopt;
    }
    return decision;
}

std::optional<std::string> writePrecisionRecord(const fs::path& folder, const nlohmann::json& identity,
                                                const PrecisionDecision& decision) {
    const nlohmann::json record{
        {"format", recordFormat},
        {"runtime", runtimeFingerprint()},
        {"model", identity},
        {"precision", decision.precision == MLModelPrecision::bfloat16Mixed ? "bfloat16Mixed" : "float32"},
        {"reason", decision.reason}};
    const std::string text = record.dump(2) + "\n";
    // A file of this write's own, renamed over the record, so that a reader (another process
    // loading the same model) never sees half a record.
    std::random_device entropy;
    const fs::path partial =
        folder / (std::string(precisionRecordFile) + "." + std::to_string(::getpid()) + "." + std::to_string(entropy()) + ".part");
    auto failure = [](int error) { return std::string(std::strerror(error)); };
    std::FILE* file = std::fopen(partial.c_str(), "wx");
    if (!file) return failure(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written) {
        const int error = written ? errno : writeError;
        std::error_code ignored;
        fs::remove(partial, ignored);
        return failure(error);
    }
    std::error_code ec;
    fs::rename(partial, folder / precisionRecordFile, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return ec.message();
    }
    return std::nullopt;
}

}  // namespace StableDiffusion::runtime
