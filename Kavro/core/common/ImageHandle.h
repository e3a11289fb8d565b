#pragma once

// How the app holds an image: one immutable, shared bitmap. Records, stores and screens pass the
// handle around; copying a record shares its images, and two handles are "the same image" only
// when they point at the same object. A null handle is "no image".
//
// The diffusion library speaks its own bitmap (StableDiffusion::CGImage: RGBA8, straight alpha,
// rows possibly padded); the conversions here copy the pixels once each way.

#include <StableDiffusion/CGImage.h>

#include <QImage>

#include <memory>
#include <optional>

namespace Kavro {

using ImageHandle = std::shared_ptr<const QImage>;

// Shares `image` as a handle; a null QImage gives a null handle.
ImageHandle makeImageHandle(QImage image);

// The library's bitmap as a handle in Format_RGBA8888 (straight alpha, as the library keeps it).
ImageHandle imageFromCGImage(const StableDiffusion::CGImage& image);
ImageHandle imageFromCGImage(const std::optional<StableDiffusion::CGImage>& image);

// Any QImage as the library's bitmap: converted to straight RGBA8 first when it is in another
// format. A null image gives nothing.
std::optional<StableDiffusion::CGImage> cgImageFromImage(const QImage& image);

}  // namespace Kavro
