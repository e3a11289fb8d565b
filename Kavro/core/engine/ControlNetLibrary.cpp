#include "core/engine/ControlNetLibrary.h"

#include "core/request/SamplingRanges.h"

#include "core/common/BackgroundWork.h"
#include "core/common/ImageHandle.h"

#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/TextualInversionFile.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Kavro {

namespace fs = std::filesystem;
using StableDiffusion::CheckpointImportError;

namespace {

constexpr const char* controlNetSettingsFileName = "ControlNetSettings.json";

// A name the folder can hold as NAME.mlmodelc: no separators, no "..", not hidden.
bool plainControlNetName(const QString& name) {
    return !name.trimmed().isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QStringLiteral("..")) && !name.startsWith(QLatin1Char('.')) && !name.contains(QChar(0));
}

QString controlNetText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

fs::path controlImageFile(const fs::path& folder, const QString& name) {
    return folder / (name.toStdString() + ".control.png");
}

QJsonObject readControlNetJson(const fs::path& file) {
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly) || in.size() > (1 << 20)) return {};
    return QJsonDocument::fromJson(in.readAll()).object();
}

}  // namespace

ControlNetLibrary::ControlNetLibrary(fs::path folder) : folder_(std::move(folder)) {}

std::vector<ControlNetLibrary::Entry> ControlNetLibrary::entries() const {
    const auto settings = readSettings();
    std::vector<Entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const fs::path model = it->path();
        if (model.extension() != ".mlmodelc" || model.filename().string().starts_with(".")) continue;
        const QJsonObject imported = readControlNetJson(model / "ImportedModel.json");
        if (!imported.value(QStringLiteral("controlNet")).toBool(false)) continue;
        Entry entry;
        entry.name = QString::fromStdString(model.stem().string());
        entry.family = imported.value(QStringLiteral("architecture")).toString();
        entry.hash = imported.value(QStringLiteral("modelHash")).toString();
        if (const auto found = settings.find(entry.name); found != settings.end()) entry.settings = found->second;
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

ControlNetLibrary::Entry ControlNetLibrary::add(const fs::path& input, const QString& name,
                                                const std::function<bool(const StableDiffusion::CheckpointImportProgress&)>& progress,
                                                const StableDiffusion::CancellationToken& cancellation) {
    if (!plainControlNetName(name)) {
        throw CheckpointImportError(CheckpointImportError::Kind::outputExists, "\"" + name.toStdString() + "\" cannot name a ControlNet");
    }
    StableDiffusion::CheckpointImportOptions options;
    options.name = name.toStdString();
    options.check = StableDiffusion::importPrecisionCheck();
    options.cancellation = cancellation;
    // A checkpoint given here is refused before anything is converted.
    const auto summary = StableDiffusion::inspectCheckpoint(controlNetInput(input), options);
    if (!summary.controlNet) {
        throw CheckpointImportError(CheckpointImportError::Kind::notACheckpoint,
                                    input.filename().string() + " is a whole model, not a ControlNet: add it as a model instead");
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    const auto imported =
        StableDiffusion::importCheckpoint(controlNetInput(input), folder_ / (name.toStdString() + ".mlmodelc"), options, progress);
    for (auto& entry : entries()) {
        if (entry.name != name) continue;
        entry.importNote = QString::fromStdString(imported.note);
        return entry;
    }
    throw std::runtime_error("The imported ControlNet is not in " + folder_.string());
}

namespace {

// The weight file of a ControlNet folder: "diffusion_pytorch_model.safetensors", ".fp16…", ".bf16…",
// or its pickled ".bin".
bool isFolderWeightFile(const fs::path& file) {
    const std::string name = file.filename().string();
    return name.starts_with("diffusion_pytorch_model.") && (file.extension() == ".safetensors" || file.extension() == ".bin");
}

// The last part of the name a folder's config.json gives its model ("lllyasviel/control_v11f1p_sd15_depth").
QString configuredName(const fs::path& folder) {
    const QJsonObject config = readControlNetJson(folder / "config.json");
    QString name = config.value(QStringLiteral("_name_or_path")).toString().trimmed();
    while (name.endsWith(QLatin1Char('/'))) name.chop(1);
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

fs::path ControlNetLibrary::controlNetInput(const fs::path& input) {
    std::error_code error;
    if (input.filename() == "config.json" || (isFolderWeightFile(input) && fs::exists(input.parent_path() / "config.json", error))) {
        return input.parent_path();
    }
    return input;
}

QString ControlNetLibrary::nameFor(const fs::path& given) const {
    const fs::path input = controlNetInput(given);
    std::error_code error;
    QString name;
    if (fs::is_directory(input, error)) {
        name = QString::fromStdString(input.filename().string());
        if (name.compare(QStringLiteral("controlnet"), Qt::CaseInsensitive) == 0 || name.isEmpty()) {
            if (const QString configured = configuredName(input); plainControlNetName(configured)) name = configured;
        }
    } else {
        name = QString::fromStdString(input.stem().string());
        for (const auto* precision : {".fp16", ".bf16", ".fp32"}) {
            if (name.endsWith(QLatin1String(precision))) name.chop(int(std::strlen(precision)));
        }
    }
    name = name.trimmed();
    if (!plainControlNetName(name)) name = QStringLiteral("ControlNet");
    const auto taken = [&](const QString& candidate) {
        for (const auto& entry : entries()) {
            if (entry.name.compare(candidate, Qt::CaseInsensitive) == 0) return true;
        }
        std::error_code missing;
        return fs::exists(folder_ / (candidate.toStdString() + ".mlmodelc"), missing);
    };
    if (!taken(name)) return name;
    for (int n = 2;; ++n) {
        const QString candidate = name + QStringLiteral(" %1").arg(n);
        if (!taken(candidate)) return candidate;
    }
}

std::function<void()> ControlNetLibrary::addingWork(ControlNetLibrary* library, fs::path input, QString name,
                                                    StableDiffusion::CancellationToken cancellation,
                                                    std::function<void(const StableDiffusion::CheckpointImportProgress&)> step,
                                                    std::function<void(const QString& error, const QString& note)> done) {
    return [library, input = std::move(input), name = std::move(name), cancellation, step = std::move(step),
            done = std::move(done)] {
        const auto tracking = BackgroundWork::track(cancellation);
        QString error, note;
        try {
            note = library->add(
                           input, name,
                           [&](const StableDiffusion::CheckpointImportProgress& progress) {
                               if (step) step(progress);
                               return !cancellation.isCancelled();
                           },
                           cancellation)
                       .importNote;
        } catch (const std::exception& failed) {
            error = cancellation.isCancelled() ? QString() : QString::fromStdString(failed.what());
        }
        done(error, note);
    };
}

void ControlNetLibrary::remove(const QString& name) {
    if (!plainControlNetName(name)) return;
    std::error_code error;
    fs::remove_all(folder_ / (name.toStdString() + ".mlmodelc"), error);
    fs::remove(controlImageFile(folder_, name), error);
    auto settings = readSettings();
    if (settings.erase(name) > 0) writeSettings(settings);
}

void ControlNetLibrary::setSettings(const QString& name, Settings settings) {
    // Not a number would be kept as null and read back as the default: the default it is.
    if (!std::isfinite(settings.weight)) settings.weight = 1.0;
    if (!std::isfinite(settings.guidanceStart)) settings.guidanceStart = 0.0;
    if (!std::isfinite(settings.guidanceEnd)) settings.guidanceEnd = 1.0;
    settings.weight = SamplingRanges::controlNetWeight.clamped(settings.weight);
    settings.guidanceStart = SamplingRanges::controlNetGuidance.clamped(settings.guidanceStart);
    settings.guidanceEnd = std::clamp(settings.guidanceEnd, settings.guidanceStart, SamplingRanges::controlNetGuidance.maximum);
    settings.lowThreshold = std::clamp(settings.lowThreshold, 1, 255 * 8);
    settings.highThreshold = std::clamp(settings.highThreshold, 1, 255 * 8);
    auto all = readSettings();
    all[name] = settings;
    writeSettings(all);
}

QImage ControlNetLibrary::controlImage(const QString& name) const {
    if (!plainControlNetName(name)) return {};
    const fs::path file = controlImageFile(folder_, name);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    return QImage(QString::fromStdString(file.string()), "PNG");
}

void ControlNetLibrary::setControlImage(const QString& name, const QImage& image) {
    if (!plainControlNetName(name)) return;
    const fs::path file = controlImageFile(folder_, name);
    std::error_code error;
    if (image.isNull()) {
        fs::remove(file, error);
        return;
    }
    fs::create_directories(folder_, error);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "PNG") || !out.commit()) {
        throw std::runtime_error("Cannot write " + file.string());
    }
}

QImage ControlNetLibrary::preparedControlImage(const QImage& image, const StableDiffusion::ControlImageSettings& settings,
                                               QSize size) {
    if (image.isNull() || size.isEmpty()) return {};
    const auto converted = cgImageFromImage(image);
    if (!converted) return {};
    const ImageHandle handle =
        imageFromCGImage(StableDiffusion::preparedControlImage(*converted, settings, size.width(), size.height()));
    return handle ? *handle : QImage();
}

QString ControlNetLibrary::misfit(const Entry& entry, const QString& family) {
    if (entry.family == family) return {};
    return QStringLiteral("For %1 models").arg(entry.family.isEmpty() ? QStringLiteral("other") : entry.family);
}

QString ControlNetLibrary::modelFamily(const fs::path& modelFolder) {
    if (modelFolder.empty()) return {};
    const QString imported = readControlNetJson(modelFolder / "ImportedModel.json").value(QStringLiteral("architecture")).toString();
    if (!imported.isEmpty()) return imported;
    const auto architecture = StableDiffusion::embeddingArchitectureOf(modelFolder);
    return architecture ? controlNetText(StableDiffusion::displayName(*architecture)) : QString();
}

ControlNetLibrary::Choice ControlNetLibrary::choose(const QString& family) const {
    std::vector<Entry> chosen;
    for (const auto& entry : entries()) {
        if (entry.settings.enabled && misfit(entry, family).isEmpty()) chosen.push_back(entry);
    }
    return choiceOf(chosen);
}

ControlNetLibrary::Choice ControlNetLibrary::choiceOf(const std::vector<Entry>& entries) {
    Choice choice;
    for (const auto& entry : entries) {
        const Settings& s = entry.settings;
        choice.names.push_back(entry.name.toStdString());
        choice.guidance.push_back({static_cast<float>(s.weight), static_cast<float>(s.guidanceStart), static_cast<float>(s.guidanceEnd),
                                   static_cast<const StableDiffusion::ControlImageSettings&>(s)});
        ControlNetRecipeUnit unit;
        unit.module = controlNetText(StableDiffusion::moduleName(s.preprocessor));
        unit.model = entry.name;
        unit.hash = entry.hash;
        unit.weight = s.weight;
        unit.resizeMode = controlNetText(StableDiffusion::displayName(s.resizeMode));
        if (s.preprocessor == StableDiffusion::ControlPreprocessor::canny) {
            unit.thresholdA = s.lowThreshold;
            unit.thresholdB = s.highThreshold;
        }
        unit.guidanceStart = s.guidanceStart;
        unit.guidanceEnd = s.guidanceEnd;
        unit.processorResolution = s.processorResolution;
        choice.recipe.push_back(std::move(unit));
    }
    return choice;
}

std::map<QString, ControlNetLibrary::Settings> ControlNetLibrary::readSettings() const {
    std::map<QString, Settings> settings;
    const QJsonObject all = readControlNetJson(folder_ / controlNetSettingsFileName);
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        Settings s;
        s.enabled = entry.value(QStringLiteral("enabled")).toBool(false);
        s.weight = SamplingRanges::controlNetWeight.clamped(entry.value(QStringLiteral("weight")).toDouble(1.0));
        s.guidanceStart = SamplingRanges::controlNetGuidance.clamped(entry.value(QStringLiteral("guidanceStart")).toDouble(0.0));
        s.guidanceEnd = std::clamp(entry.value(QStringLiteral("guidanceEnd")).toDouble(1.0), s.guidanceStart,
                                   SamplingRanges::controlNetGuidance.maximum);
        s.resizeMode = StableDiffusion::controlImageResizeModeNamed(entry.value(QStringLiteral("resizeMode")).toString().toStdString())
                           .value_or(StableDiffusion::ControlImageResizeMode::cropAndResize);
        s.preprocessor = StableDiffusion::controlPreprocessorNamed(entry.value(QStringLiteral("preprocessor")).toString().toStdString())
                             .value_or(StableDiffusion::ControlPreprocessor::none);
        s.lowThreshold = std::clamp(entry.value(QStringLiteral("lowThreshold")).toInt(100), 1, 255 * 8);
        s.highThreshold = std::clamp(entry.value(QStringLiteral("highThreshold")).toInt(200), 1, 255 * 8);
        settings[it.key()] = s;
    }
    return settings;
}

void ControlNetLibrary::writeSettings(const std::map<QString, Settings>& settings) const {
    QJsonObject all;
    for (const auto& [name, s] : settings) {
        all.insert(name, QJsonObject{{QStringLiteral("enabled"), s.enabled},
                                     {QStringLiteral("weight"), s.weight},
                                     {QStringLiteral("guidanceStart"), s.guidanceStart},
                                     {QStringLiteral("guidanceEnd"), s.guidanceEnd},
                                     {QStringLiteral("resizeMode"), controlNetText(StableDiffusion::displayName(s.resizeMode))},
                                     {QStringLiteral("preprocessor"), controlNetText(StableDiffusion::moduleName(s.preprocessor))},
                                     {QStringLiteral("lowThreshold"), s.lowThreshold},
                                     {QStringLiteral("highThreshold"), s.highThreshold}});
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    QSaveFile file(QString::fromStdString((folder_ / controlNetSettingsFileName).string()));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(all).toJson());
        if (!file.commit()) throw std::runtime_error("Cannot write " + (folder_ / controlNetSettingsFileName).string());
    }
}

}  // namespace Kavro
