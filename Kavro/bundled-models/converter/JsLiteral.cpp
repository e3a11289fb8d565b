/*
 * Reads the data literals found in JavaScript modules into nlohmann json, and decodes Base64 text
 * into bytes. `exportedLiteral` cuts a module's text at the start of its exported value, and
 * `parseJsLiteral` reads one value from there by recursive descent, leaving whatever follows
 * unread. The reader accepts more than JSON does: single quotes, unquoted or numeric keys,
 * trailing commas and `!0` for true. Syntax errors are reported as std::runtime_error, mostly with
 * the position in the text.
 */
#include "JsLiteral.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace BundledModels {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One cursor, `at_`, is shared by all the methods, and each leaves it just past what it consumed.
// The text is held by reference, so it must outlive the reader.
class LiteralReader {
public:
    explicit LiteralReader(const std::string& text) : text_(text) {}

    json value()
    {
        // Each level is a call: a limit keeps a hostile literal from exhausting the stack.
        if (++depth_ > maximumDepth)
            throw std::runtime_error("A model literal nests deeper than " + std::to_string(maximumDepth) + " levels");
        // Lowers the depth on every way out, exceptions included, so `depth_` counts the levels
        // now open and not the values read so far. In `[1,2,3]` it goes to 2 for each element and
        // back to 1 in between.
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        skipSpace();
        const char c = peek();
        if (c == '{')
            return object();
        if (c == '[')
            return array();
        if (c == '"' || c == '\'')
            return string();
        if (c == '!') {
            ++at_;
            const json operand = value();
            // Minified scripts write true as `!0` and false as `!1`. For `!0` the operand is 0,
            // which counts as false, and the negation gives true. Operands other than numbers,
            // booleans and null count as true.
            return !(operand.is_number() ? operand.get<double>() != 0 : operand.is_boolean() ? operand.get<bool>() : !operand.is_null());
        }
        if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c)))
            return number();
        // The end of the text also arrives here, because `peek` then returns a null character, and
        // `identifier` throws as it finds nothing to read.
        const std::string word = identifier();
        if (word == "true")
            return true;
        if (word == "false")
            return false;
        if (word == "null")
            return nullptr;
        if (word == "Infinity")
            return std::numeric_limits<double>::infinity();
        throw std::runtime_error("Unexpected '" + word + "' in a model literal at " + std::to_string(at_));
    }

    std::size_t position() const { return at_; }

private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void skipSpace()
    {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }
    void expect(char c)
    {
        skipSpace();
        if (peek() != c)
            throw std::runtime_error(std::string("Expected '") + c + "' in a model literal at " + std::to_string(at_));
        ++at_;
    }
    std::string identifier()
    {
        const std::size_t start = at_;
        while (at_ < text_.size()
               && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_' || text_[at_] == '$'))
            ++at_;
        if (start == at_)
            throw std::runtime_error("Unexpected character in a model literal at " + std::to_string(at_));
        return text_.substr(start, at_ - start);
    }
    json number()
    {
        const std::size_t start = at_;
        if (peek() == '-' || peek() == '+')
            ++at_;
        // A sign is taken only straight after an exponent letter, so `1e-5` is one number while
        // `3-2` stops after the 3. Looking back one character is valid because the first character
        // is always consumed before a sign is tested here.
        while (at_ < text_.size()
               && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' || text_[at_] == 'e'
                   || text_[at_] == 'E'
                   || ((text_[at_] == '-' || text_[at_] == '+') && (text_[at_ - 1] == 'e' || text_[at_ - 1] == 'E'))))
            ++at_;
        const std::string digits = text_.substr(start, at_ - start);
        std::size_t used = 0;
        json parsed;
        try {
            // Text without a point or exponent stays a 64-bit integer, so large whole numbers keep
            // their exact value. One beyond that range makes `stoll` throw and is reported below
            // as not a number.
            if (digits.find_first_of(".eE") == std::string::npos)
                parsed = std::stoll(digits, &used);
            else
                parsed = std::stod(digits, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole run must convert: for `1.2.3`, `stod` stops after three of five characters,
        // and the mismatch is an error instead of a silent 1.2.
        if (used == 0 || used != digits.size())
            throw std::runtime_error("Not a number in a model literal at " + std::to_string(start) + ": " + digits.substr(0, 40));
        return parsed;
    }
    json string()
    {
        // The string ends only at the kind of quote that opened it, so the other kind can appear
        // inside unescaped.
        const char quote = text_[at_++];
        std::string out;
        while (at_ < text_.size() && text_[at_] != quote) {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size())
                    break;
                const char e = text_[at_++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'u': {
                    const std::string hex = text_.substr(at_, 4);
                    if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                        throw std::runtime_error("A malformed \\u escape in a model literal at " + std::to_string(at_));
                    const unsigned code = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
                    at_ += 4;
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xc0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3f));
                    } else {
                        out += static_cast<char>(0xe0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                        out += static_cast<char>(0x80 | (code & 0x3f));
                    }
                    // The bytes are already appended, and `c` still holds the backslash, which the
                    // append after the switch would add.
                    continue;
                }
                default: c = e;
                }
            }
            out += c;
        }
        // A backslash as the last character of the text also ends up here.
        if (at_ >= text_.size())
            throw std::runtime_error("Unterminated string in a model literal");
        ++at_;
        return out;
    }
    json object()
    {
        expect('{');
        json out = json::object();
        skipSpace();
        if (peek() == '}') {
            ++at_;
            return out;
        }
        for (;;) {
            skipSpace();
            std::string key;
            if (peek() == '"' || peek() == '\'')
                key = string().get<std::string>();
            else if (std::isdigit(static_cast<unsigned char>(peek())))
                key = number().dump();
            else
                key = identifier();
            expect(':');
            // A repeated key replaces the earlier value. The json object sorts its keys, so their
            // order in the source is lost.
            out[key] = value();
            skipSpace();
            if (peek() == ',') {
                ++at_;
                skipSpace();
                // Allows a trailing comma: `{a:1,}` has one member. Without this check the closing
                // brace would be read as a key and throw.
                if (peek() == '}') {
                    ++at_;
                    return out;
                }
                continue;
            }
            expect('}');
            return out;
        }
    }
    json array()
    {
        expect('[');
        json out = json::array();
        skipSpace();
        if (peek() == ']') {
            ++at_;
            return out;
        }
        for (;;) {
            out.push_back(value());
            skipSpace();
            if (peek() == ',') {
                ++at_;
                skipSpace();
                // As with objects, `[1,]` has one element, while `[1,,2]` throws because a comma
                // cannot start a value.
                if (peek() == ']') {
                    ++at_;
                    return out;
                }
                continue;
            }
            expect(']');
            return out;
        }
    }

    static constexpr int maximumDepth = 512;
    const std::string& text_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

}  // namespace

// Finds the first `exports=` directly followed by `opener`, with no space between them. The `- 1`
// keeps the opener in the result, since the parser needs it, and the rest of the module stays
// attached.
std::string exportedLiteral(const std::string& module, char opener, const fs::path& path)
{
    const std::string marker = std::string("exports=") + opener;
    const auto at = module.find(marker);
    if (at == std::string::npos)
        throw std::runtime_error(path.string() + " exports no " + (opener == '{' ? "object" : "string"));
    return module.substr(at + marker.size() - 1);
}

std::string decodeBase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const auto index = alphabet.find(c);
        if (index == std::string::npos) {
            if (std::isspace(static_cast<unsigned char>(c)))
                continue;
            throw std::runtime_error("Invalid Base64 text");
        }
        // Each character adds 6 bits, and a byte is taken once 8 are waiting. For "TWFu", T (19)
        // and W (22) make 1238; shifted right by 4 that is 77, or 'M', with 4 bits left for the
        // next byte. Older bits may stay in the buffer, so the mask is needed. Bits left over at
        // the end are dropped, which makes the padding optional.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

json parseJsLiteral(const std::string& text)
{
    // Text after the first value is not checked, which lets the rest of a module follow the
    // literal.
    LiteralReader reader(text);
    return reader.value();
}

}  // namespace BundledModels
