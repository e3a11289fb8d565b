/*
 * Keeps embedding rows in a table keyed by lowercased name, so a prompt word finds its entry
 * whatever its ASCII case. embeddingsFor fills such a table from loaded inversions, and
 * splitAtEmbeddings later queries it through find.
 */
#include <StableDiffusion/PromptWeighting.h>

#include <algorithm>
#include <stdexcept>

namespace StableDiffusion {

namespace {

// Bytes outside A-Z pass unchanged, so the length stays the same and longestName_ can bound the
// words looked up.
std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace

void PromptEmbeddings::add(std::string name, std::vector<float> values) {
    if (width_ <= 0 || values.empty() || values.size() % static_cast<std::size_t>(width_) != 0) {
        throw std::invalid_argument("embedding \"" + name + "\" does not hold whole rows of " + std::to_string(width_));
    }
    // With a width of 768, 1536 values make 2 rows.
    const int rows = static_cast<int>(values.size() / static_cast<std::size_t>(width_));
    std::string key = lowered(name);
    longestName_ = std::max(longestName_, key.size());
    // A name differing only in case replaces the earlier entry.
    entries_.insert_or_assign(std::move(key), Entry{std::move(name), rows, std::move(values)});
}

// The result points into the table, or is null when no name matches.
const PromptEmbeddings::Entry* PromptEmbeddings::find(std::string_view word) const {
    const auto found = entries_.find(lowered(word));
    return found == entries_.end() ? nullptr : &found->second;
}

PromptEmbeddings embeddingsFor(const TextualInversions& inversions, int width,
                               std::initializer_list<std::string_view> keys) {
    PromptEmbeddings embeddings(width);
    for (const TextualInversion& inversion : inversions) {
        for (const std::string_view key : keys) {
            const auto found = inversion.rows.find(std::string(key));
            if (found == inversion.rows.end()) continue;
            const Shape& shape = found->second.shape();
            // Rows of another width are skipped here, before add could throw on them.
            if (shape.size() == 2 && shape[1] == width && shape[0] > 0) {
                const auto values = found->second.scalars();
                embeddings.add(inversion.name, std::vector<float>(values.begin(), values.end()));
            }
            // The first key present decides, even if its shape was refused.
            break;
        }
    }
    return embeddings;
}

}  // namespace StableDiffusion
