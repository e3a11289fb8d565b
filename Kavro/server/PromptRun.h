#pragma once

// Runs a checked graph: makes each output's pictures (loading input files, running the backend,
// resizing, upscaling, padding), saves them with the app's recipe and the graph, and reports each
// node as ComfyUI does (executing, progress with previews, executed).

#include "server/GenerationBackend.h"
#include "server/PromptPlan.h"

#include <StableDiffusion/CancellationToken.h>

#include <nlohmann/json.hpp>

#include <QImage>

#include <filesystem>
#include <string>

namespace Kavro::Server {

struct ServerFolders {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path temp;
};

class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void executing(const std::string& nodeId) = 0;
    virtual void progress(const std::string& nodeId, int value, int max) = 0;
    virtual void preview(const QImage& image) = 0;
    virtual void executed(const std::string& nodeId, const nlohmann::ordered_json& output) = 0;
    // A finished picture for the client alone (SaveImageWebsocket), as PNG bytes.
    virtual void picture(const QByteArray& png) = 0;
};

// The run was interrupted.
class RunInterrupted : public std::runtime_error {
public:
    RunInterrupted() : std::runtime_error("Interrupted") {}
};

struct PromptRunInput {
    const PromptPlan* plan = nullptr;
    // The graph as sent, and the client's extra data ("extra_pnginfo" is written into the PNGs).
    nlohmann::json graph;
    nlohmann::json extraData;
    // Step previews are sent to the client, drawn so.
    bool previews = false;
    PreviewDrawing previewDrawing = PreviewDrawing::tinyDecoderWhereAdded;
};

// Returns each output node's output ({"images": [...]}); throws RunInterrupted or the failure.
nlohmann::ordered_json runPrompt(const PromptRunInput& input, GenerationBackend& backend, const ServerFolders& folders,
                                 RunEvents& events, const StableDiffusion::CancellationToken& cancellation);

// Image helpers the run uses, open to tests.
QImage readInputImage(const std::filesystem::path& file);
// Grows the white of a mask by `pixels` on every side.
QImage grownMask(const QImage& mask, int pixels);
// Writes `png` whole under the first free name `name`_NNNNN_.png from `number` on, and returns
// that name. The name is taken by a hard link, which fails rather than replace a file, so another
// server on the same folder never overwrites a picture and no half-written file has the name.
QString placeNumbered(const std::filesystem::path& folder, const QString& name, int number, const QByteArray& png);

}  // namespace Kavro::Server
