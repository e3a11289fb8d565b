#pragma once

// The Unigram tokenizing model: cuts a piece of text into the vocabulary tokens with the highest
// total score, by a Viterbi search over the lattice of every token found at every character.
// Characters are user-perceived characters (grapheme clusters), compared by canonical equivalence.

#include <StableDiffusion/TokenizerConfig.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace StableDiffusion {

// ---------------------------------------------------------------------------------------------
// Prefix tree

// A prefix tree of element sequences. Nodes live in one array and edges in one hash table, so a
// large vocabulary costs a few allocations rather than one per node.
template <typename Element, typename Hash = std::hash<Element>>
class Trie {
public:
    using NodeIndex = std::uint32_t;
    static constexpr NodeIndex root = 0;

    Trie() : leaves_(1, false) {}

    // Marks the node reached by `sequence` as a leaf (an empty sequence marks the root, which no
    // search reports) and returns it.
    NodeIndex insert(std::span<const Element> sequence) {
        NodeIndex node = root;
        for (const Element& element : sequence) {
            auto [child, added] = tryEmplace(node, element, static_cast<NodeIndex>(leaves_.size()));
            if (added) leaves_.push_back(false);
            node = child;
        }
        leaves_[node] = true;
        return node;
    }

    template <typename Sequences>
    void append(const Sequences& contentsOf) {
        for (const auto& sequence : contentsOf) insert(std::span<const Element>(sequence));
    }

    // The child of `node` under `element`, if any.
    std::optional<NodeIndex> child(NodeIndex node, const Element& element) const {
        const Edge* edge = findEdge(node, element);
        if (!edge) return std::nullopt;
        return edge->child;
    }

    bool isLeaf(NodeIndex node) const { return leaves_[node]; }
    std::size_t nodeCount() const { return leaves_.size(); }

    // The node reached by `sequence`, if the tree holds that path.
    std::optional<NodeIndex> get(std::span<const Element> sequence) const {
        NodeIndex node = root;
        for (const Element& element : sequence) {
            auto next = child(node, element);
            if (!next) return std::nullopt;
            node = *next;
        }
        return node;
    }

    // Calls body(length, leaf) for every stored sequence that begins `text`, shortest first, in
    // one walk that stops at the first element continuing no stored sequence.
    template <typename Body>
    void forEachCommonPrefix(std::span<const Element> text, Body&& body) const {
        NodeIndex node = root;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const Edge* edge = findEdge(node, text[i]);
            if (!edge) return;
            node = edge->child;
            if (leaves_[node]) body(i + 1, node);
        }
    }

    // The stored sequences that are prefixes of `text`, shortest first.
    std::vector<std::vector<Element>> commonPrefixSearch(std::span<const Element> text) const {
        std::vector<std::vector<Element>> found;
        forEachCommonPrefix(text, [&](std::size_t length, NodeIndex) {
            found.emplace_back(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
        });
        return found;
    }

private:
    static constexpr NodeIndex noNode = UINT32_MAX;

    // Edges live in one open-addressing table keyed by (parent, element): a child lookup is one
    // hash and, usually, one probe.
    struct Edge {
        NodeIndex node = noNode;
        Element element{};
        NodeIndex child = noNode;
    };

    std::size_t slotOf(NodeIndex node, const Element& element) const {
        std::size_t h = Hash{}(element) ^ (static_cast<std::size_t>(node) * 0x9E3779B97F4A7C15ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return h & (edges_.size() - 1);
    }

    const Edge* findEdge(NodeIndex node, const Element& element) const {
        if (edges_.empty()) return nullptr;
        for (std::size_t slot = slotOf(node, element);; slot = (slot + 1) & (edges_.size() - 1)) {
            const Edge& edge = edges_[slot];
            if (edge.node == noNode) return nullptr;
            if (edge.node == node && edge.element == element) return &edge;
        }
    }

    std::pair<NodeIndex, bool> tryEmplace(NodeIndex node, const Element& element, NodeIndex newChild) {
        if ((edgeCount_ + 1) * 2 > edges_.size()) grow();
        for (std::size_t slot = slotOf(node, element);; slot = (slot + 1) & (edges_.size() - 1)) {
            Edge& edge = edges_[slot];
            if (edge.node == noNode) {
                edge = {node, element, newChild};
                ++edgeCount_;
                return {newChild, true};
            }
            if (edge.node == node && edge.element == element) return {edge.child, false};
        }
    }

    void grow() {
        std::vector<Edge> old = std::move(edges_);
        edges_.assign(old.empty() ? 64 : old.size() * 2, Edge{});
        for (const Edge& edge : old) {
            if (edge.node == noNode) continue;
            std::size_t slot = slotOf(edge.node, edge.element);
            while (edges_[slot].node != noNode) slot = (slot + 1) & (edges_.size() - 1);
            edges_[slot] = edge;
        }
    }

    std::vector<bool> leaves_;
    std::vector<Edge> edges_;
    std::size_t edgeCount_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Lattice

struct TokenLatticeNode {
    TokenID tokenId = 0;
    std::int64_t startOffset = 0;  // characters
    std::int64_t length = 0;       // characters
    float score = 0;
    std::optional<std::size_t> prev;  // index of the best predecessor in the lattice's nodes
    float backtraceScore = 0;

    // "TokenLatticeNode(tokenId: 5, startOffset: 0, length: 2, score: -1.5, prev: false, ...)"
    std::string description() const;
};

// All candidate tokens of one text. Nodes are kept in one array and linked by index, so a long
// text never builds a chain of owned nodes.
class TokenLattice {
public:
    // `characterOffsets` holds the byte offset of every character of `sentence` and, last, its
    // size; without it the sentence is cut into grapheme clusters here.
    TokenLattice(std::string_view sentence, TokenID bosTokenId, TokenID eosTokenId);
    TokenLattice(std::string_view sentence, std::vector<std::uint32_t> characterOffsets, TokenID bosTokenId,
                 TokenID eosTokenId);

    std::size_t characterCount() const { return characterOffsets_.size() - 1; }
    const std::vector<TokenLatticeNode>& nodes() const { return nodes_; }

    // A node must lie within the sentence; one that does not is a std::out_of_range.
    void insert(std::int64_t startOffset, std::int64_t length, float score, TokenID tokenId);

    // The best path from the start of the text to its end, without the begin and end nodes; empty
    // when some position starts no node.
    std::vector<TokenLatticeNode> viterbi();

    std::string_view piece(const TokenLatticeNode& node) const;
    std::vector<std::string> tokens();
    std::vector<TokenID> tokenIDs();

private:
    std::string_view sentence_;
    std::vector<std::uint32_t> characterOffsets_;
    std::vector<TokenLatticeNode> nodes_;  // begin-of-sentence, end-of-sentence, then insertions
};

// ---------------------------------------------------------------------------------------------
// Model

class UnigramTokenizer final : public PreTrainedTokenizerModel {
public:
    struct SentencePieceToken {
        std::string token;
        float score = 0;
    };

    // Reads the "model" section of "tokenizer.json" ("vocab" pairs and "unkId") and "eosToken" of
    // "tokenizer_config.json". Throws TokenizerError (missingVocab, malformedVocab).
    UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                     const std::unordered_map<std::string, TokenID>& addedTokens = {});

    TokenizedText tokenize(std::string_view text) const override;
    // The vocabulary entry of a canonically equivalent token, else the unknown token's ID.
    std::optional<TokenID> tokenID(std::string_view token) const override;
    // None for an ID outside the vocabulary.
    std::optional<std::string> token(TokenID id) const override;

    std::optional<std::string> bosToken() const override { return std::string(" "); }
    TokenID bosTokenId() const override { return 0; }
    TokenID padTokenId() const override { return 0; }
    TokenID maskTokenId() const override { return 1; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    TokenID eosTokenId() const override { return 1; }
    std::string unknownToken() const override { return unknownPiece_.token; }
    std::optional<TokenID> unknownTokenId() const override { return unknownTokenId_; }

    const std::vector<SentencePieceToken>& vocab() const { return vocab_; }
    const SentencePieceToken& unknownPiece() const { return unknownPiece_; }
    float minScore() const { return minScore_; }

private:
    using CharacterID = std::uint32_t;
    static constexpr CharacterID noCharacter = UINT32_MAX;

    // Cuts `text` into characters: their byte offsets (plus the end) and their IDs, noCharacter
    // for a character no vocabulary token holds.
    void characters(std::string_view text, std::vector<std::uint32_t>& offsets, std::vector<CharacterID>& ids) const;
    CharacterID characterID(std::string_view character) const;

    // The best way found so far to reach a character position: its total score and last token.
    struct BestEnding {
        float score = 0;
        std::uint32_t start = 0;
        TokenID tokenId = 0;
        bool reached = false;
    };

    std::vector<SentencePieceToken> vocab_;
    SentencePieceToken unknownPiece_;
    TokenID unknownTokenId_ = 0;
    float minScore_ = 999;
    std::optional<std::string> eosToken_;
    // Keys are in composed form (NFC), so canonically equivalent spellings meet.
    std::unordered_map<std::string, TokenID> tokensToIds_;
    std::unordered_map<std::string, CharacterID> characterIds_;
    CharacterID asciiIds_[128];
    Trie<CharacterID> trie_;
    std::vector<TokenID> leafTokens_;  // trie node -> token ID, for leaves
};

}  // namespace StableDiffusion
