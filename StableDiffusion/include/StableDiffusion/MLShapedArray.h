#pragma once

// The library's tensor value: a row-major array of scalars with a shape.
//
// Copies share storage until one of them is written (copy on write), so passing arrays around by
// value is cheap. Storage may belong to something else, such as a runtime tensor; the array then
// keeps that owner alive, which is how outputs cross from the model runtime without a copy.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace StableDiffusion {

using Shape = std::vector<int>;

// Thrown for shapes and indices a shaped array cannot serve.
class ShapeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

std::string describeShape(const Shape& shape);

// Number of scalars of a shape; refuses negative dimensions and counts that overflow.
std::size_t scalarCountOf(const Shape& shape);

// Row-major strides of a shape, in elements.
Shape rowMajorStrides(const Shape& shape);

template <typename Scalar>
class MLShapedArray {
    static_assert(std::is_arithmetic_v<Scalar>, "MLShapedArray holds numbers");

public:
    using ScalarType = Scalar;

    // An empty array of shape [0].
    MLShapedArray() : shape_{0} {}

    MLShapedArray(std::vector<Scalar> scalars, Shape shape) : shape_(std::move(shape)) {
        count_ = scalarCountOf(shape_);
        if (scalars.size() != count_) {
            throw ShapeError("shaped array: " + std::to_string(scalars.size()) +
                             " scalars do not fill shape " + describeShape(shape_));
        }
        auto storage = std::make_shared<std::vector<Scalar>>(std::move(scalars));
        data_ = storage->data();
        owner_ = std::move(storage);
    }

    MLShapedArray(Scalar repeating, Shape shape)
        : MLShapedArray(std::vector<Scalar>(scalarCountOf(shape), repeating), shape) {}

    // Built by a function that fills the whole buffer, which starts zeroed.
    static MLShapedArray filled(Shape shape, const std::function<void(std::span<Scalar>)>& fill) {
        MLShapedArray array(Scalar{}, std::move(shape));
        fill(std::span<Scalar>(array.data_, array.count_));
        return array;
    }

    // Adopts storage that belongs to `owner` without copying it. `data` must hold the shape's
    // scalar count, row-major, for as long as `owner` lives.
    static MLShapedArray adopting(std::shared_ptr<void> owner, Scalar* data, Shape shape) {
        MLShapedArray array;
        array.shape_ = std::move(shape);
        array.count_ = scalarCountOf(array.shape_);
        array.owner_ = std::move(owner);
        array.data_ = data;
        return array;
    }

    // Converts between element types (for instance 32- and 64-bit floats), element by element.
    template <typename Other>
    explicit MLShapedArray(const MLShapedArray<Other>& other) : shape_(other.shape()) {
        count_ = other.scalarCount();
        auto storage = std::make_shared<std::vector<Scalar>>(count_);
        const Other* source = other.scalars().data();
        for (std::size_t i = 0; i < count_; ++i) (*storage)[i] = static_cast<Scalar>(source[i]);
        data_ = storage->data();
        owner_ = std::move(storage);
    }

    // Joins arrays along `axis`; every other dimension must agree. Parts keep their order.
    static MLShapedArray concatenating(std::span<const MLShapedArray> parts, int axis) {
        if (parts.empty()) throw ShapeError("shaped array: nothing to concatenate");
        const Shape& first = parts.front().shape();
        const int rank = static_cast<int>(first.size());
        if (axis < 0 || axis >= rank) {
            throw ShapeError("shaped array: axis " + std::to_string(axis) + " outside shape " +
                             describeShape(first));
        }
        Shape joined = first;
        joined[axis] = 0;
        for (const auto& part : parts) {
            const Shape& s = part.shape();
            bool compatible = static_cast<int>(s.size()) == rank;
            for (int d = 0; compatible && d < rank; ++d) compatible = d == axis || s[d] == first[d];
            if (!compatible) {
                throw ShapeError("shaped array: cannot join " + describeShape(s) + " to " +
                                 describeShape(first) + " along axis " + std::to_string(axis));
            }
            joined[axis] += s[axis];
        }
        // Outer blocks (dimensions before the axis) interleave the parts' contiguous runs.
        std::size_t outer = 1;
        for (int d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(first[d]);
        MLShapedArray result(Scalar{}, joined);
        Scalar* out = result.data_;
        for (std::size_t o = 0; o < outer; ++o) {
            for (const auto& part : parts) {
                const std::size_t run = outer == 0 ? 0 : part.scalarCount() / outer;
                std::memcpy(out, part.data_ + o * run, run * sizeof(Scalar));
                out += run;
            }
        }
        return result;
    }
    static MLShapedArray concatenating(std::initializer_list<MLShapedArray> parts, int axis) {
        return concatenating(std::span<const MLShapedArray>(parts.begin(), parts.size()), axis);
    }

    const Shape& shape() const { return shape_; }
    Shape strides() const { return rowMajorStrides(shape_); }
    std::size_t scalarCount() const { return count_; }

    std::span<const Scalar> scalars() const { return {data_, count_}; }
    std::vector<Scalar> scalarsCopy() const { return {data_, data_ + count_}; }

    // Writable view; detaches from storage shared with other arrays first.
    std::span<Scalar> mutableScalars() {
        makeUnique();
        return {data_, count_};
    }

    Scalar operator[](std::initializer_list<int> index) const { return data_[offsetOf(index)]; }
    void set(std::initializer_list<int> index, Scalar value) {
        const std::size_t offset = offsetOf(index);
        makeUnique();
        data_[offset] = value;
    }

    // The sub-array at index `i` of the first dimension; shares this array's storage.
    MLShapedArray operator[](int i) const {
        if (shape_.empty() || i < 0 || i >= shape_[0]) {
            throw ShapeError("shaped array: index " + std::to_string(i) + " outside shape " +
                             describeShape(shape_));
        }
        Shape rest(shape_.begin() + 1, shape_.end());
        const std::size_t run = scalarCountOf(rest);
        return adopting(owner_, data_ + static_cast<std::size_t>(i) * run, std::move(rest));
    }

    // Buffer access with the shape and strides, read-only and writable.
    template <typename Body>
    decltype(auto) withUnsafeShapedBufferPointer(Body&& body) const {
        return body(scalars(), shape_, strides());
    }
    template <typename Body>
    decltype(auto) withUnsafeMutableShapedBufferPointer(Body&& body) {
        auto buffer = mutableScalars();
        return body(buffer, shape_, strides());
    }

    // Storage owner, for code that lends the buffer to the runtime without copying.
    const std::shared_ptr<void>& storageOwner() const { return owner_; }

    bool operator==(const MLShapedArray& other) const {
        return shape_ == other.shape_ &&
               std::equal(data_, data_ + count_, other.data_, other.data_ + other.count_);
    }

private:
    std::size_t offsetOf(std::initializer_list<int> index) const {
        if (index.size() != shape_.size()) {
            throw ShapeError("shaped array: index of rank " + std::to_string(index.size()) +
                             " for shape " + describeShape(shape_));
        }
        std::size_t offset = 0;
        auto dim = shape_.begin();
        for (int i : index) {
            if (i < 0 || i >= *dim) {
                throw ShapeError("shaped array: index " + std::to_string(i) + " outside shape " +
                                 describeShape(shape_));
            }
            offset = offset * static_cast<std::size_t>(*dim) + static_cast<std::size_t>(i);
            ++dim;
        }
        return offset;
    }

    void makeUnique() {
        if (owner_.use_count() == 1 || count_ == 0) return;
        auto storage = std::make_shared<std::vector<Scalar>>(data_, data_ + count_);
        data_ = storage->data();
        owner_ = std::move(storage);
    }

    std::shared_ptr<void> owner_;
    Scalar* data_ = nullptr;
    Shape shape_;
    std::size_t count_ = 0;
};

}  // namespace StableDiffusion
