#pragma once

// The ControlNets the user added: compiled models in the support folder's `controlnet/` (one per
// name, imported from a ControlNet file), each with the family of models it is for, whether it is
// on, its weight, start and end, how its control image is fitted and prepared. A run of an SD
// 1.x/2.x or XL model uses those that are on and fit the model's family.

#include "core/recipes/ControlNetRecipe.h"

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/PipelineConfiguration.h>

#include <QImage>
#include <QSize>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

namespace Kavro {

class ControlNetLibrary {
public:
    // The side preprocessors work at: other tools' default, which recipes record.
    static constexpr int processorResolution = 512;

    // What the user set of one ControlNet: whether it is on, its weight, start and end, and how
    // its control image is made (the library's settings, handed to the run with the image).
    struct Settings : StableDiffusion::ControlImageSettings {
        Settings() { processorResolution = ControlNetLibrary::processorResolution; }

        bool enabled = false;
        double weight = 1.0;
        double guidanceStart = 0.0;
        double guidanceEnd = 1.0;

        bool operator==(const Settings&) const = default;
    };

    struct Entry {
        QString name;
        QString family;  // "Stable Diffusion 1.x", "Stable Diffusion 2.x" or "Stable Diffusion XL"
        QString hash;    // as recipes name it; empty for one imported from a folder
        Settings settings;
        // What the import said of the file beside adding it (a whole model carried with the
        // ControlNet, left out); set by add only.
        QString importNote;
    };

    explicit ControlNetLibrary(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // Every ControlNet, by name.
    std::vector<Entry> entries() const;
    // Imports the ControlNet file or folder `input` as `name`, switched off at weight 1.
    // `progress` is the import's; answering false cancels. Throws
    // StableDiffusion::CheckpointImportError for what is no ControlNet this build runs (a
    // checkpoint or a LoRA is refused before anything is written) and for a name in use.
    Entry add(const std::filesystem::path& input, const QString& name,
              const std::function<bool(const StableDiffusion::CheckpointImportProgress&)>& progress = {},
              const StableDiffusion::CancellationToken& cancellation = {});
    // The work of add(), for a thread of its own: tracked, so the orderly quit stops it and waits
    // for it; every step goes to `step` (on that thread), and the end to `done` with what went
    // wrong (empty when it was added, and when `cancellation` stopped it) and the import's note.
    static std::function<void()> addingWork(ControlNetLibrary* library, std::filesystem::path input, QString name,
                                            StableDiffusion::CancellationToken cancellation,
                                            std::function<void(const StableDiffusion::CheckpointImportProgress&)> step,
                                            std::function<void(const QString& error, const QString& note)> done);
    // The name `input` is added under: a file's name without its extensions
    // ("control_v11p_sd15_canny.fp16.safetensors": "control_v11p_sd15_canny"); a folder's name for a
    // folder, its config.json or its weight file (whose name, "diffusion_pytorch_model", every such
    // folder shares), or the name its config.json gives where the folder's is the generic
    // "controlnet"; then " 2", " 3" … after it while a ControlNet of that name (or its folder) is
    // there, so a second ControlNet never meets the first's name.
    QString nameFor(const std::filesystem::path& input) const;
    // The folder a ControlNet given as a folder's config.json or weight file stands for; `input`
    // itself otherwise.
    static std::filesystem::path controlNetInput(const std::filesystem::path& input);
    // Removes the ControlNet with its settings and its control image.
    void remove(const QString& name);
    // Weight clamped to 0 … 2, start and end to 0 … 1 with the end not before the start.
    void setSettings(const QString& name, Settings settings);

    // The control image the user chose for the ControlNet, kept beside it; null when none was.
    QImage controlImage(const QString& name) const;
    // Keeps `image` (a null image forgets it). Throws std::runtime_error when it cannot be written.
    void setControlImage(const QString& name, const QImage& image);

    // Why the ControlNet cannot run with a model of `family` ("For Stable Diffusion 2.x
    // models"); empty when it can.
    static QString misfit(const Entry& entry, const QString& family);

    // The family of the model in `modelFolder` as misfit takes it: an imported model's own word,
    // otherwise its text encoder's width; empty when neither says.
    static QString modelFamily(const std::filesystem::path& modelFolder);

    // What a run of a model of `family` uses: the names of the ControlNets that are on and fit,
    // in name order, how each steers the run (its control image's settings with it) and what the
    // recipe records of each.
    struct Choice {
        std::vector<std::string> names;
        std::vector<StableDiffusion::ControlNetGuidance> guidance;
        std::vector<ControlNetRecipeUnit> recipe;
    };
    Choice choose(const QString& family) const;
    // What a run of exactly these ControlNets uses, in this order, each with its own settings.
    static Choice choiceOf(const std::vector<Entry>& entries);

    // The control image a run of `size` takes, as the library prepares it (for a preview of
    // what the run will use). Null for a null image or an empty size.
    static QImage preparedControlImage(const QImage& image, const StableDiffusion::ControlImageSettings& settings, QSize size);

private:
    std::map<QString, Settings> readSettings() const;
    void writeSettings(const std::map<QString, Settings>& settings) const;

    std::filesystem::path folder_;
};

}  // namespace Kavro
