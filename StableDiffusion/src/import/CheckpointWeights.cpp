/*
 * Gathers the weights of one or more mapped safetensors files under the names a caller's renaming
 * gives them, then hands them to a program being built as stored parameters. CheckpointWeights
 * owns the files and looks names up; GraphBuilder borrows it and turns each requested weight, or a
 * run of its rows, into an expression for the program. On the way a weight is counted, checked for
 * NaN and infinity, merged with LoRAs where they change it, and narrowed to 16 bits where its
 * values allow. A dry run stops after the counting, so sizes are known without reading values.
 * Mapped pages are released once converted or written, which keeps memory use low.
 */
#include "import/CheckpointWeights.h"

#include "adapters/LoRAMerge.h"

#include <StableDiffusion/CheckpointImporter.h>

#include <cstring>
#include <limits>

namespace StableDiffusion::import {

namespace {

// The largest finite half-precision value; converting a larger one to half can give infinity.
constexpr double largestHalf = 65504.0;

at::ScalarType scalarTypeOf(weights::SafeTensorsDType type) {
    switch (type) {
        case weights::SafeTensorsDType::F16: return at::kHalf;
        case weights::SafeTensorsDType::BF16: return at::kBFloat16;
        default: return at::kFloat;
    }
}

std::string hintFor(const std::string& name) {
    // The last parts of the name say enough in a program listing: "attn1_to_q_weight".
    std::size_t cut = name.size();
    // Each search starts just before the last dot found, so four passes walk back four parts:
    // "model.blocks.0.attn1.to_q.weight" gives "0.attn1.to_q.weight". A name with fewer than four
    // dots is kept whole.
    for (int dots = 0; dots < 4 && cut != std::string::npos && cut > 0; ++dots) cut = name.rfind('.', cut - 1);
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Whether every value is a finite number, read from the stored bits: a value whose exponent is all
// ones is infinity or NaN in each of the three types.
bool holdsOnlyFiniteValues(const weights::SafeTensor& tensor) {
    // The mask ignores sign and mantissa, so one comparison catches both infinities and every NaN.
    // For F16, 65504 is 0x7bff and passes, while 0x7c00 (infinity) and 0x7e00 (a NaN) both contain
    // the full mask 0x7c00.
    const auto all = [&]<typename Word>(Word exponent) {
        const std::size_t count = tensor.bytes.size() / sizeof(Word);
        const std::byte* data = tensor.bytes.data();
        Word found = 0;
        for (std::size_t i = 0; i < count; ++i) {
            Word word;
            // Copied instead of read through a cast pointer, because the mapped bytes need not be
            // aligned for Word.
            std::memcpy(&word, data + i * sizeof(Word), sizeof(Word));
            // No early exit: a flat loop the compiler vectorises reads a large weight fastest.
            found |= static_cast<Word>((word & exponent) == exponent);
        }
        return found == 0;
    };
    switch (tensor.type) {
        case weights::SafeTensorsDType::F32: return all(std::uint32_t{0x7f800000u});
        case weights::SafeTensorsDType::F16: return all(std::uint16_t{0x7c00u});
        case weights::SafeTensorsDType::BF16: return all(std::uint16_t{0x7f80u});
        default: return true;
    }
}

}  // namespace

// A shape without dimensions is a scalar and counts as one element; a zero dimension makes the
// count zero.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        // Tested by division before multiplying, since signed overflow is undefined; the zero test
        // comes first to keep the division valid.
        if (dimension < 0 || (dimension != 0 && count > std::numeric_limits<std::int64_t>::max() / dimension)) {
            throw CheckpointImportError(CheckpointImportError::Kind::damaged, "A weight's shape is out of range");
        }
        count *= dimension;
    }
    return count;
}

// Names for which the renaming returns nothing are dropped. When two files yield the same name,
// the one added later wins.
void CheckpointWeights::add(std::unique_ptr<weights::SafeTensorsFile> file, const Renaming& rename) {
    for (const auto& [name, tensor] : file->weights()) {
        if (auto renamed = rename(name)) byName_.insert_or_assign(*renamed, Located{file.get(), &tensor});
    }
    for (const auto& [name, tensor] : file->others()) {
        if (auto renamed = rename(name)) unreadableTypes_.insert_or_assign(*renamed, tensor.dtype);
    }
    // Moving the unique_ptr leaves the file object where it is, so the raw file pointers stored
    // above stay valid as long as files_ holds it.
    files_.push_back(std::move(file));
}

// False means the name is absent altogether. A weight present in an unreadable type throws
// instead, so callers can't mistake it for an optional part left out.
bool CheckpointWeights::has(const std::string& name) const {
    if (byName_.count(name) != 0) return true;
    if (const auto found = unreadableTypes_.find(name); found != unreadableTypes_.end()) {
        throw CheckpointImportError(CheckpointImportError::Kind::unsupported,
                                    "The weight \"" + name + "\" is stored as " + found->second +
                                        "; only F32, F16 and BF16 weights can be imported");
    }
    return false;
}

const weights::SafeTensor& CheckpointWeights::entry(const std::string& name) const {
    const auto found = byName_.find(name);
    if (found == byName_.end()) {
        has(name);  // a weight of an unreadable type says so
        throw CheckpointImportError(CheckpointImportError::Kind::partial,
                                    "The checkpoint is incomplete: it has no weight \"" + name + "\"");
    }
    return *found->second.tensor;
}

void CheckpointWeights::checkWhole() const {
    for (const auto& file : files_) file->checkWhole();
}

void CheckpointWeights::requireFinite(const std::string& name) const {
    // Only names that passed are remembered, so a weight taken in several parts by rows() is
    // scanned once in full.
    if (checkedFinite_.count(name) != 0) return;
    const weights::SafeTensor& tensor = entry(name);
    if (!holdsOnlyFiniteValues(tensor)) {
        // Such a weight turns every latent of a run into NaN: a black picture, never an image.
        // Named as the file names it.
        throw CheckpointImportError(CheckpointImportError::Kind::damaged,
                                    "The weight \"" + tensor.name + "\" holds values that are not finite numbers (NaN or infinity)");
    }
    checkedFinite_.insert(name);
}

const weights::SafeTensorsFile& CheckpointWeights::fileOf(const std::string& name) const {
    // Called for its exception: after it the name is known to be in byName_ and the lookup below
    // can't miss.
    entry(name);
    return *byName_.find(name)->second.file;
}

std::vector<std::string> CheckpointWeights::namesStartingWith(std::string_view prefix) const {
    std::vector<std::string> names;
    // The map is sorted, so all names sharing a prefix stand together and the walk can stop at the
    // first that differs.
    for (auto it = byName_.lower_bound(prefix); it != byName_.end() && it->first.starts_with(prefix); ++it) {
        names.push_back(it->first);
    }
    return names;
}

// Returns the highest index plus one, not how many indices exist: with prefix "blocks.", the names
// "blocks.0.a" and "blocks.2.b" give 3. The prefix must include the dot before the number. No
// match gives 0.
int CheckpointWeights::countIndexed(std::string_view prefix) const {
    int count = 0;
    for (const auto& name : namesStartingWith(prefix)) {
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        const std::string_view digits = rest.substr(0, dot);
        // Skips parts that aren't plain numbers, such as "norm"; the limit of four digits keeps
        // stoi within range.
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        count = std::max(count, std::stoi(std::string(digits)) + 1);
    }
    return count;
}

GraphBuilder::GraphBuilder(const CheckpointWeights& weights, bool keepFloat32, bool dryRun)
    : weights_(weights), keepFloat32_(keepFloat32), dryRun_(dryRun) {}

// Cached by name, so the parts rows() cuts from one weight are views of the same storage.
at::Tensor GraphBuilder::mapped(const std::string& name) const {
    if (const auto found = mappedByName_.find(name); found != mappedByName_.end()) return found->second;
    const weights::SafeTensor& tensor = weights_.entry(name);
    // The mapping is read-only and outlives the program: the tensor borrows its bytes.
    at::Tensor value = at::from_blob(const_cast<std::byte*>(tensor.bytes.data()), tensor.shape,
                                     at::TensorOptions().dtype(scalarTypeOf(tensor.type)));
    mappedByName_.emplace(name, value);
    return value;
}

// Works from type and element count alone, so a dry run can use it. An F32 weight of 1000 elements
// adds 2000 bytes, or 4000 when 32-bit floats are kept.
void GraphBuilder::count(const weights::SafeTensor& tensor, std::int64_t elements) {
    weights::SafeTensorsDType stored = tensor.type;
    if (stored == weights::SafeTensorsDType::F32 && !keepFloat32_) stored = weights::SafeTensorsDType::F16;
    const std::uint64_t bytes = static_cast<std::uint64_t>(elements) * (stored == weights::SafeTensorsDType::F32 ? 4 : 2);
    storedBytes_ += bytes;
    storedByType_[stored] += bytes;
}

// Only 32-bit values are ever narrowed, and only if the largest magnitude fits in half; F16 and
// BF16 keep their type.
at::ScalarType GraphBuilder::storedType(const at::Tensor& value) const {
    if (value.scalar_type() == at::kFloat && !keepFloat32_ && value.abs().max().item<double>() <= largestHalf) return at::kHalf;
    return value.scalar_type();
}

// Converting to the type a tensor already has returns the same tensor, so a 16-bit weight goes to
// the program still backed by the mapped file.
std::string GraphBuilder::store(const std::string& hint, const at::Tensor& value) {
    return program_.storedParameter(hint, value.to(storedType(value)));
}

std::string GraphBuilder::storeMerged(const std::string& name, const std::string& hint, std::int64_t first, std::int64_t count,
                                      std::optional<std::vector<std::int64_t>> viewAs) {
    const at::Tensor base = mapped(name).narrow(0, first, count);
    // A merged weight keeps the type the weight is stored in without LoRAs, as one merged at load does.
    const at::ScalarType type = storedType(base);
    // The forced copy matters for an F32 weight: without it the conversion would return the mapped
    // tensor itself, and the merge would write into read-only pages.
    at::Tensor value = base.to(at::TensorOptions().dtype(at::kFloat), false, /*copy=*/true);
    merges_->addTo(name, first, value, type);
    return program_.storedParameter(hint, (viewAs ? value.view(*viewAs) : value).to(type));
}

void GraphBuilder::record(const std::string& expression, const std::string& name, std::int64_t first, std::int64_t count) {
    if (expression.starts_with("self.")) sources_.push_back({expression.substr(5), name, first, count});
}

// The count must precede the dry-run return, and the finite check must precede storing. A viewAs
// shape may rearrange the dimensions but must keep the element count.
std::string GraphBuilder::w(const std::string& name, std::optional<std::vector<std::int64_t>> viewAs) {
    if (onEachWeight_) onEachWeight_();
    const weights::SafeTensor& tensor = weights_.entry(name);
    const std::int64_t elements = elementCount(tensor.shape);
    if (viewAs && elementCount(*viewAs) != elements) {
        throw CheckpointImportError(CheckpointImportError::Kind::damaged,
                                    "The weight \"" + name + "\" does not have the shape this architecture gives it");
    }
    const bool changed = merges_ && merges_->changes(name);
    count(tensor, elements);
    // The running byte total serves as a placeholder name, distinct for each weight that has
    // elements.
    if (dryRun_) return "self.w" + std::to_string(storedBytes_);
    weights_.requireFinite(name);
    const std::int64_t rows = tensor.shape.empty() ? 1 : tensor.shape.front();
    const weights::SafeTensorsFile& file = weights_.fileOf(name);
    std::string expression;
    if (changed) {
        expression = storeMerged(name, hintFor(name), 0, rows, viewAs);
    } else {
        const at::Tensor base = mapped(name);
        // Keyed by the first mapped byte so releaseWritten can find the weight again. Merged
        // weights aren't registered here, as their values live in memory of their own.
        mappedStorage_.emplace(tensor.bytes.data(), std::make_pair(&file, &tensor));
        expression = store(hintFor(name), viewAs ? base.view(*viewAs) : base);
    }
    record(expression, name, 0, rows);
    // A converted weight's 32-bit pages are not read again (a kept one's are, from the file).
    if (tensor.type == weights::SafeTensorsDType::F32 || changed) file.release(tensor);
    return expression;
}

// Takes count rows from row first along the first dimension. For a weight shaped {2304, 768},
// first 768 and count 768 give a {768, 768} part whose hint ends in "_1".
std::string GraphBuilder::rows(const std::string& name, std::int64_t first, std::int64_t count) {
    if (onEachWeight_) onEachWeight_();
    const weights::SafeTensor& tensor = weights_.entry(name);
    if (tensor.shape.empty() || first < 0 || count < 0 || first + count > tensor.shape.front()) {
        throw CheckpointImportError(CheckpointImportError::Kind::damaged,
                                    "The weight \"" + name + "\" does not have the shape this architecture gives it");
    }
    std::vector<std::int64_t> part = tensor.shape;
    part.front() = count;
    const bool changed = merges_ && merges_->changes(name);
    this->count(tensor, elementCount(part));
    if (dryRun_) return "self.w" + std::to_string(storedBytes_);
    weights_.requireFinite(name);
    const std::string hint = hintFor(name) + "_" + std::to_string(first / std::max<std::int64_t>(count, 1));
    std::string expression;
    if (changed) {
        expression = storeMerged(name, hint, first, count);
    } else {
        mappedStorage_.emplace(tensor.bytes.data(), std::make_pair(&weights_.fileOf(name), &tensor));
        // A 32-bit source is converted part by part; a 16-bit one stays a view of its mapped bytes,
        // and the parts share one stored copy of them.
        expression = store(hint, mapped(name).narrow(0, first, count));
    }
    record(expression, name, first, count);
    // The pages go only with the part that ends at the last row, so parts are best taken in
    // ascending order: earlier ones still need the mapping.
    if ((tensor.type == weights::SafeTensorsDType::F32 || changed) && first + count == tensor.shape.front()) weights_.fileOf(name).release(tensor);
    return expression;
}

// The type holding the most bytes decides, not the one with the most weights. With nothing counted
// the answer is "float16".
std::string GraphBuilder::storedPrecision() const {
    weights::SafeTensorsDType most = weights::SafeTensorsDType::F16;
    std::uint64_t largest = 0;
    for (const auto& [type, bytes] : storedByType_) {
        if (bytes > largest) {
            largest = bytes;
            most = type;
        }
    }
    switch (most) {
        case weights::SafeTensorsDType::BF16: return "bfloat16";
        case weights::SafeTensorsDType::F32: return "float32";
        default: return "float16";
    }
}

// Data that doesn't start at a registered weight, such as a converted copy, is ignored. A write
// smaller than the whole weight leaves its pages mapped in, since other parts may still be needed.
void GraphBuilder::releaseWritten(const void* data, std::size_t size) const {
    const auto found = mappedStorage_.find(data);
    if (found == mappedStorage_.end()) return;
    const auto& [file, tensor] = found->second;
    if (size >= tensor->bytes.size()) file->release(*tensor);
}

}  // namespace StableDiffusion::import
