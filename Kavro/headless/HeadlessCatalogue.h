#pragma once

// headless: Kavro without its window. What the command line (kavro-generate) and the ComfyUI
// server (kavro-server) share: the catalogue of what the application-support folder holds, the
// engine that keeps one model loaded and runs jobs through the app's own Pipeline, the name-level
// job that becomes the app's GenerationRequest, and result PNGs carrying the app's recipe. It
// depends on core only, never on the screens.
//
// The catalogue of one application-support folder, under the names users see in the app: the
// installed models (built-in packages, the user's imported models, and any folder a tool imported
// into the models folder that no list names), the LoRAs, embeddings, ControlNets and upscalers.
// Every read looks at the disk again, so what the app adds meanwhile is seen; nothing here writes
// into the folder.

#include "core/catalogue/ModelInfo.h"
#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/Pipeline.h"
#include "core/engine/Upscaler.h"
#include "core/engine/VAELibrary.h"
#include "core/request/StoredRunSettings.h"
#include "platform/AppPaths.h"
#include "platform/DeviceProfile.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kavro {

// Bad input to a headless job (an unknown name, a value no run can use, a missing file): the text
// is for the user, whole.
class HeadlessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One installed model.
struct InstalledModel {
    // As the app shows it: the entry's short name, else its id.
    QString name;
    // The catalogue entry; for a folder no list names, one made from what the import wrote there.
    ModelInfo model;
    // The package folder that loads.
    std::filesystem::path folder;
    PipelineModelKind kind = PipelineModelKind::sd;
    // The size the model makes when none is chosen.
    QSize ownSize;
    // An imported model's checkpoint hash (10 hex digits) as recipes name it; empty for others.
    QString hash;
};

// One of the two bundled upscalers, or one the user added.
struct InstalledUpscaler {
    QString name;  // "Real-ESRGAN", "Real-ESRGAN (Anime)", or an added file's name without extension
    UpscalerModel model = UpscalerModel::general;
    // An added upscaler's file; empty for a bundled one.
    std::filesystem::path file;
    // How many times larger a side comes out (the bundled ones: 4, fitted to 2048 after).
    int scale = 4;
};

class HeadlessCatalogue {
public:
    // The folder the app uses: `folder` when given, else KAVRO_APP_SUPPORT (else the app's
    // default location). The bundled models: KAVRO_BUNDLED_MODELS, else beside the executable.
    static AppPaths appPaths(const std::optional<std::filesystem::path>& folder = std::nullopt);

    explicit HeadlessCatalogue(AppPaths paths, DeviceProfile profile = DeviceProfile::fromEnvironment({}));

    const AppPaths& paths() const { return paths_; }
    const DeviceProfile& profile() const { return profile_; }
    // The app's stored choices, as the app would start with them now, with the device named by
    // `setDevice` in place of the stored one.
    AppRunSettings runSettings() const;
    // The device the models compute on instead of the app's choice ("auto", "cpu" or a device's
    // whole name; see lookUpDevice); empty: the app's choice.
    void setDevice(std::string device) { device_ = std::move(device); }

    // In the app's order: the user's models first, then the built-in list, then unlisted imports
    // by folder name.
    std::vector<InstalledModel> models() const;
    std::vector<LoRALibrary::Entry> loras() const;
    std::vector<InstalledEmbedding> embeddings() const;
    std::vector<ControlNetLibrary::Entry> controlNets() const;
    std::vector<VAELibrary::Entry> vaes() const;
    // The VAE the app runs `model` with when a job names none: the one chosen for it, else none
    // (its own).
    QString chosenVAE(const InstalledModel& model) const;
    // Those whose bundled model is present, then those the user added that can run.
    std::vector<InstalledUpscaler> upscalers() const;
    // Their names alone, without reading the added files.
    QStringList upscalerNames() const;

    // Looked up by the name users see, in any case (a model also by its id). None when nothing
    // installed has the name.
    std::optional<InstalledModel> model(const QString& name) const;
    std::optional<LoRALibrary::Entry> lora(const QString& name) const;
    std::optional<ControlNetLibrary::Entry> controlNet(const QString& name) const;
    // Also the other names recipes and the web UIs give the two ("R-ESRGAN 4x+ Anime6B" …).
    std::optional<InstalledUpscaler> upscaler(const QString& name) const;

    // The same, throwing HeadlessError that names what is missing and what is there.
    InstalledModel requireModel(const QString& name) const;
    LoRALibrary::Entry requireLoRA(const QString& name) const;
    ControlNetLibrary::Entry requireControlNet(const QString& name) const;
    InstalledUpscaler requireUpscaler(const QString& name) const;

private:
    AppPaths paths_;
    DeviceProfile profile_;
    std::string device_;
};

}  // namespace Kavro
