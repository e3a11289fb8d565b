#include <StableDiffusion/ControlImage.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace StableDiffusion {

namespace {

constexpr std::array<std::pair<ControlImageResizeMode, std::string_view>, 3> resizeModeNames{{
    {ControlImageResizeMode::justResize, "Just Resize"},
    {ControlImageResizeMode::cropAndResize, "Crop and Resize"},
    {ControlImageResizeMode::resizeAndFill, "Resize and Fill"},
}};

constexpr std::array<std::pair<ControlPreprocessor, std::string_view>, 4> moduleNames{{
    {ControlPreprocessor::none, "none"},
    {ControlPreprocessor::canny, "canny"},
    {ControlPreprocessor::invert, "invert"},
    {ControlPreprocessor::tile, "tile_resample"},
}};

// The image composited over black, as the models see it.
CGImage overBlack(const CGImage& image) { return image.resized(image.width(), image.height()); }

// The part of `image` at (left, top) of width × height, which lies inside it.
CGImage cropped(const CGImage& image, int left, int top, int width, int height) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(height));
    const auto source = image.pixels();
    for (int y = 0; y < height; ++y) {
        const std::size_t from = static_cast<std::size_t>(top + y) * image.bytesPerRow() + static_cast<std::size_t>(left) * 4;
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), rowBytes, pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes));
    }
    return CGImage(width, height, rowBytes, std::move(pixels));
}

// The median colour of the image's border (its first and last rows and columns, corners counted
// twice), composited over black: what a fitted image is padded with, so that a control image
// whose edge is not black (a normal map, a light depth map) is not framed in black. Each channel on
// its own; an even count takes the mean of the middle two, truncated.
std::array<std::uint8_t, 3> borderMedian(const CGImage& image) {
    std::array<std::array<std::uint32_t, 256>, 3> counts{};
    std::uint64_t total = 0;
    const auto add = [&](int x, int y) {
        const auto p = image.pixel(x, y);
        for (int c = 0; c < 3; ++c) ++counts[static_cast<std::size_t>(c)][(p[static_cast<std::size_t>(c)] * p[3] + 127) / 255];
        ++total;
    };
    for (int x = 0; x < image.width(); ++x) {
        add(x, 0);
        add(x, image.height() - 1);
    }
    for (int y = 0; y < image.height(); ++y) {
        add(0, y);
        add(image.width() - 1, y);
    }
    std::array<std::uint8_t, 3> median{};
    for (std::size_t c = 0; c < 3; ++c) {
        // The values at sorted positions (total - 1) / 2 and total / 2.
        const auto valueAt = [&](std::uint64_t position) {
            std::uint64_t seen = 0;
            for (int v = 0; v < 256; ++v) {
                seen += counts[c][static_cast<std::size_t>(v)];
                if (seen > position) return v;
            }
            return 255;
        };
        median[c] = static_cast<std::uint8_t>((valueAt((total - 1) / 2) + valueAt(total / 2)) / 2);
    }
    return median;
}

}  // namespace

std::string_view displayName(ControlImageResizeMode mode) {
    for (const auto& [value, name] : resizeModeNames) {
        if (value == mode) return name;
    }
    return "Crop and Resize";
}

std::optional<ControlImageResizeMode> controlImageResizeModeNamed(std::string_view name) {
    for (const auto& [value, known] : resizeModeNames) {
        if (known == name) return value;
    }
    return std::nullopt;
}

std::string_view moduleName(ControlPreprocessor preprocessor) {
    for (const auto& [value, name] : moduleNames) {
        if (value == preprocessor) return name;
    }
    return "none";
}

std::optional<ControlPreprocessor> controlPreprocessorNamed(std::string_view module) {
    for (const auto& [value, known] : moduleNames) {
        if (known == module) return value;
    }
    return std::nullopt;
}

CGImage fittedControlImage(const CGImage& image, int width, int height, ControlImageResizeMode mode) {
    if (mode == ControlImageResizeMode::justResize || (image.width() == width && image.height() == height)) {
        return image.resized(width, height);
    }
    CGImage result(width, height);  // checks the size before any work
    const double across = static_cast<double>(width) / image.width();
    const double down = static_cast<double>(height) / image.height();
    if (mode == ControlImageResizeMode::cropAndResize) {
        // The centre that covers the picture is cut from the image first and only it is scaled:
        // an image of any aspect costs what its own pixels and the picture's do.
        const double scale = std::max(across, down);
        const int cutWidth = std::clamp(static_cast<int>(std::lround(width / scale)), 1, image.width());
        const int cutHeight = std::clamp(static_cast<int>(std::lround(height / scale)), 1, image.height());
        return cropped(image, (image.width() - cutWidth) / 2, (image.height() - cutHeight) / 2, cutWidth, cutHeight)
            .resized(width, height);
    }
    // The whole image fitted inside, centred on its border's median colour.
    const double scale = std::min(across, down);
    const int scaledWidth = std::clamp(static_cast<int>(std::lround(image.width() * scale)), 1, width);
    const int scaledHeight = std::clamp(static_cast<int>(std::lround(image.height() * scale)), 1, height);
    const CGImage scaled = image.resized(scaledWidth, scaledHeight);
    const auto fill = borderMedian(image);
    const int left = (width - scaledWidth) / 2;
    const int top = (height - scaledHeight) / 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int sx = x - left;
            const int sy = y - top;
            if (sx < 0 || sy < 0 || sx >= scaledWidth || sy >= scaledHeight) {
                result.setPixel(x, y, fill[0], fill[1], fill[2], 255);
                continue;
            }
            const auto p = scaled.pixel(sx, sy);
            result.setPixel(x, y, p[0], p[1], p[2], 255);
        }
    }
    return result;
}

CGImage cannyEdges(const CGImage& source, int lowThreshold, int highThreshold) {
    if (lowThreshold > highThreshold) std::swap(lowThreshold, highThreshold);
    const CGImage image = overBlack(source);
    const int w = image.width();
    const int h = image.height();
    const auto at = [&](int x, int y, int c) {
        x = std::clamp(x, 0, w - 1);  // the border repeated
        y = std::clamp(y, 0, h - 1);
        return static_cast<int>(image.pixel(x, y)[static_cast<std::size_t>(c)]);
    };
    const auto index = [w](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x); };
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<int> dx(count), dy(count), magnitude(count);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int best = -1;
            for (int c = 0; c < 3; ++c) {
                const int gx = (at(x + 1, y - 1, c) - at(x - 1, y - 1, c)) + 2 * (at(x + 1, y, c) - at(x - 1, y, c)) +
                               (at(x + 1, y + 1, c) - at(x - 1, y + 1, c));
                const int gy = (at(x - 1, y + 1, c) - at(x - 1, y - 1, c)) + 2 * (at(x, y + 1, c) - at(x, y - 1, c)) +
                               (at(x + 1, y + 1, c) - at(x + 1, y - 1, c));
                const int m = std::abs(gx) + std::abs(gy);
                if (m > best) {  // the first channel of the largest magnitude
                    best = m;
                    dx[index(x, y)] = gx;
                    dy[index(x, y)] = gy;
                }
            }
            magnitude[index(x, y)] = best;
        }
    }
    // Outside the image the magnitude is 0.
    const auto mag = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? 0 : magnitude[index(x, y)]; };

    // Maxima across the edge: the gradient's direction in four sectors split at 22.5 and 67.5
    // degrees (tan 22.5° in 15-bit fixed point), ties broken towards the later neighbour.
    constexpr std::int64_t tan22 = 13573;
    enum : std::uint8_t { notEdge, candidate, edge };
    std::vector<std::uint8_t> state(count, notEdge);
    std::vector<std::pair<int, int>> pending;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int m = mag(x, y);
            if (m <= lowThreshold) continue;
            const int xs = dx[index(x, y)];
            const int ys = dy[index(x, y)];
            const std::int64_t ax = std::abs(xs);
            const std::int64_t ay = static_cast<std::int64_t>(std::abs(ys)) << 15;
            const std::int64_t tg22x = ax * tan22;
            bool maximum;
            if (ay < tg22x) {
                maximum = m > mag(x - 1, y) && m >= mag(x + 1, y);
            } else if (ay > tg22x + (ax << 16)) {
                maximum = m > mag(x, y - 1) && m >= mag(x, y + 1);
            } else {
                const int s = (xs ^ ys) < 0 ? -1 : 1;
                maximum = m > mag(x - s, y - 1) && m > mag(x + s, y + 1);
            }
            if (!maximum) continue;
            if (m > highThreshold) {
                state[index(x, y)] = edge;
                pending.emplace_back(x, y);
            } else {
                state[index(x, y)] = candidate;
            }
        }
    }
    // Candidates joined to an edge through candidates become edges.
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        for (int ny = y - 1; ny <= y + 1; ++ny) {
            for (int nx = x - 1; nx <= x + 1; ++nx) {
                if (nx < 0 || ny < 0 || nx >= w || ny >= h || state[index(nx, ny)] != candidate) continue;
                state[index(nx, ny)] = edge;
                pending.emplace_back(nx, ny);
            }
        }
    }
    CGImage result(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint8_t v = state[index(x, y)] == edge ? 255 : 0;
            result.setPixel(x, y, v, v, v, 255);
        }
    }
    return result;
}

CGImage invertedImage(const CGImage& source) {
    CGImage image = overBlack(source);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const auto p = image.pixel(x, y);
            image.setPixel(x, y, static_cast<std::uint8_t>(255 - p[0]), static_cast<std::uint8_t>(255 - p[1]),
                           static_cast<std::uint8_t>(255 - p[2]), 255);
        }
    }
    return image;
}

CGImage preprocessedControlImage(const CGImage& image, ControlPreprocessor preprocessor, int lowThreshold, int highThreshold) {
    switch (preprocessor) {
        case ControlPreprocessor::canny: return cannyEdges(image, lowThreshold, highThreshold);
        case ControlPreprocessor::invert: return invertedImage(image);
        case ControlPreprocessor::none:
        case ControlPreprocessor::tile: break;
    }
    return overBlack(image);
}

CGImage preparedControlImage(const CGImage& image, const ControlImageSettings& settings, int width, int height) {
    const CGImage* source = &image;
    std::optional<CGImage> reduced;
    const int shorter = std::min(image.width(), image.height());
    if (settings.processorResolution > 0 && shorter > settings.processorResolution) {
        const double scale = static_cast<double>(settings.processorResolution) / shorter;
        reduced = image.resized(std::max(1, static_cast<int>(std::lround(image.width() * scale))),
                                std::max(1, static_cast<int>(std::lround(image.height() * scale))));
        source = &*reduced;
    }
    const CGImage prepared =
        preprocessedControlImage(*source, settings.preprocessor, settings.lowThreshold, settings.highThreshold);
    return fittedControlImage(prepared, width, height, settings.resizeMode);
}

}  // namespace StableDiffusion
