/*
 * Turns an ncnn text graph and its weight bytes into a ScriptProgram in one pass over the layer
 * lines. Each line is split into type, name, blob names and settings; the layer's inputs are
 * looked up in a map from blobs to script variables, a statement is written, and its output blob
 * is entered for later lines. Weights are found by position alone, so the reader's offset is
 * shared state: convolutions take theirs in line order, the tagged weights before the bias. Layer
 * counts and sizes pass range checks before they size a buffer or divide.
 */
#include "NcnnModel.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace BundledModels {

namespace {

// Every count and size in a model file is checked before anything is made of it: a hostile or
// damaged file gives one clear error, never a division by zero, an overflow or a huge allocation.
// No dimension of these models comes near this.
constexpr long long largestDimension = 1 << 16;

// `parse` (std::stoll, std::stod) of the whole text, or an error naming `what` and saying it
// is not `kind`.
template <class Parse>
auto parsedWhole(const std::string& text, const std::string& what, const char* kind, Parse parse)
{
    // Receives the number of characters the parser consumed. It must equal the text's length, so
    // "12abc" (2 of 5) and, as a whole number, "1.5" (1 of 3) are refused instead of being cut
    // short.
    std::size_t used = 0;
    decltype(parse(text, &used)) value{};
    try {
        value = parse(text, &used);
    } catch (const std::exception&) {
        // Text that is no number or does not fit the type ends in the same error as trailing
        // characters. The zero test below matters for empty text, whose length is zero too, so
        // that comparing lengths alone would let it pass.
        used = 0;
    }
    if (used == 0 || used != text.size())
        throw std::runtime_error(what + " is not " + kind + ": \"" + text.substr(0, 40) + "\"");
    return value;
}

long long wholeNumber(const std::string& text, const std::string& what)
{
    // std::stoll is overloaded and cannot be passed on by its bare name, hence the lambda.
    return parsedWhole(text, what, "a whole number", [](const std::string& t, std::size_t* used) { return std::stoll(t, used); });
}

// Takes exponents, which wholeNumber refuses: "1e-2" is 0.01 here, while there the parser stops
// after the "1".
double realNumber(const std::string& text, const std::string& what)
{
    return parsedWhole(text, what, "a number", [](const std::string& t, std::size_t* used) { return std::stod(t, used); });
}

// `value` when it lies in [low, high].
int inRange(long long value, long long low, long long high, const std::string& what)
{
    // Both ends are allowed values.
    if (value < low || value > high)
        throw std::runtime_error(what + " is " + std::to_string(value) + ", outside " + std::to_string(low) + " to "
                                 + std::to_string(high));
    // The cast loses nothing as long as the bounds themselves fit an int, which holds for the
    // callers here.
    return static_cast<int>(value);
}

// One layer's "k=v" settings; arrays are stored under their own key.
struct Settings {
    // Kept as text and parsed only when a layer asks for the key, because the same key is a whole
    // number for one layer type and a real number for another.
    std::map<int, std::string> values;
    // Filed under the decoded key, so a layer asks for array 10 and not for -23310.
    std::map<int, std::vector<double>> arrays;

    // Layer type and name, used only to say in an error where a setting came from.
    std::string layer;

    // The fallback stands for an absent key only; a key that is present but malformed is an error.
    int integer(int key, int fallback) const
    {
        const auto found = values.find(key);
        if (found == values.end())
            return fallback;
        const std::string what = "Setting " + std::to_string(key) + " of " + layer;
        return inRange(wholeNumber(found->second, what), INT_MIN, INT_MAX, what);
    }
    // A size or count of at least `low`.
    int dimension(int key, int fallback, int low = 1) const
    {
        // The fallback is checked as well. With a fallback of 0 and the default `low` of 1 a
        // setting becomes required: when absent it fails as 0, outside 1 to 65536.
        return inRange(integer(key, fallback), low, largestDimension,
                       "Setting " + std::to_string(key) + " of " + layer);
    }
    double real(int key, double fallback) const
    {
        const auto found = values.find(key);
        return found == values.end() ? fallback : realNumber(found->second, "Setting " + std::to_string(key) + " of " + layer);
    }
    std::vector<double> array(int key) const
    {
        // An absent array comes back empty, so callers test for empty before they index it.
        const auto found = arrays.find(key);
        return found == arrays.end() ? std::vector<double>{} : found->second;
    }
};

// Reads to the end of the line, so the stream must already stand behind the blob names. A key
// given twice keeps its last value.
Settings parseSettings(std::istringstream& line, const std::string& layer)
{
    Settings settings;
    settings.layer = layer;
    std::string item;
    while (line >> item) {
        const auto equals = item.find('=');
        if (equals == std::string::npos)
            throw std::runtime_error("Malformed setting " + item.substr(0, 40) + " of " + layer);
        // The range spans plain keys up to 99 and array keys from -23300 (key 0) down to -23399
        // (key 99).
        const int key = inRange(wholeNumber(item.substr(0, equals), "A setting's key of " + layer), -23300 - 99, 99,
                                "A setting's key of " + layer);
        const std::string value = item.substr(equals + 1);
        if (key <= -23300) {
            // "-23300 - k = n,v1,...,vn": an array for key k.
            std::vector<double> numbers;
            std::istringstream list(value);
            std::string number;
            while (std::getline(list, number, ','))
                numbers.push_back(realNumber(number, "An array setting of " + layer));
            // The list starts with its own length: "2,0.5,1" gives three numbers, and 2 equals 3 -
            // 1. An empty list is refused before front() is read. The length is then dropped so
            // that only the values are stored.
            if (numbers.empty() || numbers.front() != static_cast<double>(numbers.size() - 1))
                throw std::runtime_error("Malformed array setting " + item.substr(0, 40) + " of " + layer);
            numbers.erase(numbers.begin());
            // Key -23310 becomes -(-23310 + 23300) = 10.
            settings.arrays[-(key + 23300)] = numbers;
        } else {
            settings.values[key] = value;
        }
    }
    return settings;
}

// A forward-only cursor over the weight bytes. `at_` never passes the end, because each method
// that moves it first compares the step with what is left; the subtractions from the size rely on
// that and would otherwise wrap around.
class WeightReader {
public:
    // Keeps a reference and no copy, so the string must outlive the reader.
    explicit WeightReader(const std::string& bytes) : bytes_(bytes) {}

    // A weight blob: a four-byte tag says how it is stored (float32, float16 or 8-bit indices
    // into a table of 256 floats), each form padded to four bytes.
    std::vector<float> tagged(std::size_t count)
    {
        std::uint32_t tag;
        take(&tag, 4);
        // What the blob takes of the file, checked before anything of its size is allocated.
        if (tag == 0x01306B47)
            ensureLeft(count, 2);
        else if (tag == 0)
            ensureLeft(count, 4);
        else if (tag != 0x000D4B38 && tag != 0x0002C056)
            ensureLeft(count, 1, 256 * 4);
        // Reached only after the size check, except for the two unsupported tags, which throw
        // below.
        std::vector<float> values(count);
        if (tag == 0x01306B47) {
            std::vector<std::uint16_t> halves(count);
            take(halves.data(), count * 2);
            skipPadding(count * 2);
            for (std::size_t i = 0; i < count; ++i)
                values[i] = halfToFloat(halves[i]);
        } else if (tag == 0) {
            take(values.data(), count * 4);
        } else if (tag == 0x000D4B38 || tag == 0x0002C056) {
            throw std::runtime_error("int8 and bfloat16 ncnn weights are not supported");
        } else {
            // The table takes 1024 bytes and needs no padding of its own; only the index bytes
            // after it are padded. An index is one unsigned byte, at most 255, so it always falls
            // inside the 256 entries.
            float table[256];
            take(table, sizeof table);
            std::vector<unsigned char> indices(count);
            take(indices.data(), count);
            skipPadding(count);
            for (std::size_t i = 0; i < count; ++i)
                values[i] = table[indices[i]];
        }
        return values;
    }

    // Plain float32 values without a tag or padding, the form in which a convolution's bias
    // follows its weights.
    std::vector<float> raw(std::size_t count)
    {
        ensureLeft(count, 4);
        std::vector<float> values(count);
        take(values.data(), count * 4);
        return values;
    }

    // Lets the converter check that the layers used up the whole file.
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    // At least `count` elements of `width` bytes after `header` bytes are left in the file.
    void ensureLeft(std::size_t count, std::size_t width, std::size_t header = 0) const
    {
        // Divides the bytes left instead of multiplying the count, since count * width could
        // overflow and pass. The header is compared first so that left - header cannot wrap.
        // Padding is not included; skipPadding checks it by itself.
        const std::size_t left = bytes_.size() - at_;
        if (header > left || count > (left - header) / width)
            throw std::runtime_error("The weight file ends early: " + std::to_string(count) + " weights of "
                                     + std::to_string(width) + " bytes do not fit the " + std::to_string(left)
                                     + " bytes left");
    }
    void take(void* out, std::size_t size)
    {
        // Compares with the remainder, not at_ + size with the total, so a large size cannot
        // overflow the sum.
        if (size > bytes_.size() - at_)
            throw std::runtime_error("The weight file ends early");
        std::memcpy(out, bytes_.data() + at_, size);
        at_ += size;
    }
    void skipPadding(std::size_t size)
    {
        // Three half floats take 6 bytes: 4 - 6 % 4 = 2 bytes of padding. For 8 bytes the inner
        // result is 4, which the outer remainder turns into 0.
        const std::size_t pad = (4 - size % 4) % 4;
        if (pad > bytes_.size() - at_)
            throw std::runtime_error("The weight file ends early");
        at_ += pad;
    }

    const std::string& bytes_;
    std::size_t at_ = 0;
};

std::string activation(const std::string& x, int type, const std::vector<double>& params)
{
    // Wraps the expression text `x` in the activation; nothing is computed here. Type 0 hands the
    // text back unchanged, and a type not listed stops the conversion instead of being dropped.
    switch (type) {
    case 0: return x;
    case 1: return "torch.relu(" + x + ")";
    case 2: return "torch.leaky_relu(" + x + ", " + floatLiteral(params.empty() ? 0.0 : params[0]) + ")";
    case 3:
        // Both bounds are read below, so a shorter list must be refused first.
        if (params.size() < 2)
            throw std::runtime_error("Clip activation without bounds");
        return "torch.clamp(" + x + ", " + floatLiteral(params[0]) + ", " + floatLiteral(params[1]) + ")";
    case 4: return "torch.sigmoid(" + x + ")";
    default: throw std::runtime_error("Unsupported ncnn activation " + std::to_string(type));
    }
}

}  // namespace

ScriptProgram convertNcnn(const std::string& param, const std::string& bin, const std::string& inputName)
{
    std::istringstream text(param);
    int magic = 0, layerCount = 0, blobCount = 0;
    text >> magic >> layerCount >> blobCount;
    // Text that does not begin with a number fails here too, as a failed extraction leaves 0 in
    // `magic`.
    if (magic != 7767517)
        throw std::runtime_error("Not an ncnn param file");
    // Drops the rest of the counts line, so the loop below starts at the first layer.
    std::string rest;
    std::getline(text, rest);

    ScriptProgram program;
    WeightReader weights(bin);
    std::map<std::string, std::string> blobs;  // ncnn blob -> script variable
    std::vector<std::string> inputs;
    // Set by layers that write a statement. Input and Split leave the loop earlier, so a trailing
    // Split does not change the model's result.
    std::string lastOutput;
    const auto blob = [&](const std::string& name) -> const std::string& {
        const auto found = blobs.find(name);
        if (found == blobs.end())
            throw std::runtime_error("Blob " + name + " is used before it is made");
        return found->second;
    };

    std::string lineText;
    int layers = 0;
    while (std::getline(text, lineText)) {
        // The files are read in binary mode, so a blank line may still hold a carriage return.
        if (lineText.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::istringstream line(lineText);
        std::string type, name, bottomText, topText;
        line >> type >> name >> bottomText >> topText;
        // The last of the four fields is empty whenever any of them is missing, so one test covers
        // them all.
        if (topText.empty())
            throw std::runtime_error("Malformed layer line: " + lineText.substr(0, 80));
        const std::string layer = type + " " + name;
        // Every layer makes at least one blob; none of these models joins more than a few.
        const int bottomCount = inRange(wholeNumber(bottomText, "The input count of " + layer), 0, 64, "The input count of " + layer);
        const int topCount = inRange(wholeNumber(topText, "The output count of " + layer), 1, 64, "The output count of " + layer);
        std::vector<std::string> bottoms(bottomCount), tops(topCount);
        for (auto& b : bottoms)
            line >> b;
        for (auto& t : tops)
            line >> t;
        // Reading the last name up to the end of the line sets only the end-of-file flag, so a
        // layer without settings passes. A missing name sets the fail flag and is caught.
        if (!line)
            throw std::runtime_error(layer + " names fewer blobs than it counts");
        const Settings settings = parseSettings(line, layer);
        // Counted before Input and Split leave the loop, because the total in the header includes
        // them.
        ++layers;

        const auto one = [&](int expected) {
            if (bottomCount != expected || topCount != 1)
                throw std::runtime_error(type + " " + name + " has an unexpected number of blobs");
        };
        std::string expression;
        if (type == "Input") {
            if (!inputs.empty())
                throw std::runtime_error("Only models with one input are converted");
            inputs.push_back(inputName);
            // Later layers refer to the file's blob name, while the script uses the name the
            // caller chose.
            blobs[tops.at(0)] = inputName;
            continue;
        }
        if (type == "Split") {
            // No statement is written: each output blob becomes another name for the same script
            // variable.
            for (const auto& top : tops)
                blobs[top] = blob(bottoms.at(0));
            continue;
        }
        if (type == "Convolution" || type == "ConvolutionDepthWise") {
            one(1);
            // Negative padding is ncnn's automatic padding, which is not converted.
            if (settings.integer(4, 0) < 0 || settings.integer(14, 0) < 0 || settings.real(18, 0.0) != 0.0)
                throw std::runtime_error("Convolution " + name + " uses automatic or non-zero padding");
            // The output count and kernel width are required, as their fallback 0 lies below the
            // minimum of 1. Heights fall back to widths: "1=3" alone means a 3 by 3 kernel.
            const int outputs = settings.dimension(0, 0);
            const int kw = settings.dimension(1, 0), kh = settings.dimension(11, kw);
            const int dw = settings.dimension(2, 1), dh = settings.dimension(12, dw);
            const int sw = settings.dimension(3, 1), sh = settings.dimension(13, sw);
            // Top and right fall back to left, and bottom to top, so "4=1" alone pads all four
            // sides by 1.
            const int left = settings.dimension(4, 0, 0), top = settings.dimension(14, left, 0);
            const int right = settings.dimension(15, left, 0), bottom = settings.dimension(16, top, 0);
            const bool bias = settings.integer(5, 0) != 0;
            // The weight count may exceed one dimension; the product of three below stays well
            // inside 64 bits.
            const std::int64_t size = inRange(settings.integer(6, 0), 1, INT_MAX, "Setting 6 of " + layer);
            const int groups = type == "ConvolutionDepthWise" ? settings.dimension(7, 1) : 1;
            // With 64 outputs and a 3 by 3 kernel this is 576 weights; a size of 36864 then means
            // 64 inputs per group. Each factor is at least 1, so the remainder and the division
            // below never divide by zero.
            const std::int64_t perInput = std::int64_t(outputs) * kw * kh;
            if (size % perInput != 0)
                throw std::runtime_error("Convolution " + name + " has inconsistent sizes");
            const std::int64_t inputsPerGroup = size / perInput;
            // Stored as [out, in / groups, kh, kw], the layout conv2d takes.
            const auto values = weights.tagged(static_cast<std::size_t>(size));
            // from_blob only points at the vector's memory, which is freed at the end of this
            // block; clone gives the tensor its own copy.
            const torch::Tensor w = torch::from_blob(const_cast<float*>(values.data()), {outputs, inputsPerGroup, kh, kw},
                                                     torch::kFloat32).clone();
            std::string b = "None";
            if (bias) {
                // Must follow the weights at once, since the bias lies directly behind them in the
                // file.
                const auto biasValues = weights.raw(static_cast<std::size_t>(outputs));
                b = program.parameter(name + "_b", torch::from_blob(const_cast<float*>(biasValues.data()), {outputs},
                                                                   torch::kFloat32).clone());
            }
            std::string x = blob(bottoms[0]);
            std::vector<std::int64_t> padding = {top, left};
            // conv2d takes one padding per axis and uses it on both sides. Uneven padding, such as
            // left 0 and right 1, gets its own statement, and the convolution then pads by 0 so
            // that the image is not padded twice.
            if (top != bottom || left != right) {
                const std::string padded = program.variable("pad");
                program.statement(padded + " = torch.constant_pad_nd(" + x + ", " + intList({left, right, top, bottom}) + ", 0.0)");
                x = padded;
                padding = {0, 0};
            }
            expression = "torch.conv2d(" + x + ", " + program.parameter(name + "_w", w) + ", " + b + ", " + intList({sh, sw})
                         + ", " + intList(padding) + ", " + intList({dh, dw}) + ", " + std::to_string(groups) + ")";
            expression = activation(expression, settings.integer(9, 0), settings.array(10));
        } else if (type == "Eltwise") {
            if (bottomCount < 2 || topCount != 1)
                throw std::runtime_error("Eltwise " + name + " needs two inputs");
            const int op = settings.integer(0, 1);
            const auto coefficients = settings.array(1);
            if (op == 1) {
                for (int i = 0; i < bottomCount; ++i) {
                    std::string term = blob(bottoms[i]);
                    // Coefficients make the sum a weighted one: 1 and -1 give the first input
                    // minus the second. Without them the inputs are simply added.
                    if (!coefficients.empty()) {
                        if (coefficients.size() != std::size_t(bottomCount))
                            throw std::runtime_error("Eltwise " + name + " has a coefficient count unlike its input count");
                        term += " * " + floatLiteral(coefficients.at(i));
                    }
                    expression += (i ? " + " : "") + term;
                }
            } else if (op == 0 || op == 2) {
                // Folds from the left, so three inputs a, b, c give maximum(maximum(a, b), c).
                expression = blob(bottoms[0]);
                for (int i = 1; i < bottomCount; ++i)
                    expression = op == 0 ? expression + " * " + blob(bottoms[i])
                                         : "torch.maximum(" + expression + ", " + blob(bottoms[i]) + ")";
            } else {
                throw std::runtime_error("Unsupported Eltwise operation " + std::to_string(op));
            }
        } else if (type == "BinaryOp") {
            const int op = settings.integer(0, 0);
            const bool withScalar = settings.integer(1, 0) != 0;
            // A scalar takes the place of the second input, so the expected number of blobs
            // depends on it.
            one(withScalar ? 1 : 2);
            const std::string a = blob(bottoms.at(0));
            const std::string b = withScalar ? floatLiteral(settings.real(2, 0.0)) : blob(bottoms.at(1));
            // Indexed by the operation number, 0 to 3. The operands are variable names or a
            // literal, so they need no brackets.
            static const char* operators[] = {" + ", " - ", " * ", " / "};
            if (op >= 0 && op <= 3)
                expression = a + operators[op] + b;
            else if (op == 4 || op == 5)
                expression = std::string(op == 4 ? "torch.maximum(" : "torch.minimum(") + a + ", "
                             + (withScalar ? "torch.full_like(" + a + ", " + b + ")" : b) + ")";
            else
                throw std::runtime_error("Unsupported BinaryOp operation " + std::to_string(op));
        } else if (type == "Interp") {
            one(1);
            if (settings.integer(0, 0) != 1)
                throw std::runtime_error("Only nearest-neighbour Interp is supported (" + name + ")");
            const double hs = settings.real(1, 1.0), ws = settings.real(2, 1.0);
            const int oh = settings.dimension(3, 0, 0), ow = settings.dimension(4, 0, 0);
            const std::string x = blob(bottoms[0]);
            // A fixed size counts only when both height and width are given. Otherwise the script
            // multiplies the size it meets at run time and cuts off the fraction: height 37 at
            // scale 1.5 gives int(55.5) = 55.
            const std::string size = oh > 0 && ow > 0
                                         ? intList({oh, ow})
                                         : "[int(" + x + ".size(2) * " + floatLiteral(hs) + "), int(" + x + ".size(3) * "
                                               + floatLiteral(ws) + ")]";
            expression = "torch.upsample_nearest2d(" + x + ", " + size + ")";
        } else if (type == "Concat") {
            if (topCount != 1)
                throw std::runtime_error("Concat " + name + " has several outputs");
            if (settings.integer(0, 0) != 0)
                throw std::runtime_error("Only channel concatenation is supported (" + name + ")");
            std::string list;
            for (const auto& b : bottoms)
                list += (list.empty() ? "" : ", ") + blob(b);
            // Axis 0 of a [C, H, W] blob is dimension 1 once the batch dimension stands in front.
            expression = "torch.cat([" + list + "], 1)";
        } else if (type == "ReLU") {
            one(1);
            const double slope = settings.real(0, 0.0);
            expression = slope == 0 ? "torch.relu(" + blob(bottoms[0]) + ")"
                                    : "torch.leaky_relu(" + blob(bottoms[0]) + ", " + floatLiteral(slope) + ")";
        } else if (type == "Sigmoid") {
            one(1);
            expression = "torch.sigmoid(" + blob(bottoms[0]) + ")";
        } else {
            throw std::runtime_error("Unsupported ncnn layer " + type + " (" + name + ")");
        }
        // Binding the result to a variable means that later layers repeat a name, not the whole
        // expression, so a blob read twice is computed once.
        const std::string out = program.variable(name);
        program.statement(out + " = " + expression);
        blobs[tops.at(0)] = out;
        lastOutput = out;
    }
    // Catches a file cut off at a line break, where each remaining line still looks complete.
    if (layers != layerCount)
        throw std::runtime_error("The param file lists " + std::to_string(layers) + " layers, not " + std::to_string(layerCount));
    // Leftover bytes show that a layer took fewer weights than were stored for it, which no other
    // check would notice.
    if (!weights.atEnd())
        throw std::runtime_error("The weight file holds more than the layers use");
    if (inputs.empty() || lastOutput.empty())
        throw std::runtime_error("The model has no input or no layer");
    program.setInputs(inputs);
    program.setResult(lastOutput);
    return program;
}

ScriptProgram readNcnnModel(const std::filesystem::path& param, const std::filesystem::path& bin, const std::string& inputName)
{
    const auto read = [](const std::filesystem::path& path) {
        // Binary mode keeps the weight bytes as they are; text mode may translate line ends on
        // Windows.
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("Cannot read " + path.string());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return convertNcnn(read(param), read(bin), inputName);
}

}  // namespace BundledModels
