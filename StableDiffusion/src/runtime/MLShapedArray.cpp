#include <StableDiffusion/MLShapedArray.h>

#include <limits>

namespace StableDiffusion {

std::string describeShape(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

std::size_t scalarCountOf(const Shape& shape) {
    std::size_t count = 1;
    for (int dimension : shape) {
        if (dimension < 0) throw ShapeError("shaped array: negative dimension in " + describeShape(shape));
        const auto d = static_cast<std::size_t>(dimension);
        if (d != 0 && count > std::numeric_limits<std::size_t>::max() / d) {
            throw ShapeError("shaped array: shape " + describeShape(shape) + " is too large");
        }
        count *= d;
    }
    return count;
}

Shape rowMajorStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) strides[i] = strides[i + 1] * shape[i + 1];
    return strides;
}

}  // namespace StableDiffusion
