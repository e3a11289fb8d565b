#include "NcnnModel.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace BundledModels {

namespace {

// One layer's "k=v" settings; arrays are stored under their own key.
struct Settings {
    std::map<int, std::string> values;
    std::map<int, std::vector<double>> arrays;

    int integer(int key, int fallback) const
    {
        const auto found = values.find(key);
        return found == values.end() ? fallback : std::stoi(found->second);
    }
    double real(int key, double fallback) const
    {
        const auto found = values.find(key);
        return found == values.end() ? fallback : std::stod(found->second);
    }
    std::vector<double> array(int key) const
    {
        const auto found = arrays.find(key);
        return found == arrays.end() ? std::vector<double>{} : found->second;
    }
};

Settings parseSettings(std::istringstream& line)
{
    Settings settings;
    std::string item;
    while (line >> item) {
        const auto equals = item.find('=');
        if (equals == std::string::npos)
            throw std::runtime_error("Malformed setting " + item);
        const int key = std::stoi(item.substr(0, equals));
        const std::string value = item.substr(equals + 1);
        if (key <= -23300) {
            // "-23300 - k = n,v1,...,vn": an array for key k.
            std::vector<double> numbers;
            std::istringstream list(value);
            std::string number;
            while (std::getline(list, number, ','))
                numbers.push_back(std::stod(number));
            if (numbers.empty() || static_cast<std::size_t>(numbers.front()) != numbers.size() - 1)
                throw std::runtime_error("Malformed array setting " + item);
            numbers.erase(numbers.begin());
            settings.arrays[-(key + 23300)] = numbers;
        } else {
            settings.values[key] = value;
        }
    }
    return settings;
}

class WeightReader {
public:
    explicit WeightReader(const std::string& bytes) : bytes_(bytes) {}

    // A weight blob: a four-byte tag says how it is stored (float32, float16 or 8-bit indices
    // into a table of 256 floats), each form padded to four bytes.
    std::vector<float> tagged(std::size_t count)
    {
        std::uint32_t tag;
        take(&tag, 4);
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

    std::vector<float> raw(std::size_t count)
    {
        std::vector<float> values(count);
        take(values.data(), count * 4);
        return values;
    }

    bool atEnd() const { return at_ == bytes_.size(); }

private:
    void take(void* out, std::size_t size)
    {
        if (at_ + size > bytes_.size())
            throw std::runtime_error("The weight file ends early");
        std::memcpy(out, bytes_.data() + at_, size);
        at_ += size;
    }
    void skipPadding(std::size_t size)
    {
        const std::size_t pad = (4 - size % 4) % 4;
        if (at_ + pad > bytes_.size())
            throw std::runtime_error("The weight file ends early");
        at_ += pad;
    }

    const std::string& bytes_;
    std::size_t at_ = 0;
};

std::string activation(const std::string& x, int type, const std::vector<double>& params)
{
    switch (type) {
    case 0: return x;
    case 1: return "torch.relu(" + x + ")";
    case 2: return "torch.leaky_relu(" + x + ", " + floatLiteral(params.empty() ? 0.0 : params[0]) + ")";
    case 3:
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
    if (magic != 7767517)
        throw std::runtime_error("Not an ncnn param file");
    std::string rest;
    std::getline(text, rest);

    ScriptProgram program;
    WeightReader weights(bin);
    std::map<std::string, std::string> blobs;  // ncnn blob -> script variable
    std::vector<std::string> inputs;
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
        if (lineText.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::istringstream line(lineText);
        std::string type, name;
        int bottomCount = 0, topCount = 0;
        line >> type >> name >> bottomCount >> topCount;
        std::vector<std::string> bottoms(bottomCount), tops(topCount);
        for (auto& b : bottoms)
            line >> b;
        for (auto& t : tops)
            line >> t;
        const Settings settings = parseSettings(line);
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
            blobs[tops.at(0)] = inputName;
            continue;
        }
        if (type == "Split") {
            for (const auto& top : tops)
                blobs[top] = blob(bottoms.at(0));
            continue;
        }
        if (type == "Convolution" || type == "ConvolutionDepthWise") {
            one(1);
            const int outputs = settings.integer(0, 0);
            const int kw = settings.integer(1, 0), kh = settings.integer(11, kw);
            const int dw = settings.integer(2, 1), dh = settings.integer(12, dw);
            const int sw = settings.integer(3, 1), sh = settings.integer(13, sw);
            const int left = settings.integer(4, 0), top = settings.integer(14, left);
            const int right = settings.integer(15, left), bottom = settings.integer(16, top);
            const bool bias = settings.integer(5, 0) != 0;
            const int size = settings.integer(6, 0);
            const int groups = type == "ConvolutionDepthWise" ? settings.integer(7, 1) : 1;
            if (left < 0 || top < 0 || settings.real(18, 0.0) != 0.0)
                throw std::runtime_error("Convolution " + name + " uses automatic or non-zero padding");
            if (outputs <= 0 || kw <= 0 || size <= 0 || size % (outputs * kw * kh) != 0)
                throw std::runtime_error("Convolution " + name + " has inconsistent sizes");
            const std::int64_t inputsPerGroup = size / (outputs * kw * kh);
            // Stored as [out, in / groups, kh, kw], the layout conv2d takes.
            const auto values = weights.tagged(static_cast<std::size_t>(size));
            const torch::Tensor w = torch::from_blob(const_cast<float*>(values.data()), {outputs, inputsPerGroup, kh, kw},
                                                     torch::kFloat32).clone();
            std::string b = "None";
            if (bias) {
                const auto biasValues = weights.raw(static_cast<std::size_t>(outputs));
                b = program.parameter(name + "_b", torch::from_blob(const_cast<float*>(biasValues.data()), {outputs},
                                                                   torch::kFloat32).clone());
            }
            std::string x = blob(bottoms[0]);
            std::vector<std::int64_t> padding = {top, left};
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
                    if (!coefficients.empty())
                        term += " * " + floatLiteral(coefficients.at(i));
                    expression += (i ? " + " : "") + term;
                }
            } else if (op == 0 || op == 2) {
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
            const std::string a = blob(bottoms.at(0));
            const std::string b = withScalar ? floatLiteral(settings.real(2, 0.0)) : blob(bottoms.at(1));
            one(withScalar ? 1 : 2);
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
            const int oh = settings.integer(3, 0), ow = settings.integer(4, 0);
            const std::string x = blob(bottoms[0]);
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
        const std::string out = program.variable(name);
        program.statement(out + " = " + expression);
        blobs[tops.at(0)] = out;
        lastOutput = out;
    }
    if (layers != layerCount)
        throw std::runtime_error("The param file lists " + std::to_string(layers) + " layers, not " + std::to_string(layerCount));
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
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("Cannot read " + path.string());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return convertNcnn(read(param), read(bin), inputName);
}

}  // namespace BundledModels
