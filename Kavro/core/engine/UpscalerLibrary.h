#pragma once

// The upscalers the user added beside the two bundled ones: ESRGAN and Real-ESRGAN files
// (`.pth`, `.safetensors` and the other weight files) in the support folder's `upscalers/`, kept
// as they came and named by the file's name without extension, as the web UI lists them. Each
// runs through a model program imported from it on first use, kept in `upscaler-models/` and made
// again when the file changes.

#include <StableDiffusion/UpscalerImport.h>

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kavro {

class UpscalerLibrary {
public:
    struct Entry {
        QString name;
        std::filesystem::path file;
        // Read from the weights; none when the file cannot be used (`problem` says why).
        std::optional<StableDiffusion::UpscalerArchitecture> architecture;
        QString problem;
    };

    UpscalerLibrary(std::filesystem::path folder, std::filesystem::path modelsFolder);

    const std::filesystem::path& folder() const { return folder_; }
    // Every upscaler file, by name.
    std::vector<Entry> entries() const;
    // Their names alone, by name, without reading the files.
    QStringList names() const;
    // By name in any case, without reading the file (no architecture); none when no file has it.
    std::optional<Entry> entry(const QString& name) const;
    // Checks `file` and copies it in. Throws StableDiffusion::UpscalerImportError for a file that
    // is no upscaler this build runs, std::runtime_error when one of that name is there already
    // (a bundled one's too) or it cannot be copied.
    Entry add(const std::filesystem::path& file) const;
    void remove(const QString& name) const;

    // The model program of `entry`, imported now when there is none or it was made from another
    // file. Throws StableDiffusion::UpscalerImportError when the file cannot be imported.
    std::filesystem::path modelFolder(const Entry& entry) const;

    // What tells one file under a name from another (size, modification time, inode); empty when
    // it cannot be read.
    static std::string fileStamp(const std::filesystem::path& file);
    // Whether `file`'s name ends as a weight file's does.
    static bool isUpscalerFile(const std::filesystem::path& file);

private:
    std::filesystem::path folder_;
    std::filesystem::path modelsFolder_;
};

}  // namespace Kavro
