#include "core/engine/PreviewDecoderLibrary.h"
#include "core/engine/LibraryNames.h"

#include <StableDiffusion/TinyDecoderImporter.h>

#include <algorithm>

namespace Kavro {

namespace fs = std::filesystem;
using StableDiffusion::CheckpointImportError;

namespace {

constexpr const char* suffix = ".mlmodelc";

}  // namespace

PreviewDecoderLibrary::PreviewDecoderLibrary(fs::path folder) : folder_(std::move(folder)) {}

std::vector<PreviewDecoderLibrary::Entry> PreviewDecoderLibrary::entries() const
{
    std::vector<Entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const fs::path model = it->path();
        if (model.extension() != suffix || model.filename().string().starts_with("."))
            continue;
        if (const auto info = StableDiffusion::TinyDecoder::describe(model))
            entries.push_back({QString::fromStdString(model.stem().string()), info->family, model});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

PreviewDecoderLibrary::Entry PreviewDecoderLibrary::add(const fs::path& input, const QString& name,
                                                        std::optional<StableDiffusion::TinyDecoderFamily> family)
{
    if (!isPlainEntryName(name))
        throw CheckpointImportError(CheckpointImportError::Kind::outputExists, "\"" + name.toStdString() + "\" cannot name a preview decoder");
    for (const auto& entry : entries())
        if (entry.name.compare(name, Qt::CaseInsensitive) == 0)
            throw CheckpointImportError(CheckpointImportError::Kind::outputExists, "A preview decoder named \"" + name.toStdString() + "\" is there already");
    const fs::path output = folder_ / (name.trimmed().toStdString() + suffix);
    const auto summary = StableDiffusion::importTinyDecoder(input, output, family);
    return {name.trimmed(), summary.info.family, output};
}

QString PreviewDecoderLibrary::nameFor(const fs::path& input) const
{
    std::error_code error;
    QString name;
    const std::string file = input.filename().string();
    if (fs::is_directory(input, error))
        name = QString::fromStdString(input.filename().string());
    else if (file == "config.json" || file.starts_with("diffusion_pytorch_model"))
        name = QString::fromStdString(input.parent_path().filename().string());
    else
        name = QString::fromStdString(file.substr(0, file.find('.')));
    name = name.trimmed();
    if (!isPlainEntryName(name))
        name = QStringLiteral("Preview decoder");
    const auto taken = [&](const QString& candidate) {
        std::error_code missing;
        return fs::exists(folder_ / (candidate.toStdString() + suffix), missing);
    };
    if (!taken(name))
        return name;
    for (int n = 2;; ++n)
        if (const QString candidate = name + QStringLiteral(" %1").arg(n); !taken(candidate))
            return candidate;
}

void PreviewDecoderLibrary::remove(const QString& name)
{
    if (!isPlainEntryName(name))
        return;
    std::error_code error;
    fs::remove_all(folder_ / (name.toStdString() + suffix), error);
}

QString PreviewDecoderLibrary::modelsOf(StableDiffusion::TinyDecoderFamily family)
{
    switch (family) {
    case StableDiffusion::TinyDecoderFamily::stableDiffusion:
        return QStringLiteral("Stable Diffusion 1.x and 2.x");
    case StableDiffusion::TinyDecoderFamily::stableDiffusionXL:
        return QStringLiteral("Stable Diffusion XL");
    case StableDiffusion::TinyDecoderFamily::stableDiffusion3:
        return QStringLiteral("Stable Diffusion 3");
    }
    return {};
}

std::optional<PreviewDecoderLibrary::Entry> PreviewDecoderLibrary::decoderFor(StableDiffusion::TinyDecoderFamily family) const
{
    for (auto& entry : entries())
        if (entry.family == family)
            return entry;
    return std::nullopt;
}

}  // namespace Kavro
