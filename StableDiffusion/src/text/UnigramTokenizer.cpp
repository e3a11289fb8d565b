/*
 * Splits text into vocabulary pieces whose scores add up to the highest total, measuring positions
 * in grapheme clusters and turning them into bytes through an offset table. TokenLattice holds
 * nodes its caller inserts and searches them afterwards, while the tokenizer's tokenize runs the
 * same kind of search forward without storing nodes. The constructor numbers the clusters of the
 * vocabulary and builds a trie over those numbers. tokenize must cut and compose its input in the
 * same way, or its numbers would not line up with the trie.
 */
#include <StableDiffusion/UnigramTokenizer.h>

#include "text/Unicode.h"

#include <algorithm>
#include <limits>
#include <charconv>
#include <stdexcept>

namespace StableDiffusion {

namespace {

// Byte offsets of the grapheme clusters of `text`, followed by its size. Most text has one
// cluster per scalar (prompts cut by a pre-tokenizer almost always do), which spares the break
// iterator.
void clusterOffsets(std::string_view text, std::vector<std::uint32_t>& offsets) {
    offsets.clear();
    // Offsets are kept in 32 bits, and the text's size is stored as the last one. "ab" gives 0, 1,
    // 2 and an empty text gives just 0, so there is one more offset than there are clusters.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("text too long to tokenize");
    }
    if (isOneClusterPerScalar(text)) {
        for (std::size_t offset = 0; offset < text.size();) {
            offsets.push_back(static_cast<std::uint32_t>(offset));
            const auto byte = static_cast<unsigned char>(text[offset]);
            // An ASCII byte is a whole scalar, so only longer sequences need decoding.
            offset += byte < 0x80 ? 1 : scalarAt(text, offset).length;
        }
    } else {
        for (std::string_view cluster : graphemeClusters(text)) {
            // The clusters are views into `text`, which makes the pointer difference a byte
            // offset.
            offsets.push_back(static_cast<std::uint32_t>(cluster.data() - text.data()));
        }
    }
    offsets.push_back(static_cast<std::uint32_t>(text.size()));
}

// The shortest text that reads back as the same float, with ".0" on whole numbers ("-1.0").
std::string formatScore(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // The letters in the set keep exponents, "inf" and "nan" as they are: -1 becomes "-1.0", while
    // "1e+20" gets no suffix.
    if (text.find_first_of(".einn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lattice

std::string TokenLatticeNode::description() const {
    return "TokenLatticeNode(tokenId: " + std::to_string(tokenId) + ", startOffset: " + std::to_string(startOffset) +
           ", length: " + std::to_string(length) + ", score: " + formatScore(score) +
           ", prev: " + (prev ? "true" : "false") + ", backtraceScore: " + formatScore(backtraceScore) + ")";
}

TokenLattice::TokenLattice(std::string_view sentence, TokenID bosTokenId, TokenID eosTokenId)
    : TokenLattice(sentence, {}, bosTokenId, eosTokenId) {}

TokenLattice::TokenLattice(std::string_view sentence, std::vector<std::uint32_t> characterOffsets,
                           TokenID bosTokenId, TokenID eosTokenId)
    : sentence_(sentence), characterOffsets_(std::move(characterOffsets)) {
    // A real table has at least one entry, even for an empty sentence, so an empty vector can
    // stand for "compute the offsets here".
    if (characterOffsets_.empty()) clusterOffsets(sentence_, characterOffsets_);
    const auto n = static_cast<std::int64_t>(characterCount());
    nodes_.reserve(2 + 2 * characterCount());
    // viterbi relies on this order: the begin node is at index 0 and the end node at index 1. Both
    // have length 0, one at the start and the other after the last character.
    nodes_.push_back({bosTokenId, 0, 0, 0});
    nodes_.push_back({eosTokenId, n, 0, 0});
}

void TokenLattice::insert(std::int64_t startOffset, std::int64_t length, float score, TokenID tokenId) {
    const auto n = static_cast<std::int64_t>(characterCount());
    // The length is compared with the room left, so the sum of start and length cannot overflow.
    // viterbi indexes its tables with these values unchecked and depends on this test.
    if (startOffset < 0 || length < 0 || startOffset > n || length > n - startOffset) {
        throw std::out_of_range("lattice node outside the sentence");
    }
    nodes_.push_back({tokenId, startOffset, length, score});
}

// Works position by position: each node beginning at a position is linked through `prev` to the
// best node ending there. The links and running scores stay in nodes_, and the returned path holds
// copies without the begin and end nodes.
std::vector<TokenLatticeNode> TokenLattice::viterbi() {
    const std::size_t n = characterCount();
    constexpr std::size_t bos = 0, eos = 1;

    // The begin and end lists of every position, in insertion order, as two index tables.
    std::vector<std::uint32_t> beginStart(n + 2, 0), endStart(n + 2, 0);
    // A counting sort: counts go one slot late, so that after the running sums the nodes beginning
    // at p occupy begins[beginStart[p]] up to beginStart[p + 1]. For one character covered by one
    // node X, beginStart becomes 0, 1, 2 and begins holds X, then the end node.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        // Nothing precedes the begin node and nothing follows the end node, so each is left out of
        // one table.
        if (i != bos) ++beginStart[static_cast<std::size_t>(nodes_[i].startOffset) + 1];
        if (i != eos) ++endStart[static_cast<std::size_t>(nodes_[i].startOffset + nodes_[i].length) + 1];
    }
    for (std::size_t p = 1; p < n + 2; ++p) {
        beginStart[p] += beginStart[p - 1];
        endStart[p] += endStart[p - 1];
    }
    std::vector<std::uint32_t> begins(beginStart[n + 1]), ends(endStart[n + 1]);
    {
        // These copies serve as write cursors, since the search below still needs the original
        // starts. Filling in index order keeps insertion order within each position, which decides
        // ties.
        std::vector<std::uint32_t> b(beginStart.begin(), beginStart.end() - 1), e(endStart.begin(), endStart.end() - 1);
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (i != bos) begins[b[static_cast<std::size_t>(nodes_[i].startOffset)]++] = static_cast<std::uint32_t>(i);
            if (i != eos) {
                ends[e[static_cast<std::size_t>(nodes_[i].startOffset + nodes_[i].length)]++] =
                    static_cast<std::uint32_t>(i);
            }
        }
    }

    // Runs up to n inclusive because the end node begins there. Going left to right means a node's
    // score is settled before nodes to its right add to it.
    for (std::size_t i = 0; i <= n; ++i) {
        // A position where no node begins gives an empty path, even when a longer node spans it:
        // two characters covered by a single node of length 2 return nothing.
        if (beginStart[i] == beginStart[i + 1]) return {};
        for (std::uint32_t b = beginStart[i]; b < beginStart[i + 1]; ++b) {
            TokenLatticeNode& right = nodes_[begins[b]];
            right.prev.reset();
            std::optional<std::size_t> best;
            float bestScore = 0;
            for (std::uint32_t e = endStart[i]; e < endStart[i + 1]; ++e) {
                const float score = nodes_[ends[e]].backtraceScore + right.score;
                // Only a strictly better score replaces the current one, so the earliest inserted
                // node wins a tie.
                if (!best || score > bestScore) {
                    best = ends[e];
                    bestScore = score;
                }
            }
            if (best) {
                right.prev = best;
                right.backtraceScore = bestScore;
            }
        }
    }

    std::vector<TokenLatticeNode> path;
    std::optional<std::size_t> current = nodes_[eos].prev;
    // The begin node has no `prev`, which stops the walk before it is added.
    while (current && nodes_[*current].prev) {
        path.push_back(nodes_[*current]);
        current = nodes_[*current].prev;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// Converts the node's character range to bytes; a range beyond the offset table throws
// std::out_of_range from at().
std::string_view TokenLattice::piece(const TokenLatticeNode& node) const {
    const auto begin = characterOffsets_.at(static_cast<std::size_t>(node.startOffset));
    const auto end = characterOffsets_.at(static_cast<std::size_t>(node.startOffset + node.length));
    return sentence_.substr(begin, end - begin);
}

std::vector<std::string> TokenLattice::tokens() {
    std::vector<std::string> out;
    for (const auto& node : viterbi()) out.emplace_back(piece(node));
    return out;
}

std::vector<TokenID> TokenLattice::tokenIDs() {
    std::vector<TokenID> out;
    for (const auto& node : viterbi()) out.push_back(node.tokenId);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Model

UnigramTokenizer::UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                   const std::unordered_map<std::string, TokenID>&) {
    using Kind = TokenizerError::Kind;
    const auto model = tokenizerData.member("model");
    const auto vocabMember = model ? model->member("vocab") : std::nullopt;
    const Config::JSON* entries = vocabMember ? vocabMember->value() : nullptr;
    // A missing model also ends here, because `entries` is then null. Code further down can
    // therefore dereference `model` without testing it.
    if (!entries || !entries->is_array() ||
        !std::all_of(entries->begin(), entries->end(), [](const Config::JSON& e) { return e.is_array(); })) {
        throw TokenizerError(Kind::missingVocab);
    }

    vocab_.reserve(entries->size());
    for (const Config::JSON& entry : *entries) {
        // The text is the first element and the score the last; anything between them is ignored.
        if (entry.empty() || !entry.front().is_string() || !entry.back().is_number()) {
            throw TokenizerError(Kind::malformedVocab);
        }
        vocab_.push_back({entry.front().get<std::string>(), static_cast<float>(entry.back().get<double>())});
    }
    for (const auto& piece : vocab_) minScore_ = std::min(minScore_, piece.score);

    const auto unkId = model->intMember("unkId");
    // An unknown ID outside the vocabulary would make every unknown character unreadable later.
    if (!unkId || *unkId < 0 || static_cast<std::uint64_t>(*unkId) >= vocab_.size()) {
        throw TokenizerError(Kind::malformedVocab);
    }
    unknownTokenId_ = *unkId;
    // Scores at least 10 below every vocabulary entry: with minScore_ at -12.5 it is -22.5. An
    // unknown character thus loses to a known piece covering the same span.
    unknownPiece_ = {vocab_[static_cast<std::size_t>(*unkId)].token, minScore_ - 10};
    eosToken_ = tokenizerConfig.stringMember("eosToken");

    // Characters get small integer IDs so the trie walks on integers, not strings.
    std::fill(std::begin(asciiIds_), std::end(asciiIds_), noCharacter);
    tokensToIds_.reserve(vocab_.size());
    std::vector<std::uint32_t> offsets;
    std::vector<CharacterID> sequence;
    for (std::size_t id = 0; id < vocab_.size(); ++id) {
        const std::string& token = vocab_[id].token;
        // Two entries with one text (up to canonical equivalence) would give a token two IDs.
        if (!tokensToIds_.emplace(composed(token), static_cast<TokenID>(id)).second) {
            throw TokenizerError(Kind::malformedVocab, token);
        }
        clusterOffsets(token, offsets);
        sequence.clear();
        for (std::size_t c = 0; c + 1 < offsets.size(); ++c) {
            // Composing the key gives canonically equivalent spellings of a character the same ID.
            std::string key = composed(std::string_view(token).substr(offsets[c], offsets[c + 1] - offsets[c]));
            // The map's size before insertion is the next free ID, so IDs run from 0 in order of
            // first appearance: a first token "aba" becomes 0, 1, 0.
            auto [it, added] = characterIds_.try_emplace(key, static_cast<CharacterID>(characterIds_.size()));
            // Mirrors the map for single ASCII bytes, so that characterID can answer them without
            // composing or hashing.
            if (added && key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) asciiIds_[static_cast<unsigned char>(key[0])] = it->second;
            sequence.push_back(it->second);
        }
        const auto leaf = trie_.insert(sequence);
        // The trie may have grown by several nodes; those that end no token keep -1.
        if (leafTokens_.size() < trie_.nodeCount()) leafTokens_.resize(trie_.nodeCount(), -1);
        leafTokens_[leaf] = static_cast<TokenID>(id);
    }
}

UnigramTokenizer::CharacterID UnigramTokenizer::characterID(std::string_view character) const {
    // A lone ASCII byte is already in composed form, so the table gives the same answer as the
    // map.
    if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) {
        return asciiIds_[static_cast<unsigned char>(character[0])];
    }
    const auto it = characterIds_.find(composed(character));
    return it == characterIds_.end() ? noCharacter : it->second;
}

void UnigramTokenizer::characters(std::string_view text, std::vector<std::uint32_t>& offsets,
                                  std::vector<CharacterID>& ids) const {
    clusterOffsets(text, offsets);
    ids.resize(offsets.size() - 1);
    for (std::size_t c = 0; c + 1 < offsets.size(); ++c) {
        ids[c] = characterID(text.substr(offsets[c], offsets[c + 1] - offsets[c]));
    }
}

// Token texts are cut from the input, so an unknown character keeps its own spelling while taking
// the unknown ID. Empty input gives empty lists.
TokenizedText UnigramTokenizer::tokenize(std::string_view text) const {
    // Scratch space reused across calls on one thread; a model is shared between threads.
    thread_local std::vector<std::uint32_t> offsets;
    thread_local std::vector<CharacterID> ids;
    thread_local std::vector<BestEnding> best;
    characters(text, offsets, ids);
    const std::size_t n = ids.size();

    // The Viterbi search of the token lattice, run forward as the lattice is built. Every node
    // ending at a position starts before it, so the best way to reach a position is final once
    // the loop gets there. Nodes ending at one position arrive in the lattice's order (by start,
    // at most one per start), and a later one replaces the best only when strictly better: the
    // same tie-break as the lattice's search.
    best.assign(n + 1, BestEnding{});
    best[0].reached = true;
    const std::span<const CharacterID> all(ids);
    // With a and b at -1 and ab at -1.5, the text "ab" first reaches position 1 at -1 and position
    // 2 at -1.5. From position 1, b offers -2 and loses, which leaves the single token ab.
    for (std::size_t p = 0; p < n; ++p) {
        const float before = best[p].score;
        auto offer = [&](std::size_t length, TokenID id, float score) {
            BestEnding& end = best[p + length];
            const float total = before + score;
            // `reached` lets the first offer in whatever its score, so the default score of an
            // untouched entry never competes.
            if (!end.reached || total > end.score) end = {total, static_cast<std::uint32_t>(p), id, true};
        };
        bool singleCharacterFound = false;
        trie_.forEachCommonPrefix(all.subspan(p), [&](std::size_t length, Trie<CharacterID>::NodeIndex leaf) {
            const TokenID id = leafTokens_[leaf];
            offer(length, id, vocab_[static_cast<std::size_t>(id)].score);
            singleCharacterFound = singleCharacterFound || length == 1;
        });
        // Offered even when a longer piece matched here, because the next position must stay
        // reachable whatever the vocabulary holds.
        if (!singleCharacterFound) offer(1, unknownTokenId_, unknownPiece_.score);
    }

    // Every position is reached (each has a one-character node), so the path runs back to 0.
    std::size_t count = 0;
    // The links run from the end to the start, so one pass counts the tokens and a second fills
    // them in from the back.
    for (std::size_t e = n; e > 0; e = best[e].start) ++count;
    TokenizedText result;
    result.tokens.resize(count);
    result.tokenIDs.resize(count);
    for (std::size_t e = n, i = count; e > 0; e = best[e].start) {
        --i;
        result.tokens[i].assign(text.substr(offsets[best[e].start], offsets[e] - offsets[best[e].start]));
        result.tokenIDs[i] = best[e].tokenId;
    }
    return result;
}

std::optional<TokenID> UnigramTokenizer::tokenID(std::string_view token) const {
    const auto it = tokensToIds_.find(composed(token));
    // Text outside the vocabulary yields the unknown token's ID, not an empty optional.
    if (it == tokensToIds_.end()) return unknownTokenId_;
    return it->second;
}

std::optional<std::string> UnigramTokenizer::token(TokenID id) const {
    if (id < 0 || static_cast<std::uint64_t>(id) >= vocab_.size()) return std::nullopt;
    return vocab_[static_cast<std::size_t>(id)].token;
}

}  // namespace StableDiffusion
