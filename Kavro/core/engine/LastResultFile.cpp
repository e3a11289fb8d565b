#include "core/engine/LastResultFile.h"

#include "core/engine/ImageSlots.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QImageReader>
#include <QSaveFile>

#include <memory>
#include <mutex>

namespace Kavro::LastResultFile {

namespace {

// One write at a time, in the order the pictures came.
std::mutex& writeMutex()
{
    static std::mutex mutex;
    return mutex;
}

void write(const ImageHandle& image, const std::filesystem::path& file)
{
    std::lock_guard lock(writeMutex());
    std::error_code error;
    if (!std::filesystem::is_directory(file.parent_path(), error))
        return;  // the application-support folder is gone: nothing to keep it in
    // With its recipe in a chunk of our own: Qt's writer would turn the recipe's newlines to spaces.
    const std::optional<QByteArray> png = pngDataWithText(*image, parametersKey);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!png || !out.open(QIODevice::WriteOnly) || out.write(*png) != png->size() || !out.commit())
        consoleLog("Could not keep the last result in " + file.string());
}

}  // namespace

ImageHandle read(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return nullptr;
    QImageReader reader(QString::fromStdString(file.string()), "PNG");
    QImage image = reader.read();
    return image.isNull() ? nullptr : makeImageHandle(std::move(image));
}

void keep(ImageSlots& imageSlots, const std::filesystem::path& file, QObject* context)
{
    if (!imageSlots.lastGeneratedImage())
        if (ImageHandle kept = read(file))
            imageSlots.setLastGeneratedImage(kept);
    QObject::connect(&imageSlots, &ImageSlots::lastGeneratedImageChanged, context ? context : &imageSlots, [&imageSlots, file] {
        const ImageHandle image = imageSlots.lastGeneratedImage();
        if (!image)
            return;
        globalPool().start([image, file] { write(image, file); });
    });
}

}  // namespace Kavro::LastResultFile
