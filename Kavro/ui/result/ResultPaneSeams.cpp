#include "ui/result/ResultPaneSeams.h"

#include "core/engine/ImageHelpers.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/StoredFile.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Kavro {
namespace {

// An encoded image is far smaller; the bound only has to exist.
constexpr std::int64_t maximumSavedImageSize = std::int64_t(1) << 31;

}  // namespace

std::optional<QString> DesktopShareService::saveImage(const ImageHandle& image, const QString& path)
{
    if (!image)
        return QStringLiteral("There is no image to save");
    // With the recipe the image carries, in a text chunk of our own.
    const std::optional<QByteArray> png = pngDataWithText(*image, parametersKey);
    if (!png)
        return QStringLiteral("The image could not be encoded as PNG");
    // Written beside the target and renamed into place only when whole: a failed save leaves
    // whatever was there before.
    try {
        writeStoredFile(path.toStdString(), *png, maximumSavedImageSize);
    } catch (const StoredFileWriteError& error) {
        return QString::fromStdString(error.reason());
    }
    return std::nullopt;
}

bool DesktopShareService::copyImage(const ImageHandle& image)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!image || image->isNull() || !clipboard)
        return false;
    clipboard->setImage(*image);
    return true;
}

void LoggingReviewRequester::requestReview()
{
    consoleLog("A review would be requested here; this platform has no store review prompt");
}

QString shareFileName(const QString& name)
{
    static const QString suffix = QStringLiteral(".png");
    constexpr int maximumBytes = 120;

    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            continue;
        if (cleaned.isEmpty() && c == QLatin1Char('.'))
            continue;
        cleaned.append(c);
    }

    // Cut whole characters (surrogate pairs stay together) until the UTF-8 form fits.
    const int budget = maximumBytes - int(suffix.size());
    int bytes = 0;
    qsizetype end = 0;
    while (end < cleaned.size()) {
        const qsizetype length = (cleaned.at(end).isHighSurrogate() && end + 1 < cleaned.size()) ? 2 : 1;
        const int size = int(cleaned.mid(end, length).toUtf8().size());
        if (bytes + size > budget)
            break;
        bytes += size;
        end += length;
    }
    cleaned.truncate(end);
    // A prompt's closing space (or one where the name was cut) would stand before the suffix.
    cleaned = cleaned.trimmed();
    if (cleaned.isEmpty())
        cleaned = QStringLiteral("Kavro Image");
    return cleaned + suffix;
}

}  // namespace Kavro
