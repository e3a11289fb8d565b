#include "core/engine/VAELibrary.h"
#include "core/engine/LibraryNames.h"

#include <StableDiffusion/AutoencoderImporter.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace Kavro {

namespace fs = std::filesystem;
using StableDiffusion::AutoencoderFamily;

namespace {

constexpr const char* choicesFileName = "VAEChoices.json";

QJsonObject readJson(const fs::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly) || in.size() > (1 << 20))
        return {};
    return QJsonDocument::fromJson(in.readAll()).object();
}

}  // namespace

VAELibrary::VAELibrary(fs::path folder) : folder_(std::move(folder)) {}

fs::path VAELibrary::folderNamed(const QString& name) const
{
    if (!isPlainEntryName(name))
        return {};
    const fs::path folder = folder_ / name.toStdString();
    std::error_code error;
    return fs::symlink_status(folder, error).type() == fs::file_type::directory ? folder : fs::path();
}

std::vector<VAELibrary::Entry> VAELibrary::entries() const
{
    std::vector<Entry> entries;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder_, error)) {
        const QString name = QString::fromStdString(item.path().filename().string());
        if (!isPlainEntryName(name) || item.symlink_status(error).type() != fs::file_type::directory)
            continue;
        const QJsonObject description = readJson(item.path() / StableDiffusion::autoencoderDescriptionFile);
        if (description.isEmpty())
            continue;  // not (yet) an imported VAE
        Entry entry;
        entry.name = name;
        entry.family = description.value(QStringLiteral("family")).toString();
        entry.hash = description.value(QStringLiteral("hash")).toString();
        entry.source = description.value(QStringLiteral("source")).toString();
        entry.folder = item.path();
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name.compare(b.name, Qt::CaseInsensitive) < 0; });
    return entries;
}

std::optional<VAELibrary::Entry> VAELibrary::entry(const QString& name) const
{
    if (name.trimmed().isEmpty())
        return std::nullopt;
    for (auto& entry : entries()) {
        if (entry.name.compare(name, Qt::CaseInsensitive) == 0 || entry.source.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return std::nullopt;
}

std::optional<VAELibrary::Entry> VAELibrary::entryWithHash(const QString& hash) const
{
    if (hash.size() < 8)
        return std::nullopt;
    for (auto& entry : entries()) {
        if (entry.hash.startsWith(hash, Qt::CaseInsensitive))
            return entry;
    }
    return std::nullopt;
}

VAELibrary::Entry VAELibrary::add(const fs::path& file, const StableDiffusion::CancellationToken& cancellation,
                                  std::function<void(const StableDiffusion::CheckpointImportProgress&)> progress)
{
    const QString name = nameFor(file);
    if (!isPlainEntryName(name)) {
        throw StableDiffusion::CheckpointImportError(StableDiffusion::CheckpointImportError::Kind::outputExists,
                                                     "\"" + name.toStdString() + "\" cannot name a VAE");
    }
    if (entry(name)) {
        throw StableDiffusion::CheckpointImportError(StableDiffusion::CheckpointImportError::Kind::outputExists,
                                                     "A VAE named \"" + name.toStdString() + "\" is there already");
    }
    StableDiffusion::AutoencoderImportOptions options;
    options.name = name.toStdString();
    options.cancellation = cancellation;
    options.progress = std::move(progress);
    StableDiffusion::importAutoencoder(file, folder_ / name.toStdString(), options);
    if (auto added = entry(name))
        return *added;
    throw std::runtime_error("The imported VAE is not in " + folder_.string());
}

void VAELibrary::remove(const QString& name)
{
    const fs::path folder = folderNamed(name);
    if (folder.empty())
        return;
    std::error_code error;
    fs::remove_all(folder, error);
    QJsonObject choices = readJson(folder_ / choicesFileName);
    for (const QString& model : choices.keys())
        if (choices.value(model).toString() == name)
            choices.remove(model);
    QSaveFile out(QString::fromStdString((folder_ / choicesFileName).string()));
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(choices).toJson());
        out.commit();
    }
}

QString VAELibrary::chosenFor(const QString& modelKey) const
{
    const QString chosen = readJson(folder_ / choicesFileName).value(modelKey).toString();
    // One removed since counts as none: the model's own runs.
    return entry(chosen) ? chosen : QString();
}

void VAELibrary::choose(const QString& modelKey, const QString& vae)
{
    QJsonObject choices = readJson(folder_ / choicesFileName);
    if (vae.isEmpty())
        choices.remove(modelKey);
    else
        choices.insert(modelKey, vae);
    std::error_code error;
    fs::create_directories(folder_, error);
    QSaveFile out(QString::fromStdString((folder_ / choicesFileName).string()));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(choices).toJson()) < 0 || !out.commit())
        throw std::runtime_error("Cannot keep the VAE choice in " + folder_.string());
}

AutoencoderFamily VAELibrary::familyFor(PipelineModelKind kind)
{
    switch (kind) {
    case PipelineModelKind::sdxl: return AutoencoderFamily::stableDiffusionXL;
    case PipelineModelKind::sd3: return AutoencoderFamily::stableDiffusion3;
    case PipelineModelKind::sd: break;
    }
    return AutoencoderFamily::stableDiffusion;
}

QString VAELibrary::misfit(const Entry& entry, PipelineModelKind kind)
{
    const QString model = QString::fromUtf8(StableDiffusion::displayName(familyFor(kind)));
    if (entry.family == model)
        return {};
    return QStringLiteral("The VAE \"%1\" is for %2 models, not for %3 ones").arg(entry.name, entry.family, model);
}

std::shared_ptr<const StableDiffusion::Autoencoder> VAELibrary::load(const QString& name, PipelineModelKind kind,
                                                                     const StableDiffusion::MLModelConfiguration& configuration) const
{
    const auto found = entry(name);
    if (!found) {
        QStringList names;
        for (const auto& each : entries())
            names << each.name;
        throw VAEChoiceError(QStringLiteral("No VAE named \"%1\" has been added%2")
                                 .arg(name, names.isEmpty() ? QStringLiteral(" (none has)")
                                                            : QStringLiteral("; there are: ") + names.join(QStringLiteral(", ")))
                                 .toStdString());
    }
    if (const QString why = misfit(*found, kind); !why.isEmpty())
        throw VAEChoiceError(why.toStdString());
    try {
        return std::make_shared<const StableDiffusion::Autoencoder>(found->folder, configuration);
    } catch (const StableDiffusion::AutoencoderFolderError& error) {
        throw VAEChoiceError(QStringLiteral("The VAE \"%1\" cannot be read: %2").arg(found->name, QString::fromUtf8(error.what())).toStdString());
    }
}

}  // namespace Kavro
