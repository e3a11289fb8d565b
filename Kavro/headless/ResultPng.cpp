#include "headless/ResultPng.h"

#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "headless/HeadlessCatalogue.h"

#include <QSaveFile>

namespace Kavro {

QByteArray resultPng(const QImage& image, const PngTexts& extraTexts)
{
    if (image.isNull())
        throw HeadlessError("There is no image to write");
    // With the recipe the run put in the image's texts; each further chunk goes in right after the
    // header, so they are added last to first to keep their order.
    std::optional<QByteArray> png = pngDataWithText(image, parametersKey);
    if (!png)
        throw HeadlessError("The image could not be encoded as PNG");
    for (auto text = extraTexts.rbegin(); text != extraTexts.rend(); ++text) {
        png = withPngTextChunk(*png, text->first, text->second);
        if (!png)
            throw HeadlessError("\"" + text->first.toStdString() + "\" cannot name a PNG text");
    }
    return *png;
}

void writeResultPng(const std::filesystem::path& file, const QImage& image, const PngTexts& extraTexts)
{
    const QByteArray png = resultPng(image, extraTexts);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly) || out.write(png) != png.size() || !out.commit())
        throw HeadlessError("Cannot write " + file.string() + ": " + out.errorString().toStdString());
}

}  // namespace Kavro
