#include <StableDiffusion/MLModel.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace StableDiffusion {

std::string_view nameOf(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeNamed(std::string_view name) {
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                      MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        if (nameOf(type) == name) return type;
    }
    return std::nullopt;
}

std::size_t byteSizeOf(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float32: return 4;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::int32: return 4;
    }
    return 0;
}

std::uint16_t floatToHalf(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) {  // infinity or NaN
        return sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x0200u : 0u);
    }
    if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
    if (magnitude < 0x38800000u) {                        // subnormal half or zero
        // Shift the 24-bit significand into place and round to nearest even.
        if (magnitude < 0x33000000u) return sign;  // below half the smallest subnormal
        const std::uint32_t exponent = magnitude >> 23;
        const std::uint32_t significand = (magnitude & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - exponent;  // 14..24
        std::uint32_t half = significand >> shift;
        const std::uint32_t remainder = significand & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (half & 1u))) ++half;
        return sign | static_cast<std::uint16_t>(half);
    }
    std::uint32_t half = ((magnitude >> 13) - (112u << 10));
    const std::uint32_t remainder = magnitude & 0x1fffu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) ++half;
    return sign | static_cast<std::uint16_t>(half);
}

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t significand = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (significand << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (significand << 13);
    } else if (significand == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        int e = -1;
        do {
            ++e;
            significand <<= 1;
        } while ((significand & 0x400u) == 0);
        bits = sign | ((112u - static_cast<std::uint32_t>(e)) << 23) | ((significand & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

namespace {

template <typename Scalar>
std::shared_ptr<void> ownerOf(const MLShapedArray<Scalar>& array) {
    // A shaped array without storage (count 0) still needs a non-null owner for sharing rules.
    return array.storageOwner() ? array.storageOwner() : std::make_shared<char>(0);
}

template <typename Scalar>
Scalar* mutableDataOf(const MLShapedArray<Scalar>& array) {
    // Multi-arrays never write through lent storage; the cast only lets the pointer be stored.
    return const_cast<Scalar*>(array.scalars().data());
}

void convertScalars(const void* from, MLMultiArrayDataType fromType, void* to,
                    MLMultiArrayDataType toType, std::size_t count) {
    if (fromType == toType) {
        std::memcpy(to, from, count * byteSizeOf(fromType));
        return;
    }
    auto read = [&](std::size_t i) -> double {
        switch (fromType) {
            case MLMultiArrayDataType::float16: return halfToFloat(static_cast<const std::uint16_t*>(from)[i]);
            case MLMultiArrayDataType::float32: return static_cast<const float*>(from)[i];
            case MLMultiArrayDataType::float64: return static_cast<const double*>(from)[i];
            case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(from)[i];
        }
        return 0;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const double v = read(i);
        switch (toType) {
            case MLMultiArrayDataType::float16:
                static_cast<std::uint16_t*>(to)[i] = floatToHalf(static_cast<float>(v));
                break;
            case MLMultiArrayDataType::float32: static_cast<float*>(to)[i] = static_cast<float>(v); break;
            case MLMultiArrayDataType::float64: static_cast<double*>(to)[i] = v; break;
            case MLMultiArrayDataType::int32: {
                // Out-of-range conversions are undefined in C++; saturate instead, NaN reads 0.
                const double t = std::trunc(v);
                std::int32_t n = 0;
                if (t >= 2147483647.0) n = 2147483647;
                else if (t <= -2147483648.0) n = -2147483647 - 1;
                else if (!std::isnan(t)) n = static_cast<std::int32_t>(t);
                static_cast<std::int32_t*>(to)[i] = n;
                break;
            }
        }
    }
}

}  // namespace

MLMultiArray::MLMultiArray(Shape shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
    count_ = scalarCountOf(shape_);
    const std::size_t bytes = std::max<std::size_t>(1, count_ * byteSizeOf(dataType_));
    auto storage = std::shared_ptr<unsigned char[]>(new unsigned char[bytes]());
    data_ = storage.get();
    owner_ = std::move(storage);
}

MLMultiArray::MLMultiArray(std::shared_ptr<void> owner, void* data, Shape shape,
                           MLMultiArrayDataType dataType)
    : owner_(std::move(owner)), data_(data), shape_(std::move(shape)), dataType_(dataType) {
    count_ = scalarCountOf(shape_);
}

MLMultiArray::MLMultiArray(const MLShapedArray<float>& array)
    : MLMultiArray(ownerOf(array), mutableDataOf(array), array.shape(), MLMultiArrayDataType::float32) {}
MLMultiArray::MLMultiArray(const MLShapedArray<double>& array)
    : MLMultiArray(ownerOf(array), mutableDataOf(array), array.shape(), MLMultiArrayDataType::float64) {}
MLMultiArray::MLMultiArray(const MLShapedArray<std::int32_t>& array)
    : MLMultiArray(ownerOf(array), mutableDataOf(array), array.shape(), MLMultiArrayDataType::int32) {}

MLMultiArray MLMultiArray::concatenating(const std::vector<MLMultiArray>& arrays, int axis,
                                         MLMultiArrayDataType dataType) {
    if (arrays.empty()) throw ShapeError("multi-array: nothing to concatenate");
    const Shape& first = arrays.front().shape();
    const int rank = static_cast<int>(first.size());
    if (axis < 0 || axis >= rank) {
        throw ShapeError("multi-array: axis " + std::to_string(axis) + " outside shape " + describeShape(first));
    }
    Shape joined = first;
    joined[axis] = 0;
    for (const auto& a : arrays) {
        bool compatible = static_cast<int>(a.shape().size()) == rank;
        for (int d = 0; compatible && d < rank; ++d) compatible = d == axis || a.shape()[d] == first[d];
        if (!compatible) {
            throw ShapeError("multi-array: cannot join " + describeShape(a.shape()) + " to " +
                             describeShape(first) + " along axis " + std::to_string(axis));
        }
        joined[axis] += a.shape()[axis];
    }
    MLMultiArray result(joined, dataType);
    std::size_t outer = 1;
    for (int d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(first[d]);
    auto* out = static_cast<unsigned char*>(result.data_);
    const std::size_t width = byteSizeOf(dataType);
    for (std::size_t o = 0; o < outer; ++o) {
        for (const auto& a : arrays) {
            const std::size_t run = a.count_ / outer;
            const auto* in = static_cast<const unsigned char*>(a.data_) + o * run * byteSizeOf(a.dataType_);
            convertScalars(in, a.dataType_, out, dataType, run);
            out += run * width;
        }
    }
    return result;
}

double MLMultiArray::scalarAsDouble(std::size_t i) const {
    if (i >= count_) throw ShapeError("multi-array: index " + std::to_string(i) + " outside " + describeShape(shape_));
    double value = 0;
    convertScalars(static_cast<const unsigned char*>(data_) + i * byteSizeOf(dataType_), dataType_, &value,
                   MLMultiArrayDataType::float64, 1);
    return value;
}

namespace {

template <typename Scalar>
MLShapedArray<Scalar> shapedArrayOf(const MLMultiArray& array, MLMultiArrayDataType native) {
    if (array.dataType() == native && array.storageOwner()) {
        return MLShapedArray<Scalar>::adopting(array.storageOwner(),
                                               static_cast<Scalar*>(const_cast<void*>(array.data())),
                                               array.shape());
    }
    return MLShapedArray<Scalar>::filled(array.shape(), [&](std::span<Scalar> out) {
        convertScalars(array.data(), array.dataType(), out.data(), native, out.size());
    });
}

}  // namespace

template <>
MLShapedArray<float> MLMultiArray::shapedArray<float>() const {
    return shapedArrayOf<float>(*this, MLMultiArrayDataType::float32);
}
template <>
MLShapedArray<double> MLMultiArray::shapedArray<double>() const {
    return shapedArrayOf<double>(*this, MLMultiArrayDataType::float64);
}
template <>
MLShapedArray<std::int32_t> MLMultiArray::shapedArray<std::int32_t>() const {
    return shapedArrayOf<std::int32_t>(*this, MLMultiArrayDataType::int32);
}

bool MLFeatureDescription::hasImagePlane() const { return shape.size() == 4 && shape[2] > 1 && shape[3] > 1; }

bool MLFeatureDescription::accepts(const Shape& actual) const {
    if (hasImagePlane()) {
        return actual.size() == 4 && actual[0] == shape[0] && actual[1] == shape[1] && actual[2] > 0 && actual[3] > 0;
    }
    if (!repeatingAxis) return actual == shape;
    const auto axis = static_cast<std::size_t>(*repeatingAxis);
    if (actual.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i == axis ? (actual[i] < shape[i] || actual[i] % shape[i] != 0) : actual[i] != shape[i]) return false;
    }
    return true;
}

const MLFeatureDescription* MLModelDescription::input(std::string_view name) const {
    for (const auto& d : inputs) if (d.name == name) return &d;
    return nullptr;
}

const MLFeatureDescription* MLModelDescription::output(std::string_view name) const {
    for (const auto& d : outputs) if (d.name == name) return &d;
    return nullptr;
}

std::vector<std::string> MLFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& [name, value] : features_) names.push_back(name);
    return names;
}

const MLMultiArray* MLFeatureProvider::featureValue(std::string_view name) const {
    auto it = features_.find(std::string(name));
    return it == features_.end() ? nullptr : &it->second;
}

}  // namespace StableDiffusion
