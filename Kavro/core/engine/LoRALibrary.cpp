#include "core/engine/LoRALibrary.h"

#include "platform/FileSystem.h"

#include <StableDiffusion/MLModel.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kavro {

namespace fs = std::filesystem;

namespace {

constexpr const char* settingsFileName = "LoRASettings.json";

// LoRAs are kept as they came, pickled ones too: the web UI names a LoRA in a recipe by the hash
// of the file's own bytes.
constexpr const char* loraExtensions[] = {".safetensors", ".pt", ".ckpt", ".pth", ".bin"};

bool isLoRAFile(const fs::path& file)
{
    const std::string extension = lowerExtension(file);
    return std::any_of(std::begin(loraExtensions), std::end(loraExtensions), [&](const char* e) { return extension == e; });
}

QString nameOf(const fs::path& file) { return QString::fromStdString(file.stem().string()); }

}  // namespace

LoRALibrary::LoRALibrary(fs::path folder) : folder_(std::move(folder)) {}

fs::path LoRALibrary::fileNamed(const QString& name) const
{
    // Names come from prompts: only a plain name is a file here.
    if (name.isEmpty() || name.contains(u'/') || name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    std::error_code error;
    for (const char* extension : loraExtensions) {
        const fs::path file = folder_ / (name.toStdString() + extension);
        if (fs::is_regular_file(file, error))
            return file;
    }
    return {};
}

std::map<QString, LoRALibrary::Setting> LoRALibrary::readSettings() const
{
    std::map<QString, Setting> settings;
    QFile file(QString::fromStdString((folder_ / settingsFileName).string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return settings;
    const QJsonObject all = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        Setting setting;
        setting.enabled = entry.value(QStringLiteral("enabled")).toBool(false);
        setting.weight = std::clamp(entry.value(QStringLiteral("weight")).toDouble(1.0), lowestWeight, highestWeight);
        setting.hash = entry.value(QStringLiteral("hash")).toString();
        settings[it.key()] = setting;
    }
    return settings;
}

void LoRALibrary::writeSettings(const std::map<QString, Setting>& settings) const
{
    QJsonObject all;
    for (const auto& [name, setting] : settings) {
        QJsonObject entry{{QStringLiteral("enabled"), setting.enabled}, {QStringLiteral("weight"), setting.weight}};
        if (!setting.hash.isEmpty())
            entry.insert(QStringLiteral("hash"), setting.hash);
        all.insert(name, entry);
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    QSaveFile file(QString::fromStdString((folder_ / settingsFileName).string()));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(all).toJson());
        file.commit();
    }
}

std::map<QString, LoRALibrary::Setting> LoRALibrary::settingsWithHashes(const std::vector<QString>& names) const
{
    auto settings = readSettings();
    bool computed = false;
    for (const QString& name : names) {
        Setting& setting = settings[name];
        if (setting.hash.isEmpty() && !fileNamed(name).empty()) {
            setting.hash = shortFileHash(fileNamed(name));
            computed = computed || !setting.hash.isEmpty();
        }
    }
    if (computed)
        writeSettings(settings);
    return settings;
}

std::vector<LoRALibrary::Entry> LoRALibrary::entries() const
{
    std::vector<Entry> entries;
    std::vector<fs::path> files;
    std::vector<QString> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder_, error)) {
        if (item.is_regular_file(error) && isLoRAFile(item.path())) {
            files.push_back(item.path());
            names.push_back(nameOf(item.path()));
        }
    }
    const auto settings = settingsWithHashes(names);
    for (std::size_t i = 0; i < files.size(); ++i) {
        Entry entry;
        entry.name = names[i];
        entry.file = files[i];
        if (const auto found = settings.find(entry.name); found != settings.end()) {
            entry.enabled = found->second.enabled;
            entry.weight = found->second.weight;
            entry.hash = found->second.hash;
        }
        try {
            entry.summary = StableDiffusion::inspectLoRA(entry.file);
        } catch (const std::exception& e) {
            entry.problem = QString::fromStdString(e.what());
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name.localeAwareCompare(b.name) < 0; });
    return entries;
}

LoRALibrary::Entry LoRALibrary::add(const fs::path& file)
{
    Entry entry;
    entry.summary = StableDiffusion::inspectLoRA(file);  // throws for what cannot be used
    entry.name = nameOf(file);
    entry.file = folder_ / (file.stem().string() + (isLoRAFile(file) ? lowerExtension(file) : std::string(".safetensors")));
    std::error_code error;
    if (fs::exists(entry.file, error) || !fileNamed(entry.name).empty())
        throw std::runtime_error("A LoRA named \"" + entry.name.toStdString() + "\" is there already");
    fs::create_directories(folder_, error);
    // Copied beside its final name first, so a half-copied file is never listed.
    const fs::path partial = folder_ / (".adding-" + file.filename().string());
    fs::copy_file(file, partial, fs::copy_options::overwrite_existing, error);
    // The copy is what runs read: checked again, so a file cut short while it was copied (a
    // download still running) is not kept.
    if (!error) {
        try {
            entry.summary = StableDiffusion::inspectLoRA(partial);
        } catch (...) {
            fs::remove(partial, error);
            throw;
        }
    }
    if (!error)
        fs::rename(partial, entry.file, error);
    if (error) {
        fs::remove(partial);
        throw std::runtime_error("The LoRA cannot be copied into " + folder_.string() + ": " + error.message());
    }
    entry.hash = shortFileHash(entry.file);
    auto settings = readSettings();
    settings[entry.name] = Setting{false, 1.0, entry.hash};
    writeSettings(settings);
    return entry;
}

void LoRALibrary::remove(const QString& name)
{
    const fs::path file = fileNamed(name);
    std::error_code error;
    if (!file.empty())
        fs::remove(file, error);
    auto settings = readSettings();
    if (settings.erase(name))
        writeSettings(settings);
}

void LoRALibrary::setEnabled(const QString& name, bool enabled)
{
    auto settings = readSettings();
    settings[name].enabled = enabled;
    writeSettings(settings);
}

void LoRALibrary::setWeight(const QString& name, double weight)
{
    auto settings = readSettings();
    settings[name].weight = std::isfinite(weight) ? std::clamp(weight, lowestWeight, highestWeight) : 1.0;
    writeSettings(settings);
}

bool LoRALibrary::isLCMLoRA(const QString& name) { return name.contains(QLatin1String("lcm"), Qt::CaseInsensitive); }

bool LoRALibrary::promptNamesLCMLoRA(const QString& prompt)
{
    const auto loras = takeLoRATags(prompt).loras;
    return std::any_of(loras.begin(), loras.end(), [](const PromptLoRA& lora) { return lora.weight != 0.0 && isLCMLoRA(lora.name); });
}

bool LoRALibrary::hasLCMLoRAOn() const
{
    for (const auto& [name, setting] : readSettings())
        if (setting.enabled && setting.weight != 0.0 && isLCMLoRA(name) && !fileNamed(name).empty())
            return true;
    return false;
}

LoRALibrary::Choice LoRALibrary::choose(const std::vector<PromptLoRA>& fromPrompt) const
{
    Choice choice;
    std::map<QString, double> chosen;
    for (const auto& [name, setting] : readSettings()) {
        if (setting.enabled && !fileNamed(name).empty())
            chosen[name] = setting.weight;
    }
    // The prompt turns a LoRA on at its own weight.
    for (const auto& lora : fromPrompt) {
        if (fileNamed(lora.name).empty()) {
            if (!choice.unknown.contains(lora.name))
                choice.unknown.push_back(lora.name);
            continue;
        }
        chosen[lora.name] = lora.weight;
    }
    std::vector<QString> names;
    for (const auto& [name, weight] : chosen) {
        if (weight != 0.0) {
            choice.loras.push_back({fileNamed(name), weight});
            names.push_back(name);
        }
    }
    if (!names.empty()) {
        const auto settings = settingsWithHashes(names);
        for (const QString& name : names)
            choice.hashes.push_back({name, settings.at(name).hash});
    }
    return choice;
}

QString LoRALibrary::misfit(const fs::path& modelFolder, const fs::path& file)
{
    try {
        StableDiffusion::loraWeightChanges(modelFolder, {{file, 1.0}});
        return {};
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
}

}  // namespace Kavro
