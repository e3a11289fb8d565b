#pragma once

// What the result pane asks of the platform beyond the screen kit.
//
// Sharing: Linux has no share sheet, so the desktop service offers what a desktop user expects
// instead: save the image as a PNG file where the user chooses, or copy it to the clipboard.
// Review prompt: Linux has no store review prompt; the desktop requester only logs the request.

#include "core/common/ImageHandle.h"

#include <QString>

#include <optional>

namespace Kavro {

class ShareService {
public:
    virtual ~ShareService() = default;
    // Writes the image as a PNG file at `path`, whole or not at all. The error text, or none.
    virtual std::optional<QString> saveImage(const ImageHandle& image, const QString& path) = 0;
    // Puts the image on the clipboard; false when there is no image or no clipboard.
    virtual bool copyImage(const ImageHandle& image) = 0;
};

class DesktopShareService final : public ShareService {
public:
    std::optional<QString> saveImage(const ImageHandle& image, const QString& path) override;
    bool copyImage(const ImageHandle& image) override;
};

class ReviewRequester {
public:
    virtual ~ReviewRequester() = default;
    virtual void requestReview() = 0;
};

class LoggingReviewRequester final : public ReviewRequester {
public:
    void requestReview() override;
};

// A file name for a share name made of any seed and prompt: "/", control characters and leading
// dots go, the name is cut (on a character boundary) so that with ".png" it stays within 120
// bytes of UTF-8, and an empty result becomes "Kavro Image".
QString shareFileName(const QString& name);

}  // namespace Kavro
