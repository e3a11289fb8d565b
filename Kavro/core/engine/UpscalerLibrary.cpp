#include "core/engine/UpscalerLibrary.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>

namespace Kavro {

namespace fs = std::filesystem;
using StableDiffusion::UpscalerImportError;

namespace {

// Kept as they came: the web UI and ComfyUI name an upscaler by its file.
constexpr const char* upscalerExtensions[] = {".pth", ".safetensors", ".pt", ".ckpt", ".bin"};

// Names a run already means otherwise: the bundled models and the hires fix's own modes.
bool isReservedName(const QString& name)
{
    for (const char* reserved : {"Real-ESRGAN", "Real-ESRGAN (Anime)", "None", "OFF"})
        if (name.compare(QLatin1String(reserved), Qt::CaseInsensitive) == 0)
            return true;
    return name.startsWith(QLatin1String("Latent"), Qt::CaseInsensitive);
}

QString nameOf(const fs::path& file) { return QString::fromStdString(file.stem().string()); }

}  // namespace

std::string UpscalerLibrary::fileStamp(const fs::path& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return {};
    return std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ino);
}

namespace {
constexpr const char* stampFileName = "source-stamp";
}  // namespace

UpscalerLibrary::UpscalerLibrary(fs::path folder, fs::path modelsFolder)
    : folder_(std::move(folder)), modelsFolder_(std::move(modelsFolder))
{
}

bool UpscalerLibrary::isUpscalerFile(const fs::path& file)
{
    const std::string extension = lowerExtension(file);
    return std::any_of(std::begin(upscalerExtensions), std::end(upscalerExtensions), [&](const char* e) { return extension == e; });
}

namespace {

std::vector<fs::path> upscalerFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        const fs::path& file = item.path();
        if (item.is_regular_file(error) && UpscalerLibrary::isUpscalerFile(file) && !file.filename().string().starts_with("."))
            files.push_back(file);
    }
    return files;
}

}  // namespace

std::vector<UpscalerLibrary::Entry> UpscalerLibrary::entries() const
{
    std::vector<Entry> entries;
    for (const auto& file : upscalerFiles(folder_)) {
        Entry entry;
        entry.name = nameOf(file);
        entry.file = file;
        try {
            entry.architecture = StableDiffusion::inspectUpscaler(file);
        } catch (const std::exception& e) {
            entry.problem = QString::fromStdString(e.what());
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name.localeAwareCompare(b.name) < 0; });
    return entries;
}


QStringList UpscalerLibrary::names() const
{
    QStringList names;
    for (const auto& file : upscalerFiles(folder_))
        names.push_back(nameOf(file));
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.localeAwareCompare(b) < 0; });
    return names;
}

std::optional<UpscalerLibrary::Entry> UpscalerLibrary::entry(const QString& name) const
{
    const QString wanted = name.trimmed();
    if (wanted.isEmpty())
        return std::nullopt;
    for (const auto& file : upscalerFiles(folder_))
        if (nameOf(file).compare(wanted, Qt::CaseInsensitive) == 0)
            return Entry{nameOf(file), file, std::nullopt, {}};
    return std::nullopt;
}

UpscalerLibrary::Entry UpscalerLibrary::add(const fs::path& file) const
{
    Entry entry;
    entry.architecture = StableDiffusion::inspectUpscaler(file);  // throws for what cannot run
    entry.name = nameOf(file);
    entry.file = folder_ / (file.stem().string() + (isUpscalerFile(file) ? lowerExtension(file) : std::string(".pth")));
    if (isReservedName(entry.name))
        throw std::runtime_error("\"" + entry.name.toStdString() + "\" names a bundled upscaler or a hires mode: rename the file");
    if (this->entry(entry.name))
        throw std::runtime_error("An upscaler named \"" + entry.name.toStdString() + "\" is there already");
    std::error_code error;
    fs::create_directories(folder_, error);
    // Copied beside its final name first and checked again there, so a half-copied file (a
    // download still running) is never listed.
    const fs::path partial = folder_ / (".adding-" + file.filename().string());
    fs::copy_file(file, partial, fs::copy_options::overwrite_existing, error);
    if (!error) {
        try {
            entry.architecture = StableDiffusion::inspectUpscaler(partial);
        } catch (...) {
            fs::remove(partial, error);
            throw;
        }
        fs::rename(partial, entry.file, error);
    }
    if (error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw std::runtime_error("The upscaler cannot be copied into " + folder_.string() + ": " + error.message());
    }
    return entry;
}

void UpscalerLibrary::remove(const QString& name) const
{
    const auto found = entry(name);
    if (!found)
        return;
    std::error_code error;
    fs::remove(found->file, error);
    fs::remove_all(modelsFolder_ / (found->name.toStdString() + ".mlmodelc"), error);
}

fs::path UpscalerLibrary::modelFolder(const Entry& entry) const
{
    const fs::path folder = modelsFolder_ / (entry.name.toStdString() + ".mlmodelc");
    const std::string stamp = fileStamp(entry.file);
    {
        std::ifstream kept(folder / stampFileName, std::ios::binary);
        if (kept && !stamp.empty() && std::string(std::istreambuf_iterator<char>(kept), {}) == stamp
            && fs::exists(folder / "model.pt"))
            return folder;
    }
    std::error_code error;
    fs::create_directories(modelsFolder_, error);
    StableDiffusion::importUpscaler(entry.file, folder);
    // Written last: a program without it is made again.
    std::ofstream(folder / stampFileName, std::ios::binary | std::ios::trunc) << stamp;
    return folder;
}

}  // namespace Kavro
