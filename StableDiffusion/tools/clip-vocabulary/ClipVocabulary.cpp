/*
 * Recovers CLIP's tokenizer data from the source text of a JavaScript module.
 * javaScriptStringAfterKey finds and unescapes a string literal, deriveClipTokenizer turns
 * vocabulary text into merges and an ordered token list, and vocabularyJson and mergesText write
 * those two out. A token's position in the list is its ID, so the order in which the list is built
 * is part of the result. Input that does not fit the expected form throws ClipVocabularyError
 * rather than yielding a partial tokenizer.
 */
#include "ClipVocabulary.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <unordered_set>

namespace ClipVocabulary {

namespace {

// Appends one code point as one to four bytes: 0x100 becomes C4 80. Surrogates and values above
// 0x10FFFF are not checked here, so callers must keep them out.
void appendUTF8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += char(codePoint);
    } else if (codePoint < 0x800) {
        out += char(0xC0 | (codePoint >> 6));
        out += char(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += char(0xE0 | (codePoint >> 12));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    } else {
        out += char(0xF0 | (codePoint >> 18));
        out += char(0x80 | ((codePoint >> 12) & 0x3F));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    }
}

std::uint32_t hexDigits(std::string_view digits) {
    if (digits.empty()) throw ClipVocabularyError("empty hexadecimal escape in the string");
    std::uint32_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else throw ClipVocabularyError("invalid hexadecimal escape in the string");
        // Tested before the multiplication, so value stays at or below 0x10FFFFF and cannot
        // overflow however many digits follow. The result can still lie beyond Unicode, which the
        // braced escape checks for itself.
        if (value > 0x10FFFF) throw ClipVocabularyError("escape beyond Unicode in the string");
        value = value * 16 + std::uint32_t(digit);
    }
    return value;
}

// The string literal starting at `source[at]` (a quote), unescaped.
std::string unescapedLiteral(std::string_view source, std::size_t at) {
    const char quote = source[at];
    std::string out;
    std::uint32_t highSurrogate = 0;
    // JavaScript writes code points above 0xFFFF as two escapes. The high half waits in
    // highSurrogate until the low one arrives: D83D then DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A half without its partner throws, since it has no valid UTF-8 form.
    const auto codeUnit = [&](std::uint32_t unit) {
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (highSurrogate) throw ClipVocabularyError("unpaired surrogate escape in the string");
            highSurrogate = unit;
            return;
        }
        if (unit >= 0xDC00 && unit < 0xE000) {
            if (!highSurrogate) throw ClipVocabularyError("unpaired surrogate escape in the string");
            appendUTF8(out, 0x10000 + ((highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
            highSurrogate = 0;
            return;
        }
        if (highSurrogate) throw ClipVocabularyError("unpaired surrogate escape in the string");
        appendUTF8(out, unit);
    };
    for (std::size_t i = at + 1; i < source.size(); ++i) {
        const char c = source[i];
        if (c != '\\' && highSurrogate) throw ClipVocabularyError("unpaired surrogate escape in the string");
        if (c == quote) return out;
        if (c == '\n' || c == '\r') throw ClipVocabularyError("the string literal ends at a line break");
        if (c != '\\') {
            // Bytes outside escapes are copied unchanged, so UTF-8 text in the source passes
            // through.
            out += c;
            continue;
        }
        if (++i == source.size()) break;
        const char escape = source[i];
        if (escape != 'u' && highSurrogate) throw ClipVocabularyError("unpaired surrogate escape in the string");
        switch (escape) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '0': out += '\0'; break;
        case '\n': break;  // a line continuation
        case 'x':
            if (i + 2 >= source.size()) throw ClipVocabularyError("the string literal is cut short");
            // The two digits name a code point, not a raw byte: \xE9 is appended as C3 A9.
            appendUTF8(out, hexDigits(source.substr(i + 1, 2)));
            i += 2;
            break;
        case 'u':
            if (i + 1 < source.size() && source[i + 1] == '{') {
                const std::size_t close = source.find('}', i + 2);
                if (close == std::string_view::npos) throw ClipVocabularyError("the string literal is cut short");
                const std::uint32_t codePoint = hexDigits(source.substr(i + 2, close - i - 2));
                if (codePoint > 0x10FFFF) throw ClipVocabularyError("escape beyond Unicode in the string");
                codeUnit(codePoint);
                // Leaves i on the closing brace, and the loop's own step then moves past it.
                i = close;
            } else {
                if (i + 4 >= source.size()) throw ClipVocabularyError("the string literal is cut short");
                codeUnit(hexDigits(source.substr(i + 1, 4)));
                i += 4;
            }
            break;
        default: out += escape; break;  // \\, \", \' and any other character stand for themselves
        }
    }
    throw ClipVocabularyError("the string literal is not closed");
}

// GPT-2's byte symbols: printable Latin-1 bytes stand for themselves, the others take the code
// points from 256 up, in byte order; the printable ones come first.
std::vector<std::string> byteSymbols() {
    // There are 188 printable bytes and 68 others, which take 256 to 323. The space, byte 32,
    // comes after 32 other unprintable ones and so becomes 288. No two symbols coincide, because
    // the printable ones stay below 256.
    std::vector<std::string> symbols;
    const auto printable = [](int byte) {
        return (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
    };
    for (int byte = 0; byte < 256; ++byte) {
        if (printable(byte)) appendUTF8(symbols.emplace_back(), std::uint32_t(byte));
    }
    std::uint32_t next = 256;
    for (int byte = 0; byte < 256; ++byte) {
        if (!printable(byte)) appendUTF8(symbols.emplace_back(), next++);
    }
    return symbols;
}

}  // namespace

std::string javaScriptStringAfterKey(std::string_view source, std::string_view key) {
    // The key's text may also occur where no string is assigned to it. Such places are passed
    // over, and the first one followed by a colon and a quoted string decides; an error inside
    // that literal is thrown without trying later places.
    for (std::size_t found = source.find(key); found != std::string_view::npos; found = source.find(key, found + 1)) {
        std::size_t at = found + key.size();
        while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at]))) ++at;
        if (at == source.size() || source[at] != ':') continue;
        ++at;
        while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at]))) ++at;
        if (at == source.size() || (source[at] != '"' && source[at] != '\'')) continue;
        return unescapedLiteral(source, at);
    }
    throw ClipVocabularyError("no string literal follows " + std::string(key) + " in the module");
}

ClipTokenizerFiles deriveClipTokenizer(std::string_view vocabularyText, std::size_t mergeCount) {
    ClipTokenizerFiles files;
    files.merges.reserve(mergeCount);
    // The first line is a header and holds no merge. Lines after the first mergeCount merges are
    // ignored.
    std::size_t start = vocabularyText.find('\n');
    if (start == std::string_view::npos) throw ClipVocabularyError("the vocabulary text has only one line");
    ++start;
    for (std::size_t line = 1; line <= mergeCount; ++line) {
        if (start >= vocabularyText.size()) {
            throw ClipVocabularyError("the vocabulary text has " + std::to_string(line - 1) + " merges, not " +
                                      std::to_string(mergeCount));
        }
        std::size_t end = vocabularyText.find('\n', start);
        // The last line may lack its line break. start then ends up one past the text's size,
        // which the test at the top of the loop allows for.
        if (end == std::string_view::npos) end = vocabularyText.size();
        const std::string_view merge = vocabularyText.substr(start, end - start);
        const std::size_t space = merge.find(' ');
        if (space == 0 || space == std::string_view::npos || space + 1 == merge.size() ||
            merge.find(' ', space + 1) != std::string_view::npos) {
            throw ClipVocabularyError("line " + std::to_string(line + 1) + " of the vocabulary text is not a pair: \"" +
                                      std::string(merge) + "\"");
        }
        files.merges.emplace_back(merge);
        start = end + 1;
    }

    const std::vector<std::string> bytes = byteSymbols();
    files.vocabulary.reserve(2 * bytes.size() + files.merges.size() + 2);
    // The order fixes the IDs: the bytes take 0 to 255, their word-ending forms 256 to 511, the
    // merges follow from 512 in their own order, and the two markers come last. With 1000 merges
    // that makes 1514 tokens.
    files.vocabulary = bytes;
    for (const std::string& symbol : bytes) files.vocabulary.push_back(symbol + "</w>");
    for (const std::string& merge : files.merges) {
        const std::size_t space = merge.find(' ');
        // Joining the halves gives the merged token: "t h</w>" becomes "th</w>".
        files.vocabulary.push_back(merge.substr(0, space) + merge.substr(space + 1));
    }
    files.vocabulary.emplace_back("<|startoftext|>");
    files.vocabulary.emplace_back("<|endoftext|>");

    // Each token must have one ID; a repeated one would leave an ID that no token maps to.
    std::unordered_set<std::string_view> seen;
    // The set holds views into the vocabulary's strings, so the vocabulary must not grow or change
    // while it is in use.
    for (const std::string& token : files.vocabulary) {
        if (!seen.insert(token).second) throw ClipVocabularyError("the token \"" + token + "\" occurs twice");
    }
    return files;
}

std::string vocabularyJson(const std::vector<std::string>& vocabulary) {
    // The ordered type keeps the tokens in ID order in the text, where the plain one would sort
    // them by name. A repeated token would overwrite its earlier ID, so the list must be free of
    // duplicates, as deriveClipTokenizer ensures.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t id = 0; id < vocabulary.size(); ++id) object[vocabulary[id]] = id;
    return object.dump();
}

std::string mergesText(const std::vector<std::string>& merges) {
    std::string text = "#version: 0.2\n";
    for (const std::string& merge : merges) text += merge + '\n';
    return text;
}

}  // namespace ClipVocabulary
