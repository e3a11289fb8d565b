#include "server/PromptRun.h"

#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "core/request/SamplingRanges.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace Kavro::Server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

QImage scaledImage(const QImage& image, const ImageSource& scale)
{
    const auto mode = scale.smooth ? Qt::SmoothTransformation : Qt::FastTransformation;
    if (scale.scaleBy > 0) {
        const int width = std::max(1, static_cast<int>(std::lround(image.width() * scale.scaleBy)));
        const int height = std::max(1, static_cast<int>(std::lround(image.height() * scale.scaleBy)));
        return image.scaled(width, height, Qt::IgnoreAspectRatio, mode);
    }
    int width = scale.width;
    int height = scale.height;
    if (width == 0)
        width = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.width()) * height / image.height())));
    if (height == 0)
        height = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.height()) * width / image.width())));
    if (!scale.cropCenter)
        return image.scaled(width, height, Qt::IgnoreAspectRatio, mode);
    const auto covering = image.scaled(width, height, Qt::KeepAspectRatioByExpanding, mode);
    return covering.copy((covering.width() - width) / 2, (covering.height() - height) / 2, width, height);
}

QImage paddedImage(const QImage& image, const ImageSource& pad)
{
    QImage padded(image.width() + pad.left + pad.right, image.height() + pad.top + pad.bottom, QImage::Format_RGB32);
    padded.fill(QColor(128, 128, 128));
    QPainter painter(&padded);
    painter.drawImage(pad.left, pad.top, image);
    return padded;
}

// White where the padding is new, fading into the picture over `feathering` pixels from each
// padded side.
QImage paddingMask(QSize original, const ImageSource& pad)
{
    QImage mask(original.width() + pad.left + pad.right, original.height() + pad.top + pad.bottom, QImage::Format_Grayscale8);
    mask.fill(255);
    for (int y = 0; y < original.height(); ++y) {
        auto* row = mask.scanLine(y + pad.top) + pad.left;
        for (int x = 0; x < original.width(); ++x) {
            int distance = std::numeric_limits<int>::max();
            if (pad.left > 0)
                distance = std::min(distance, x);
            if (pad.right > 0)
                distance = std::min(distance, original.width() - 1 - x);
            if (pad.top > 0)
                distance = std::min(distance, y);
            if (pad.bottom > 0)
                distance = std::min(distance, original.height() - 1 - y);
            double value = 0;
            if (pad.feathering > 0 && distance < pad.feathering) {
                const double fade = static_cast<double>(pad.feathering - distance) / pad.feathering;
                value = fade * fade;
            }
            row[x] = static_cast<uchar>(std::lround(value * 255));
        }
    }
    return mask;
}

// Pictures are written as RGB, as ComfyUI and kavro-generate write them: they are opaque.
QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_RGB888).save(&buffer, "PNG");
    return bytes;
}

// The first picture of a list, which a node needs one of; the safe-content filter may have
// withheld them all.
const GeneratedImage& firstPicture(const std::vector<GeneratedImage>& pictures, const std::string& nodeId)
{
    if (pictures.empty())
        throw GenerationFailure("Node " + nodeId + " has no picture to use: the safe-content filter withheld it.");
    return pictures.front();
}

}  // namespace

QString placeNumbered(const fs::path& folder, const QString& name, int number, const QByteArray& png)
{
    QTemporaryFile written(QString::fromStdString((folder / ".kavro-save-XXXXXX").string()));
    if (!written.open() || written.write(png) != png.size() || !written.flush() || ::fsync(written.handle()) != 0)
        throw GenerationFailure("Cannot write a picture into " + folder.string() + ".");
    const auto writtenPath = QFile::encodeName(written.fileName());
    for (int attempt = 0; attempt < 100000; ++attempt, ++number) {
        const auto fileName = QStringLiteral("%1_%2_.png").arg(name).arg(number, 5, 10, QChar('0'));
        const auto path = folder / fileName.toStdString();
        if (::link(writtenPath.constData(), path.c_str()) == 0)
            return fileName;
        if (errno == EEXIST)
            continue;
        if (errno != EPERM && errno != ENOTSUP && errno != EXDEV)
            throw GenerationFailure("Cannot write " + fileName.toStdString() + ": " + std::strerror(errno) + ".");
        // A file system without hard links: the name is taken by creating it exclusively, then
        // the written file replaces that empty placeholder in one step.
        const int placeholder = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (placeholder < 0 && errno == EEXIST)
            continue;
        if (placeholder < 0)
            throw GenerationFailure("Cannot write " + fileName.toStdString() + ": " + std::strerror(errno) + ".");
        ::close(placeholder);
        if (::rename(writtenPath.constData(), path.c_str()) != 0) {
            const int failure = errno;
            ::unlink(path.c_str());
            throw GenerationFailure("Cannot write " + fileName.toStdString() + ": " + std::strerror(failure) + ".");
        }
        written.setAutoRemove(false);
        return fileName;
    }
    throw GenerationFailure("No free file name for " + name.toStdString() + " in " + folder.string() + ".");
}

namespace {

class Runner {
public:
    Runner(const PromptRunInput& input, GenerationBackend& backend, const ServerFolders& folders, RunEvents& events,
           const StableDiffusion::CancellationToken& cancellation)
        : input_(input), plan_(*input.plan), backend_(backend), folders_(folders), events_(events), cancellation_(cancellation)
    {
    }

    ojson run()
    {
        ojson outputs = ojson::object();
        for (const auto& output : plan_.outputs) {
            const auto images = image(output.images);
            stopIfInterrupted();
            report(output.nodeId);
            if (output.websocket) {
                // Each picture as a step of the node, then the picture itself, as ComfyUI sends
                // them; the node has no output of its own.
                for (std::size_t i = 0; i < images.size(); ++i) {
                    events_.progress(output.nodeId, static_cast<int>(i), static_cast<int>(images.size()));
                    events_.picture(pngBytes(images[i].image));
                }
                continue;
            }
            ojson saved = ojson::array();
            QStringList notices;
            for (const auto& made : images) {
                saved.push_back(save(made, output));
                for (const QString& notice : made.notices)
                    if (!notices.contains(notice))
                        notices << notice;
            }
            ojson result = {{"images", saved}};
            // What the app would have told beside the picture (a value brought into its range, a
            // prompt longer than the model reads), in the output clients keep with the images.
            if (!notices.isEmpty()) {
                ojson said = ojson::array();
                for (const QString& notice : notices)
                    said.push_back(notice.toStdString());
                result["notices"] = said;
            }
            outputs[output.nodeId] = result;
            events_.executed(output.nodeId, result);
        }
        return outputs;
    }

private:
    void stopIfInterrupted() const
    {
        if (cancellation_.isCancelled())
            throw RunInterrupted();
    }

    void report(const std::string& id)
    {
        if (reported_.insert(id).second)
            events_.executing(id);
    }

    // The nodes `id` reads that were not reported yet, each after what it reads.
    void reportInputs(const std::string& id)
    {
        std::vector<std::pair<std::string, std::size_t>> stack{{id, 0}};
        std::set<std::string> visiting{id};
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            const auto found = plan_.inputsOf.find(node);
            if (found != plan_.inputsOf.end() && next < found->second.size()) {
                const auto target = found->second[next++];
                if (!reported_.count(target) && visiting.insert(target).second)
                    stack.emplace_back(target, 0);
                continue;
            }
            if (node != id)
                report(node);
            stack.pop_back();
        }
    }

    QImage loaded(const QString& file)
    {
        return readInputImage(folders_.input / file.toStdString());
    }

    QImage mask(const MaskRef& source)
    {
        QImage out;
        switch (source->kind) {
        case MaskSource::Kind::imageAlpha:
        case MaskSource::Kind::channel: {
            const auto picture = loaded(source->file).convertToFormat(QImage::Format_ARGB32);
            out = QImage(picture.size(), QImage::Format_Grayscale8);
            for (int y = 0; y < picture.height(); ++y) {
                const auto* in = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
                auto* row = out.scanLine(y);
                for (int x = 0; x < picture.width(); ++x) {
                    const QRgb pixel = in[x];
                    switch (source->kind == MaskSource::Kind::imageAlpha ? 0 : source->channel) {
                    case 0: row[x] = static_cast<uchar>(255 - qAlpha(pixel)); break;
                    case 1: row[x] = static_cast<uchar>(qRed(pixel)); break;
                    case 2: row[x] = static_cast<uchar>(qGreen(pixel)); break;
                    default: row[x] = static_cast<uchar>(qBlue(pixel)); break;
                    }
                }
            }
            report(source->nodeId);
            break;
        }
        case MaskSource::Kind::padding: {
            const auto& pad = *source->padded;
            const auto original = image(pad.source);
            out = paddingMask(firstPicture(original, pad.nodeId).image.size(), pad);
            report(source->nodeId);
            break;
        }
        }
        return out;
    }

    std::vector<GeneratedImage> image(const ImageRef& source)
    {
        if (auto found = images_.find(source->nodeId); found != images_.end())
            return found->second;
        std::vector<GeneratedImage> made;
        switch (source->kind) {
        case ImageSource::Kind::loaded:
            made.push_back({loaded(source->file).convertToFormat(QImage::Format_RGB32), {}});
            break;
        case ImageSource::Kind::generated:
            made = generate(*source->sampler);
            break;
        case ImageSource::Kind::scaled:
            for (auto item : image(source->source)) {
                item.image = scaledImage(item.image, *source);
                made.push_back(std::move(item));
            }
            break;
        case ImageSource::Kind::modelUpscaled:
            for (const auto& item : image(source->source)) {
                reportInputs(source->nodeId);
                report(source->nodeId);
                auto enlarged = backend_.upscale(item.image, source->upscaleModel, cancellation_);
                stopIfInterrupted();
                const auto recipe = item.parameters.isEmpty() ? QString() : upscaledRecipe(item.parameters, enlarged.size(), source->upscaleModel);
                made.push_back({std::move(enlarged), recipe});
            }
            break;
        case ImageSource::Kind::padded:
            for (auto item : image(source->source)) {
                item.image = paddedImage(item.image, *source);
                made.push_back(std::move(item));
            }
            break;
        }
        reportInputs(source->nodeId);
        report(source->nodeId);
        images_[source->nodeId] = made;
        return made;
    }

    std::vector<GeneratedImage> generate(const SamplerPlan& sampler)
    {
        GenerationSettings job = sampler.job;
        for (std::size_t i = 0; i < sampler.controlImages.size(); ++i)
            job.controlNets[i].image = firstPicture(image(sampler.controlImages[i]), sampler.controlImages[i]->nodeId).image;
        // Every step shows its picture, as ComfyUI's previews do, when the server sends them. Steps
        // left to the model are at most the most a run takes; preparation brings the previews to them.
        job.previews = input_.previews ? job.steps.value_or(static_cast<int>(SamplingRanges::stepsMaximum(false))) : 0;
        job.previewDrawing = input_.previewDrawing;
        std::vector<QImage> startingImages;
        if (sampler.startingImage)
            for (const auto& item : image(sampler.startingImage))
                startingImages.push_back(item.image);
        QImage maskImage;
        if (sampler.mask)
            maskImage = mask(sampler.mask);
        reportInputs(sampler.nodeId);
        report(sampler.nodeId);
        stopIfInterrupted();

        const auto onStep = [&](const StepReport& step) {
            std::string node = sampler.nodeId;
            if (step.pass > 0 && !sampler.hiresSamplerNode.empty()) {
                report(sampler.hiresUpscaleNode);
                report(sampler.hiresSamplerNode);
                node = sampler.hiresSamplerNode;
            }
            events_.progress(node, step.step, step.stepCount);
            if (!step.preview.isNull())
                events_.preview(step.preview);
        };
        std::vector<GeneratedImage> made;
        const auto runOnce = [&](const QImage& starting) {
            GenerationSettings one = job;
            if (!starting.isNull()) {
                // The run takes the picture's size.
                one.startingImage = starting;
                one.size.reset();
                if (!maskImage.isNull()) {
                    auto fitted = maskImage.size() == starting.size() ? maskImage : maskImage.scaled(starting.size());
                    one.maskImage = sampler.growMask > 0 ? grownMask(fitted, sampler.growMask) : fitted;
                }
            }
            // Pictures the safe-content filter withheld are missing here, as an empty output is
            // in ComfyUI.
            auto images = backend_.generate(one, onStep, cancellation_);
            stopIfInterrupted();
            for (auto& item : images)
                made.push_back(std::move(item));
        };
        if (startingImages.empty())
            runOnce({});
        for (const auto& starting : startingImages)
            runOnce(starting);
        if (!sampler.hiresSamplerNode.empty()) {
            report(sampler.hiresUpscaleNode);
            report(sampler.hiresSamplerNode);
        }
        return made;
    }

    ojson save(const GeneratedImage& made, const OutputPlan& output)
    {
        fs::path folder = output.save ? folders_.output : folders_.temp;
        QString prefix = output.save ? output.filenamePrefix : QStringLiteral("ComfyUI_temp_");
        if (!output.save)
            for (int i = 0; i < 5; ++i)
                prefix += QChar('a' + static_cast<int>(QRandomGenerator::global()->bounded(26)));
        // The prefix may name subfolders, which stay inside the output folder.
        QString subfolder;
        QString name = prefix;
        if (const auto slash = prefix.lastIndexOf('/'); slash >= 0) {
            subfolder = prefix.left(slash);
            name = prefix.mid(slash + 1);
        }
        const auto base = fs::weakly_canonical(folder);
        const auto target = fs::weakly_canonical(base / subfolder.toStdString());
        const auto relative = target.lexically_relative(base);
        if (relative.empty() || *relative.begin() == "..")
            throw GenerationFailure("Saving image outside the output folder is not allowed.");
        if (name.isEmpty() || name.contains(QChar(0)))
            name = QStringLiteral("ComfyUI");
        fs::create_directories(target);
        int counter = 0;
        const QRegularExpression numbered("^" + QRegularExpression::escape(name) + "_(\\d+)_");
        for (const auto& entry : fs::directory_iterator(target)) {
            const auto match = numbered.match(QString::fromStdString(entry.path().filename().string()));
            if (match.hasMatch())
                counter = std::max(counter, match.captured(1).toInt());
        }

        QByteArray png = pngBytes(made.image);
        // Inserted one after another behind the header: the last inserted comes first.
        std::vector<std::pair<QString, QString>> texts;
        if (!made.parameters.isEmpty())
            texts.emplace_back(QStringLiteral("parameters"), made.parameters);
        texts.emplace_back(QStringLiteral("prompt"), QString::fromStdString(input_.graph.dump()));
        if (input_.extraData.is_object() && input_.extraData.contains("extra_pnginfo") && input_.extraData["extra_pnginfo"].is_object())
            for (const auto& [key, value] : input_.extraData["extra_pnginfo"].items())
                texts.emplace_back(QString::fromStdString(key), QString::fromStdString(value.dump()));
        for (auto text = texts.rbegin(); text != texts.rend(); ++text)
            if (auto withText = withPngTextChunk(png, text->first, text->second))
                png = *withText;
        const auto fileName = placeNumbered(target, name, counter + 1, png);
        return {{"filename", fileName.toStdString()},
                {"subfolder", relative == "." ? std::string() : relative.generic_string()},
                {"type", output.save ? "output" : "temp"}};
    }

    const PromptRunInput& input_;
    const PromptPlan& plan_;
    GenerationBackend& backend_;
    const ServerFolders& folders_;
    RunEvents& events_;
    StableDiffusion::CancellationToken cancellation_;
    std::set<std::string> reported_;
    std::map<std::string, std::vector<GeneratedImage>> images_;
};

}  // namespace

QImage readInputImage(const fs::path& file)
{
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull())
        throw GenerationFailure("Cannot read the input image " + file.filename().string() + ": " + reader.errorString().toStdString());
    return image;
}

QImage grownMask(const QImage& mask, int pixels)
{
    const auto source = mask.convertToFormat(QImage::Format_Grayscale8);
    const int width = source.width();
    const int height = source.height();
    QImage across(source.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        const auto* in = source.constScanLine(y);
        auto* out = across.scanLine(y);
        for (int x = 0; x < width; ++x) {
            uchar value = 0;
            for (int dx = std::max(0, x - pixels); dx <= std::min(width - 1, x + pixels); ++dx)
                value = std::max(value, in[dx]);
            out[x] = value;
        }
    }
    QImage grown(source.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        auto* out = grown.scanLine(y);
        for (int x = 0; x < width; ++x) {
            uchar value = 0;
            for (int dy = std::max(0, y - pixels); dy <= std::min(height - 1, y + pixels); ++dy)
                value = std::max(value, across.constScanLine(dy)[x]);
            out[x] = value;
        }
    }
    return grown;
}

ojson runPrompt(const PromptRunInput& input, GenerationBackend& backend, const ServerFolders& folders, RunEvents& events,
                const StableDiffusion::CancellationToken& cancellation)
{
    Runner runner(input, backend, folders, events, cancellation);
    return runner.run();
}

}  // namespace Kavro::Server
