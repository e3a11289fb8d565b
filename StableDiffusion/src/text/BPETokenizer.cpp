/*
 * Turns text into byte-pair tokens with integer IDs and joins tokens back into text. The merge
 * ranks and the token-to-ID table come from two files or from the caller; both routes bring their
 * strings into composed Unicode form, and tokenize composes its input too, so equivalent spellings
 * meet in the lookups. tokenize splits the text at spaces, lets mergeWord join neighbouring
 * symbols by lowest rank, then pads the list and looks up the IDs. The tables must be in place
 * before prepareSpecialTokens runs, because it takes from them the ID that idOf falls back on.
 */
#include <StableDiffusion/BPETokenizer.h>

#include "runtime/StoredFile.h"
#include "text/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>

namespace StableDiffusion {

namespace {

// mergeWord glues this to the last character of a word, so "t" at a word's end and "t" inside one
// are different symbols. decode turns it back into a space.
const char* const wordEnd = "</w>";

// The line number shows up in the message for a bad merges line alone; the other kinds ignore it.
std::string describe(BPETokenizer::FileReadError::Kind kind, const std::filesystem::path& file, std::int64_t line) {
    using Kind = BPETokenizer::FileReadError::Kind;
    switch (kind) {
    case Kind::invalidMergeFileLine:
        return "invalid line " + std::to_string(line) + " in merges file " + file.string();
    case Kind::unreadableFile: return "cannot read tokenizer file " + file.string();
    case Kind::invalidVocabulary:
        return "vocabulary file " + file.string() + " is not a JSON object of token strings to integer IDs";
    }
    return "tokenizer file error";
}

std::string readWholeFile(const std::filesystem::path& file) {
    // Real vocabularies and merge lists are a few megabytes.
    constexpr std::uint64_t maximumTokenizerFileSize = 256 * 1024 * 1024;
    // Callers see one error type for the tokenizer's files, whatever the reason the read failed.
    try {
        return readRegularFile(file, maximumTokenizerFileSize);
    } catch (const StoredFileError&) {
        throw BPETokenizer::FileReadError(BPETokenizer::FileReadError::Kind::unreadableFile, file);
    }
}

// Line-numbered merge pairs: lines end at line feeds, and whatever follows the last one is not a
// line. Empty lines and lines starting with "#" keep their number but hold no pair.
BPETokenizer::Merges readMerges(const std::filesystem::path& file) {
    const std::string bytes = readWholeFile(file);
    // The lines and pieces below are views into bytes, which therefore has to stay alive and
    // unchanged until the loop ends.
    const std::string_view all(bytes);
    BPETokenizer::Merges merges;
    // The count of line feeds is an upper bound on the pairs, since skipped lines are counted as
    // well.
    merges.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')));
    std::int64_t number = 0;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string_view::npos;
         start = end + 1, ++number) {
        const std::string_view line = all.substr(start, end - start);
        if (line.empty() || line.front() == '#') continue;
        std::string_view pieces[2];
        int count = 0;
        // Runs of spaces separate like a single one, and leading or trailing spaces are ignored:
        // "a  b" gives "a" and "b". A third piece sets count to 3, which the check below rejects
        // together with 0 and 1, so a line of nothing but spaces is an error, unlike an empty one.
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t space = std::min(line.find(' ', at), line.size());
            if (space > at) {
                if (count == 2) {
                    count = 3;
                    break;
                }
                pieces[count++] = line.substr(at, space - at);
            }
            at = space + 1;
        }
        if (count != 2) {
            throw BPETokenizer::FileReadError(BPETokenizer::FileReadError::Kind::invalidMergeFileLine, file,
                                              number + 1);
        }
        // A later line with the same pair, however spelt, wins.
        merges.insert_or_assign(
            BPETokenizer::TokenPair{composed(decodingUTF8(pieces[0])), composed(decodingUTF8(pieces[1]))}, number);
    }
    return merges;
}

// Reads the vocabulary object straight into the table, keeping the file's last value for a key
// that occurs twice and refusing anything but string keys with integer values.
class VocabularyReader : public nlohmann::json::json_sax_t {
public:
    // The table is held by reference and filled during parsing, so it must outlive the reader and
    // may be partly filled when parsing fails.
    explicit VocabularyReader(BPETokenizer::Vocabulary& vocabulary) : vocabulary_(vocabulary) {}

    // The parser reports a key before its value, so the key waits in key_ until store takes it.
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool number_integer(number_integer_t value) override { return store(value); }
    // The JSON library reports non-negative integers here and negative ones through
    // number_integer. Values above the int64 maximum are refused, as the cast below could not
    // represent them.
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
        return store(static_cast<std::int64_t>(value));
    }
    // A nested object raises the depth to 2 and is refused. Returning false from a handler makes
    // sax_parse stop and return false.
    bool start_object(std::size_t) override { return ++depth_ == 1 && !seenRoot_; }
    bool end_object() override {
        --depth_;
        seenRoot_ = true;
        return true;
    }
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

    bool complete() const { return seenRoot_; }

private:
    bool store(std::int64_t value) {
        // At depth 0 the number is the whole document, not an entry with a key.
        if (depth_ != 1) return false;
        // A key already in composed form is moved into the table, which saves building a second
        // string. Either way key_ is used up, and the next key() call refills it.
        if (isNormalized(key_, NormalizationForm::nfc)) {
            vocabulary_.insert_or_assign(std::move(key_), value);
        } else {
            vocabulary_.insert_or_assign(composed(key_), value);
        }
        return true;
    }

    BPETokenizer::Vocabulary& vocabulary_;
    std::string key_;
    int depth_ = 0;
    bool seenRoot_ = false;
};

BPETokenizer::Vocabulary readVocabulary(const std::filesystem::path& file) {
    const std::string bytes = readWholeFile(file);
    BPETokenizer::Vocabulary vocabulary;
    // Entries of real vocabularies take about 16 bytes each.
    vocabulary.reserve(bytes.size() / 16);
    VocabularyReader reader(vocabulary);
    bool parsed = false;
    // An exception from the library counts as the same failure as a false result, so the caller
    // gets one kind of error for bad contents.
    try {
        parsed = nlohmann::json::sax_parse(bytes, &reader) && reader.complete();
    } catch (const nlohmann::json::exception&) {
        parsed = false;
    }
    if (!parsed) throw BPETokenizer::FileReadError(BPETokenizer::FileReadError::Kind::invalidVocabulary, file);
    return vocabulary;
}

// Caller-supplied merges may use other spellings than the composed text that tokenize looks up, so
// the pairs are rebuilt under composed keys.
BPETokenizer::Merges canonicalMerges(BPETokenizer::Merges merges) {
    BPETokenizer::Merges result;
    result.reserve(merges.size());
    for (auto& [pair, rank] : merges) {
        BPETokenizer::TokenPair key{composed(pair.first), composed(pair.second)};
        // Two spellings of one pair: the later merge rank wins, as for repeated lines.
        auto [slot, inserted] = result.try_emplace(std::move(key), rank);
        // Comparing ranks keeps the outcome independent of the map's iteration order: spellings
        // ranked 5 and 9 end up as 9 whichever comes first.
        if (!inserted && rank > slot->second) slot->second = rank;
    }
    return result;
}

// Brings a caller-supplied table into the composed form that idOf and tokenID search by.
BPETokenizer::Vocabulary canonicalVocabulary(BPETokenizer::Vocabulary vocabulary) {
    BPETokenizer::Vocabulary result;
    result.reserve(vocabulary.size());
    for (auto& [token, id] : vocabulary) result.insert_or_assign(composed(token), id);
    return result;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // An empty pattern matches at the start position without advancing it, so the loop below would
    // not end.
    if (what.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // Works in one pass into a separate string, so inserted text is not searched again.
    for (std::size_t found; (found = text.find(what, start)) != std::string::npos; start = found + what.size()) {
        out.append(text, start, found - start);
        out.append(with);
    }
    out.append(text, start);
    text = std::move(out);
}

// Merges one word, given as its characters, and appends its symbols to `out`.
void mergeWord(const BPETokenizer::Merges& merges, std::span<const std::string_view> characters,
               std::vector<std::string>& out) {
    // Every symbol is a stretch of the word followed by the end marker, so symbols are byte
    // ranges of that one string and merging two neighbours joins their ranges.
    const char* const wordStart = characters.front().data();
    // The characters must be a non-empty run of adjacent views into one buffer, because the word
    // is copied as a single stretch from the first one's start to the last one's end.
    std::string marked(wordStart, static_cast<std::size_t>(characters.back().data() + characters.back().size() - wordStart));
    marked += wordEnd;
    struct Symbol {
        std::size_t begin, end;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(characters.size());
    for (std::string_view character : characters) {
        const auto begin = static_cast<std::size_t>(character.data() - wordStart);
        symbols.push_back({begin, begin + character.size()});
    }
    // The last symbol also covers the marker, so "cat" starts as "c", "a", "t</w>".
    symbols.back().end = marked.size();

    const std::string_view text(marked);
    const auto view = [&](const Symbol& s) { return text.substr(s.begin, s.end - s.begin); };
    // Each round merges the adjacent pair of lowest rank. With "l o" at rank 1 and "lo w" at rank
    // 2, "lower" goes from l, o, w, e, r</w> to lo, w, e, r</w> and then to low, e, r</w>.
    while (symbols.size() > 1) {
        std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
        std::pair<std::string_view, std::string_view> best;
        bool found = false;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const std::pair<std::string_view, std::string_view> pair{view(symbols[i]), view(symbols[i + 1])};
            const auto entry = merges.find(pair);
            // The found flag lets a pair count even if its rank equals the starting maximum.
            if (entry != merges.end() && (!found || entry->second < bestRank)) {
                bestRank = entry->second;
                best = pair;
                found = true;
            }
        }
        if (!found) break;
        // One pass, left to right: every non-overlapping occurrence merges, the leftmost first.
        std::size_t kept = 0;
        // Compacts the list in place: kept does not pass i, so unread symbols are not overwritten.
        // best views the marked string rather than the list and stays valid. For the pair "a",
        // "a", the symbols a, a, a become aa, a.
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && view(symbols[i]) == best.first && view(symbols[i + 1]) == best.second) {
                symbols[kept++] = {symbols[i].begin, symbols[i + 1].end};
                ++i;
            } else {
                symbols[kept++] = symbols[i];
            }
        }
        // The leftmost match was merged, so the list shrinks each round and the loop must end.
        symbols.resize(kept);
    }
    // Copies the bytes out, since the views die with marked.
    for (const Symbol& symbol : symbols) out.emplace_back(view(symbol));
}

}  // namespace

// The base class is initialised before the members, so describe reads file before it is moved
// from.
BPETokenizer::FileReadError::FileReadError(Kind kind, std::filesystem::path file, std::int64_t line)
    : std::runtime_error(describe(kind, file, line)), kind_(kind), file_(std::move(file)), line_(line) {}

// The first hash is also mixed in shifted, so swapping the two strings normally changes the
// result. Taking views lets stored strings and symbol ranges hash alike, which mergeWord's lookups
// depend on.
std::size_t BPETokenizer::TokenPairHash::operator()(std::string_view first, std::string_view second) const {
    const std::size_t h = std::hash<std::string_view>{}(first);
    return h ^ (std::hash<std::string_view>{}(second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

BPETokenizer::BPETokenizer(const std::filesystem::path& mergesAt, const std::filesystem::path& vocabularyAt,
                           std::string padToken)
    : padToken_(std::move(padToken)) {
    auto tables = std::make_shared<Tables>();
    tables->merges = readMerges(mergesAt);
    tables->vocabulary = readVocabulary(vocabularyAt);
    // This has to precede prepareSpecialTokens, which reads tables_.
    tables_ = std::move(tables);
    prepareSpecialTokens();
}

BPETokenizer::BPETokenizer(Merges merges, Vocabulary vocabulary, std::string padToken)
    : tables_(std::make_shared<Tables>(Tables{canonicalMerges(std::move(merges)),
                                              canonicalVocabulary(std::move(vocabulary))})),
      padToken_(std::move(padToken)) {
    prepareSpecialTokens();
}

void BPETokenizer::prepareSpecialTokens() {
    const auto unknown = tables_->vocabulary.find(std::string_view(unknownToken_));
    // Without an unknown token in the vocabulary, unlisted tokens get ID 0.
    unknownID_ = unknown == tables_->vocabulary.end() ? 0 : unknown->second;
}

// Does no composing itself: the caller must pass the composed form, or a listed token may come
// back as the unknown ID.
std::int64_t BPETokenizer::idOf(std::string_view canonicalToken) const {
    const auto found = tables_->vocabulary.find(canonicalToken);
    return found == tables_->vocabulary.end() ? unknownID_ : found->second;
}

// Unlike idOf, composes the token first and reports a missing one as no value instead of the
// unknown ID.
std::optional<std::int64_t> BPETokenizer::tokenID(std::string_view token) const {
    const auto found = tables_->vocabulary.find(std::string_view(composed(token)));
    if (found == tables_->vocabulary.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> BPETokenizer::token(std::int64_t id) const {
    // Rarely asked, so a scan rather than a second table to build at every load.
    const std::string* best = nullptr;
    for (const auto& [token, tokenID] : tables_->vocabulary) {
        // When several tokens share the ID, the smallest string wins, so the answer does not hang
        // on hash order.
        if (tokenID == id && (!best || token < *best)) best = &token;
    }
    if (!best) return std::nullopt;
    return *best;
}

BPETokenizer::Tokenized BPETokenizer::tokenize(std::string_view input, std::optional<std::int64_t> minCount) const {
    // Composing comes last, so that the symbols cut from this text match the composed table keys.
    // The string must outlive the character views taken from it.
    const std::string text = composed(lowercased(trimmingWhitespace(input)));

    Tokenized result;
    result.tokens.push_back(startToken_);
    // Words are split at space characters, so a space that carries a combining mark stays in
    // its word.
    const std::vector<std::string_view> characters = graphemeClusters(text);
    const std::span<const std::string_view> all(characters);
    for (std::size_t start = 0; start < all.size();) {
        std::size_t space = start;
        while (space < all.size() && all[space] != " ") ++space;
        // Adjacent spaces leave an empty stretch, which is skipped because mergeWord needs at
        // least one character.
        if (space > start) mergeWord(tables_->merges, all.subspan(start, space - start), result.tokens);
        start = space + 1;
    }
    result.tokens.push_back(endToken_);
    const std::size_t naturalCount = result.tokens.size();
    // The minimum only pads; a longer list is not cut. Start and end tokens count towards it, so 5
    // tokens with a minimum of 8 gain 3 pads after the end token.
    if (minCount && *minCount > static_cast<std::int64_t>(result.tokens.size())) {
        result.tokens.resize(static_cast<std::size_t>(*minCount), padToken_);
    }

    result.tokenIDs.reserve(result.tokens.size());
    // Stops before the padding, whose shared ID is looked up once below. Both lists end up equally
    // long.
    for (std::size_t i = 0; i < naturalCount; ++i) result.tokenIDs.push_back(idOf(result.tokens[i]));
    // The pad token comes from the caller, so it is looked up in its composed form.
    result.tokenIDs.resize(result.tokens.size(), idOf(composed(padToken_)));
    return result;
}

// The marker becomes a space after each word, the last included, so "c", "at</w>" gives "cat ".
// Start and end tokens are cut out of the joined text wherever their strings occur, while a pad
// token that differs from both stays.
std::string BPETokenizer::decode(const std::vector<std::string>& tokens) const {
    std::string text;
    for (const std::string& token : tokens) text += token;
    replaceAll(text, wordEnd, " ");
    replaceAll(text, startToken_, "");
    replaceAll(text, endToken_, "");
    return text;
}

}  // namespace StableDiffusion
