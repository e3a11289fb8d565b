#include "headless/HeadlessCatalogue.h"

#include "core/catalogue/ModelCatalogue.h"
#include "core/engine/BundledModels.h"
#include "core/engine/HiresSettings.h"
#include "core/engine/ImageHelpers.h"
#include "core/preparation/InstalledModelFolder.h"
#include "core/preparation/ModelImport.h"
#include "core/recipes/RunRecipe.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <set>

namespace Kavro {

namespace fs = std::filesystem;

namespace {

PipelineModelKind kindOf(const ModelInfo& model)
{
    // The loader's order of tests.
    return model.isXL ? PipelineModelKind::sdxl : model.isSD3 ? PipelineModelKind::sd3 : PipelineModelKind::sd;
}

QString shownName(const ModelInfo& model)
{
    return QString::fromStdString(model.modelShortName.empty() ? model.modelId : model.modelShortName);
}

InstalledModel installed(const ModelInfo& model, fs::path folder)
{
    InstalledModel entry;
    entry.name = shownName(model);
    entry.model = model;
    entry.folder = std::move(folder);
    entry.kind = kindOf(model);
    // The size the app makes for the package that loads; an imported model's one folder serves
    // every variant.
    const bool original = model.isUserModel || entry.folder.filename().string() == model.packageName(AttentionVariant::original);
    OutputSizeSettings size;
    if (model.customSize)
        size.customSize = QSizeF(model.customSize->width, model.customSize->height);
    size.isXL = model.isXL || model.isSD3;
    size.runsOriginalPackage = original;
    entry.ownSize = outputImageSize(size).toSize();
    entry.hash = recordedModelHash(entry.folder);
    return entry;
}

// A model id for a folder named freely: its letters, digits, "-" and "_", the rest as "-".
std::string idForFolder(const std::string& name)
{
    std::string id;
    for (const char c : name)
        id += isPathSafeName(std::string_view(&c, 1)) ? c : '-';
    return id.empty() ? std::string("model") : id;
}

template <class Entry, class NameOf>
std::optional<Entry> namedIn(const std::vector<Entry>& entries, const QString& name, NameOf nameOf)
{
    const QString wanted = name.trimmed();
    // The exact spelling first: two names may differ only in case.
    for (const Entry& entry : entries)
        if (nameOf(entry) == wanted)
            return entry;
    for (const Entry& entry : entries)
        if (nameOf(entry).compare(wanted, Qt::CaseInsensitive) == 0)
            return entry;
    return std::nullopt;
}

template <class Entry, class NameOf>
QString namesOf(const std::vector<Entry>& entries, NameOf nameOf)
{
    QStringList names;
    for (const Entry& entry : entries)
        names << QStringLiteral("\"%1\"").arg(nameOf(entry));
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

}  // namespace

AppPaths HeadlessCatalogue::appPaths(const std::optional<fs::path>& folder)
{
    const AppPaths fromEnvironment = AppPaths::fromEnvironment();
    if (!folder)
        return fromEnvironment;
    return AppPaths(fs::absolute(*folder), fromEnvironment.bundledModelsFolder());
}

HeadlessCatalogue::HeadlessCatalogue(AppPaths paths, DeviceProfile profile)
    : paths_(std::move(paths)), profile_(profile)
{
}

AppRunSettings HeadlessCatalogue::runSettings() const
{
    AppRunSettings settings = storedRunSettings(UserDefaults(paths_.defaultsFile()));
    if (!device_.empty())
        settings.device = device_;
    return settings;
}

std::vector<InstalledModel> HeadlessCatalogue::models() const
{
    const fs::path modelsFolder = paths_.sdModelsFolder();
    const AppRunSettings run = runSettings();
    auto defaults = std::make_shared<UserDefaults>(paths_.defaultsFile());
    const ModelCatalogue catalogue(ModelCatalogue::Parts{{}, profile_, defaults, modelsFolder});

    std::vector<InstalledModel> models;
    std::set<std::string> named;  // every package folder a list names, installed or not
    for (const ModelInfo& model : *catalogue.allModels()) {
        for (AttentionVariant variant : allAttentionVariants)
            named.insert(model.packageName(variant));
        const InstalledVariants variants = installedVariants(model, modelsFolder);
        if (!variants.any())
            continue;
        // The folder the app's loader would load with the app's compute units.
        const AttentionVariant variant = packageVariant(run.computeUnits, model, variants);
        models.push_back(installed(model, modelsFolder / model.packageName(variant)));
    }

    // Folders a tool imported into the models folder under names of their own.
    std::vector<fs::path> unlisted;
    std::error_code error;
    for (auto item = fs::directory_iterator(modelsFolder, error); !error && item != fs::directory_iterator();
         item.increment(error)) {
        const std::string name = item->path().filename().string();
        if (!name.starts_with(".") && !named.count(name) && isInstalledModelFolder(item->path()))
            unlisted.push_back(item->path());
    }
    std::sort(unlisted.begin(), unlisted.end());
    std::set<QString> taken;
    for (const InstalledModel& model : models)
        taken.insert(model.name.toLower());
    for (const fs::path& folder : unlisted) {
        std::optional<ModelInfo> model = importedModelOfFolder(folder, idForFolder(folder.filename().string()));
        if (!model)
            continue;  // no import wrote it: nothing says which kind of model it is
        InstalledModel entry = installed(*model, folder);
        // A name the lists already use stays theirs; the folder's own name tells this one apart.
        if (taken.count(entry.name.toLower()))
            entry.name = QString::fromStdString(folder.filename().string());
        if (!taken.insert(entry.name.toLower()).second)
            continue;
        models.push_back(std::move(entry));
    }
    return models;
}

std::vector<LoRALibrary::Entry> HeadlessCatalogue::loras() const { return LoRALibrary(paths_.loraFolder()).entries(); }

std::vector<VAELibrary::Entry> HeadlessCatalogue::vaes() const { return VAELibrary(paths_.vaeFolder()).entries(); }

QString HeadlessCatalogue::chosenVAE(const InstalledModel& model) const
{
    return VAELibrary(paths_.vaeFolder()).chosenFor(QString::fromStdString(model.model.modelId));
}

std::vector<InstalledEmbedding> HeadlessCatalogue::embeddings() const
{
    return EmbeddingLibrary(paths_.embeddingsFolder()).list();
}

std::vector<ControlNetLibrary::Entry> HeadlessCatalogue::controlNets() const
{
    return ControlNetLibrary(paths_.controlNetFolder()).entries();
}

std::vector<InstalledUpscaler> HeadlessCatalogue::upscalers() const
{
    std::vector<InstalledUpscaler> upscalers;
    const std::pair<const char*, UpscalerModel> bundled[] = {{"Real-ESRGAN", UpscalerModel::general},
                                                             {"Real-ESRGAN (Anime)", UpscalerModel::anime}};
    for (const auto& [name, model] : bundled) {
        const char* folder = model == UpscalerModel::general ? generalUpscalerModelName : animeUpscalerModelName;
        std::error_code error;
        if (fs::is_directory(bundledModelPath(paths_.bundledModelsFolder(), folder), error))
            upscalers.push_back({QString::fromLatin1(name), model, {}, 4});
    }
    for (const auto& added : UpscalerLibrary(paths_.upscalersFolder(), paths_.upscalerModelsFolder()).entries())
        if (added.architecture)
            upscalers.push_back({added.name, UpscalerModel::general, added.file, added.architecture->scale});
    return upscalers;
}

QStringList HeadlessCatalogue::upscalerNames() const
{
    QStringList names;
    for (const UpscalerModel model : {UpscalerModel::general, UpscalerModel::anime}) {
        std::error_code error;
        if (fs::is_directory(bundledModelPath(paths_.bundledModelsFolder(),
                                              model == UpscalerModel::general ? generalUpscalerModelName : animeUpscalerModelName),
                             error))
            names.push_back(model == UpscalerModel::general ? QStringLiteral("Real-ESRGAN") : QStringLiteral("Real-ESRGAN (Anime)"));
    }
    return names + UpscalerLibrary(paths_.upscalersFolder(), paths_.upscalerModelsFolder()).names();
}

std::optional<InstalledModel> HeadlessCatalogue::model(const QString& name) const
{
    const auto all = models();
    if (auto found = namedIn(all, name, [](const InstalledModel& model) { return model.name; }))
        return found;
    return namedIn(all, name, [](const InstalledModel& model) { return QString::fromStdString(model.model.modelId); });
}

std::optional<LoRALibrary::Entry> HeadlessCatalogue::lora(const QString& name) const
{
    return namedIn(loras(), name, [](const LoRALibrary::Entry& entry) { return entry.name; });
}

std::optional<ControlNetLibrary::Entry> HeadlessCatalogue::controlNet(const QString& name) const
{
    return namedIn(controlNets(), name, [](const ControlNetLibrary::Entry& entry) { return entry.name; });
}

std::optional<InstalledUpscaler> HeadlessCatalogue::upscaler(const QString& name) const
{
    const auto all = upscalers();
    if (auto found = namedIn(all, name, [](const InstalledUpscaler& upscaler) { return upscaler.name; }))
        return found;
    // ComfyUI's clients name an added one by its file.
    if (auto found = namedIn(all, name, [](const InstalledUpscaler& upscaler) {
            return upscaler.file.empty() ? QString() : QString::fromStdString(upscaler.file.filename().string());
        }))
        return found;
    const std::optional<UpscalerModel> model = bundledUpscalerNamed(name);
    if (!model)
        return std::nullopt;
    for (const InstalledUpscaler& upscaler : all)
        if (upscaler.file.empty() && upscaler.model == *model)
            return upscaler;
    return std::nullopt;
}

InstalledModel HeadlessCatalogue::requireModel(const QString& name) const
{
    if (auto found = model(name))
        return *found;
    throw HeadlessError(QStringLiteral("No installed model is named \"%1\"; installed: %2")
                            .arg(name, namesOf(models(), [](const InstalledModel& model) { return model.name; }))
                            .toStdString());
}

LoRALibrary::Entry HeadlessCatalogue::requireLoRA(const QString& name) const
{
    if (auto found = lora(name))
        return *found;
    throw HeadlessError(QStringLiteral("No LoRA is named \"%1\"; added: %2")
                            .arg(name, namesOf(loras(), [](const LoRALibrary::Entry& entry) { return entry.name; }))
                            .toStdString());
}

ControlNetLibrary::Entry HeadlessCatalogue::requireControlNet(const QString& name) const
{
    if (auto found = controlNet(name))
        return *found;
    throw HeadlessError(
        QStringLiteral("No ControlNet is named \"%1\"; added: %2")
            .arg(name, namesOf(controlNets(), [](const ControlNetLibrary::Entry& entry) { return entry.name; }))
            .toStdString());
}

InstalledUpscaler HeadlessCatalogue::requireUpscaler(const QString& name) const
{
    if (auto found = upscaler(name))
        return *found;
    throw HeadlessError(QStringLiteral("No upscaler is named \"%1\"; installed: %2")
                            .arg(name, namesOf(upscalers(), [](const InstalledUpscaler& upscaler) { return upscaler.name; }))
                            .toStdString());
}

}  // namespace Kavro
