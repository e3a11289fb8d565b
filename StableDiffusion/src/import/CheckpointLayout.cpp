/*
 * Turns a checkpoint, given as one file or as a folder of model folders, into a CheckpointLayout:
 * weights under one common set of names, plus the architecture, shapes and settings worked out
 * from them. readCheckpointLayout picks a reader by the kind of input; the reader opens the weight
 * files, derives a renaming from the names they hold and moves them into the layout. finish or
 * finishStableDiffusion3 then checks and completes it, which must come last because they look
 * weights up by their new names. ControlNets are handed to their own readers early on. Problems
 * end in refuse, whose kind tells a partial model from a damaged or unsupported one.
 */
#include "import/CheckpointLayout.h"

#include "import/ControlNetLayout.h"

#include "weights/NamePattern.h"
#include "import/PredictionDetection.h"
#include "weights/WeightNames.h"
#include "runtime/StoredFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace StableDiffusion::import {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

namespace {

// openClipPrefix is matched against names in a single file, before renaming. The two
// text_encoder_2 names below are what the second text encoder's weights are called after it,
// whichever layout they came from.
const std::string openClipPrefix = "cond_stage_model.model.";
const std::string secondClipPrefix = "text_encoder_2.text_model.";
const std::string secondProjection = "text_encoder_2.text_projection";

// Being [[noreturn]], it may end a function that must return a value, as the handlers in
// openWeights do.
[[noreturn]] void refuse(Kind kind, const std::string& message) { throw CheckpointImportError(kind, message); }

// The file's extension is lowered before comparing, so "MODEL.CKPT" matches ".ckpt"; the list
// itself must be in lower case with its dot. Only the last extension counts:
// "model.fp16.safetensors" gives ".safetensors".
bool hasExtension(const fs::path& file, std::initializer_list<const char*> extensions) {
    std::string extension = file.extension().string();
    // The lambda takes an unsigned char because std::tolower is undefined for the negative values
    // a plain char can have.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return extension == e; });
}

// Turns the reader's exceptions into import errors, so that a pickle refused for its contents is
// reported with its own kind and reason rather than as a damaged file.
std::unique_ptr<weights::SafeTensorsFile> openWeights(const fs::path& file) {
    try {
        return std::make_unique<weights::SafeTensorsFile>(file);
    } catch (const weights::RefusedPickleError& e) {
        refuse(Kind::pickled, file.filename().string() + ": " + e.reason());
    } catch (const weights::SafeTensorsError& e) {
        refuse(Kind::damaged, e.what());
    }
}

// Names the reader skipped are tested as well as those it kept, so a file can be recognised by a
// tensor that is not among its weights.
bool anyName(const weights::SafeTensorsFile& file, const std::function<bool(const std::string&)>& test) {
    for (const auto& [name, tensor] : file.weights()) {
        if (test(name)) return true;
    }
    return std::any_of(file.skipped().begin(), file.skipped().end(), test);
}

// LoRA and similar files change a model's weights rather than hold them.
bool isPartialAdapter(const weights::SafeTensorsFile& file) {
    // A single matching name marks the whole file as an adapter. readSingleFile asks this before
    // it looks for a UNet, so that the message can say what the file is instead of only that it is
    // no checkpoint.
    return anyName(file, [](const std::string& name) {
        return name.starts_with("lora_") || name.find(".lora_") != std::string::npos ||
               name.find(".lora.") != std::string::npos || name.find("hada_w") != std::string::npos;
    });
}

// Runs on the requested size before anything is opened, and again on the size finally chosen,
// which may be the model's default. 512 and 768 pass; 700 fails as no multiple of 64 and 1088 as
// too large.
void checkImageSize(int size) {
    if (size < 256 || size > 1024 || size % 64 != 0) {
        refuse(Kind::unsupported, "The image size must be a multiple of 64 from 256 to 1024, not " + std::to_string(size));
    }
}

// Configurations are a few kilobytes and a few levels deep.
constexpr std::uint64_t maximumConfigSize = 4 * 1024 * 1024;
constexpr int maximumConfigDepth = 16;

// A folder's configuration; an absent one is empty.
nlohmann::json readConfig(const fs::path& file) {
    // A missing file gives an empty object, so callers' value() lookups fall back to their
    // defaults; a file that is there but unreadable is refused. The object check matters because
    // value() throws nlohmann's own type error on an array or a number.
    nlohmann::json config;
    try {
        config = readJsonFile(file, maximumConfigSize, maximumConfigDepth);
    } catch (const StoredFileError& e) {
        if (e.missing()) return nlohmann::json::object();
        refuse(Kind::damaged, file.string() + " cannot be read: " + e.what());
    }
    if (!config.is_object()) refuse(Kind::damaged, file.string() + " is not a JSON object");
    return config;
}

// True for the refiner too, so code that needs the first text encoder must also test for the
// refiner.
bool isXL(CheckpointArchitecture architecture) {
    return architecture == CheckpointArchitecture::stableDiffusionXL ||
           architecture == CheckpointArchitecture::stableDiffusionXLRefiner;
}

std::string_view predictionName(PredictionType prediction) {
    return prediction == PredictionType::v ? "v (v-prediction)" : "noise (epsilon)";
}

// What the model predicts: the user's word first, then what the model says of itself, then, for
// an SD 2.x file (whose 768 models predict v and whose 512 ones noise), a test run of its UNet.
void decidePrediction(CheckpointLayout& layout, const CheckpointImportOptions& options, const PredictionEvidence& evidence,
                      bool singleFile) {
    // Taken from the evidence even when the user chooses the prediction: the choice overrides what
    // is predicted, not how the noise schedule ends.
    layout.zeroTerminalSNR = evidence.zeroTerminalSNR;
    std::string why;
    if (options.prediction) {
        layout.prediction = *options.prediction;
        why = "as chosen for the import";
        // The choice overrides what the model says of itself: say what that was.
        if (evidence.prediction && *evidence.prediction != layout.prediction) {
            why += ", though " + evidence.source + " says it predicts " + std::string(predictionName(*evidence.prediction));
        } else if (evidence.prediction) {
            why += ", as " + evidence.source + " says too";
        }
    } else if (evidence.prediction) {
        layout.prediction = *evidence.prediction;
        why = "as " + evidence.source + " says";
    } else if (singleFile && layout.architecture == CheckpointArchitecture::stableDiffusion2 && !options.testRun) {
        // Without a test run, epsilon only holds the place and predictionOpen marks it as
        // undecided. finish goes on from here with the 512 pixel default, though a later test run
        // that finds v would make it 768.
        layout.prediction = PredictionType::epsilon;
        layout.predictionOpen = true;
        layout.predictionReason = "The file does not say whether the model predicts noise or v: a test run of its UNet "
                                  "decides when it is imported.";
        return;
    } else if (singleFile && layout.architecture == CheckpointArchitecture::stableDiffusion2) {
        // The run uses the renamed weights and the UNet shape, so finish must have set heads, head
        // width and a latent side before this. The slope comes back through the reference and is
        // used here only in the reason, with two decimals.
        double slope = 0.0;
        layout.prediction = testRunPrediction(layout.weights, layout.unet, slope);
        char measured[32];
        std::snprintf(measured, sizeof measured, "%.2f", slope);
        why = std::string("decided by a test run of its UNet, since the file does not say: at the noisiest timestep its "
                          "output ") +
              (layout.prediction == PredictionType::v ? "hardly follows" : "follows") + " the noise it is given (slope " +
              measured + ")";
    } else {
        // Reached by SD 1.x and SDXL files without evidence, and by a folder whose scheduler
        // configuration names no prediction. An SD 2.x folder ends here too, since the test run is
        // for single files.
        layout.prediction = PredictionType::epsilon;
        why = "since nothing in the model says otherwise";
    }
    // With no evidence at all this reads "Predicts noise (epsilon), since nothing in the model
    // says otherwise."
    layout.predictionReason = "Predicts " + std::string(predictionName(layout.prediction)) + ", " + why + "." +
                              (layout.zeroTerminalSNR ? " Its noise schedule ends at zero signal (zero terminal SNR)." : "");
}

// The checks and choices both layouts share once their weights carry the original names.
void finish(CheckpointLayout& layout, const CheckpointImportOptions& options, const std::string& where,
            const PredictionEvidence& evidence, bool singleFile) {
    // Expects the weights to be added under their new names and the architecture to be set;
    // outside SDXL, layout.text must also hold its layer count already.
    const CheckpointWeights& w = layout.weights;
    const bool xl = isXL(layout.architecture);
    const bool refiner = layout.architecture == CheckpointArchitecture::stableDiffusionXLRefiner;
    // The presence checks come before the width comparison below, where a missing text encoder
    // would count as width 0 and be reported as a damaged model instead of a partial one.
    if (!w.has(weights::unetPrefix + "input_blocks.0.0.weight")) refuse(Kind::partial, where + " has no UNet");
    if (!w.has(weights::autoencoderPrefix + "decoder.conv_in.weight")) {
        refuse(Kind::partial, where + " has no autoencoder (VAE); import a checkpoint that includes it");
    }
    if (!refiner && !w.has(weights::clipPrefix + "embeddings.token_embedding.weight")) {
        refuse(Kind::partial, where + " has no text encoder");
    }
    if (xl && !w.has(secondClipPrefix + "embeddings.token_embedding.weight")) {
        refuse(Kind::partial, where + " has no second text encoder (OpenCLIP ViT-bigG)");
    }

    const auto& convIn = w.shape(weights::unetPrefix + "input_blocks.0.0.weight");
    // A convolution's weight is shaped output channels, input channels, height, width, so index 1
    // below is the input count. The rank must be known before that index is read.
    if (convIn.size() != 4) refuse(Kind::damaged, where + " has a UNet input convolution of an unknown shape");
    // An inpainting UNet also takes the mask and the masked image's latents: 4 + 1 + 4 channels.
    layout.inpainting = convIn[1] == 9;
    if (convIn[1] != 4 && !layout.inpainting) {
        refuse(Kind::unsupported, "A UNet with " + std::to_string(convIn[1]) + " input channels is not supported");
    }
    // A token embedding is a matrix of tokens by width, so its second dimension is the encoder's
    // width. An absent encoder counts as 0.
    const auto widthOf = [&](const std::string& prefix) {
        const std::string name = prefix + "embeddings.token_embedding.weight";
        if (!w.has(name)) return std::int64_t(0);
        if (w.shape(name).size() != 2) refuse(Kind::damaged, "The weight \"" + name + "\" is not a matrix");
        return w.shape(name)[1];
    };
    // SDXL joins the outputs of both encoders side by side, so their widths add up: 768 + 1280 =
    // 2048 for a base. A refiner has only the second one, 1280, and SD 1.x only the first, 768.
    // The UNet's cross-attention must expect exactly this sum.
    const std::int64_t textWidth = (refiner ? 0 : widthOf(weights::clipPrefix)) + (xl ? widthOf(secondClipPrefix) : 0);
    const std::int64_t contextWidth = crossAttentionWidth(w);
    if (contextWidth != textWidth) {
        refuse(Kind::damaged, "The text encoders (width " + std::to_string(textWidth) + ") do not fit the UNet (context width " +
                                  std::to_string(contextWidth) + ")");
    }
    // A folder's layer count comes from its configuration and may ask for more than the weights
    // hold: 23 layers asked of 12 stored are refused here. SDXL is left out because its readers
    // set the count to 0, which this test would refuse.
    if (!xl && (layout.text.layers < 1 || layout.text.layers > w.countIndexed(weights::clipPrefix + "encoder.layers."))) {
        refuse(Kind::partial, where + " is missing layers of its text encoder");
    }
    // Both the encoder and the convolution after it are needed to turn an image into latents.
    // Lacking either is no error: the import then writes no VAEEncoder.
    layout.hasImageEncoder = w.has(weights::autoencoderPrefix + "encoder.conv_in.weight") && w.has(weights::autoencoderPrefix + "quant_conv.weight");

    layout.kind = options.kind;

    // SD 1.x uses 8 heads whatever the width; SD 2.x and SDXL heads 64 wide.
    layout.unet.heads = 8;
    // At a level 640 channels wide, SD 1.x has 8 heads of 80 and the others 10 heads of 64. The 0
    // stands for no fixed head width, leaving the count of 8 to decide.
    layout.unet.headWidth = layout.architecture == CheckpointArchitecture::stableDiffusion1 ? 0 : 64;
    // An SDXL base is conditioned on six numbers: original size, crop corner and target size, two
    // each. A refiner takes five, with one aesthetic score in place of the target size.
    layout.unet.timeIds = !xl ? 0 : refiner ? 5 : 6;
    if (xl && !w.has(weights::unetPrefix + "label_emb.0.0.weight")) refuse(Kind::partial, where + " has no size conditioning in its UNet");
    layout.text.padWithExclamation = layout.architecture == CheckpointArchitecture::stableDiffusion2;
    if (xl) {
        layout.text.penultimateAndPooled = true;
        layout.text2.penultimateAndPooled = true;
        layout.text2.prefix = secondClipPrefix;
        layout.text2.quickGelu = false;
        // The projection has two forms. A single file's bare "text_projection" is a matrix the
        // text is multiplied by, while a folder's "text_projection.weight" belongs to a linear
        // layer and is stored transposed. projectionIsMatrix records which one was found; mixing
        // them up would go unnoticed where the matrix is square.
        layout.text2.projection = w.has(secondProjection) ? secondProjection : secondProjection + ".weight";
        layout.text2.projectionIsMatrix = w.has(secondProjection);
        if (!w.has(layout.text2.projection)) refuse(Kind::partial, where + " has no projection for its pooled text");
    }
    layout.unet.latentSide = 8;
    decidePrediction(layout, options, evidence, singleFile);
    // SD 2.x's v-prediction models were trained at 768 pixels, its noise-predicting ones at 512.
    const bool sd2v = layout.architecture == CheckpointArchitecture::stableDiffusion2 && layout.prediction == PredictionType::v;
    layout.defaultImageSize = xl ? 1024 : sd2v ? 768 : 512;
    layout.imageSize = options.imageSize.value_or(layout.defaultImageSize);
    checkImageSize(layout.imageSize);
    // Pixels divided by the autoencoder's scale: at a scale of 8, a 768 pixel image has latents 96
    // on a side.
    layout.unet.latentSide = layout.imageSize / autoencoderScale(w);
}

// Records the two paths and makes sure both are regular files; nothing is read from them here.
// `shipped` changes only the message, since files missing from the application's own folder call
// for another remedy than files missing from the user's model.
void useTokenizer(CheckpointLayout& layout, const fs::path& folder, bool shipped) {
    layout.vocabulary = folder / "vocab.json";
    layout.merges = folder / "merges.txt";
    std::error_code error;
    if (!fs::is_regular_file(layout.vocabulary, error) || !fs::is_regular_file(layout.merges, error)) {
        refuse(Kind::tokenizerMissing, shipped ? "The CLIP tokenizer files (vocab.json, merges.txt) are missing from " +
                                                     folder.string() + "; reinstall Kavro"
                                               : folder.string() + " holds no vocab.json and merges.txt");
    }
}

// ---- a single file in the original layout ----

const std::string t5Prefix = "text_encoders.t5xxl.transformer.";

// SD3's checks and choices once its weights carry the single file's names. `t5Tokenizer`, where
// not empty, holds the T5 tokenizer's files.
void finishStableDiffusion3(CheckpointLayout& layout, const CheckpointImportOptions& options, const std::string& where,
                            const fs::path& t5Tokenizer) {
    const CheckpointWeights& w = layout.weights;
    layout.architecture = CheckpointArchitecture::stableDiffusion3;
    if (!w.has(weights::unetPrefix + "x_embedder.proj.weight")) refuse(Kind::partial, where + " has no diffusion transformer");
    // Both encoders are tested before refusing, so that a model lacking the two is told so in one
    // message, the names joined by " and ".
    std::vector<std::string> missing;
    if (!w.has(weights::clipPrefix + "embeddings.token_embedding.weight")) missing.push_back("CLIP ViT-L (text_encoders.clip_l)");
    if (!w.has(secondClipPrefix + "embeddings.token_embedding.weight")) missing.push_back("OpenCLIP ViT-bigG (text_encoders.clip_g)");
    if (!missing.empty()) {
        std::string list;
        for (const auto& part : missing) list += (list.empty() ? "" : " and ") + part;
        refuse(Kind::partial, where + " has no " + list + "; import the SD3 model that includes its text encoders");
    }
    if (!w.has(weights::autoencoderPrefix + "decoder.conv_in.weight")) refuse(Kind::partial, where + " has no autoencoder (VAE)");
    // An unset option compares unequal to v, so this refuses an explicit choice of v only.
    if (options.prediction == PredictionType::v) {
        refuse(Kind::vPrediction, "Stable Diffusion 3 models predict a flow, not v: they cannot be imported as v-prediction models");
    }
    layout.kind = options.kind;
    layout.text.penultimateAndPooled = true;
    layout.text.quickGelu = true;
    layout.text.projection = "cond_stage_model.transformer.text_projection.weight";
    layout.text2.penultimateAndPooled = true;
    layout.text2.quickGelu = false;
    layout.text2.prefix = secondClipPrefix;
    layout.text2.projection = secondProjection + ".weight";
    // Both projections are looked for as a linear layer's weight, in files and folders alike, so
    // the bare matrix form that finish accepts does not arise here.
    for (const TextEncoderShape* text : {&layout.text, &layout.text2}) {
        if (!w.has(text->projection)) refuse(Kind::partial, where + " has no projection for its pooled text");
    }
    const bool t5Weights = w.has(t5Prefix + "shared.weight");
    std::error_code error;
    // T5 is used only when its weights and both tokenizer files are there; otherwise the model is
    // still imported and a note says why T5 is absent. The empty test comes first because joining
    // a file name to an empty path would look in the current directory.
    layout.hasT5 = t5Weights && !t5Tokenizer.empty() && fs::is_regular_file(t5Tokenizer / "tokenizer.json", error) &&
                   fs::is_regular_file(t5Tokenizer / "tokenizer_config.json", error);
    layout.t5Tokenizer = t5Tokenizer;
    if (!t5Weights) {
        layout.note = "The model has no T5 text encoder; it runs without it.";
    } else if (!layout.hasT5) {
        layout.note = "The T5 text encoder is left out: no T5 tokenizer (tokenizer.json, tokenizer_config.json) "
                      "comes with it. The model runs without it.";
    }
    layout.defaultImageSize = 1024;
    layout.imageSize = options.imageSize.value_or(layout.defaultImageSize);
    checkImageSize(layout.imageSize);
    layout.unet.latentSide = layout.imageSize / autoencoderScale(w);
}

// SD3 (medium) as a single file: the transformer, the autoencoder and, under "text_encoders.",
// CLIP ViT-L, OpenCLIP ViT-bigG and optionally T5, all in CLIP's and T5's own layouts.
CheckpointLayout readStableDiffusion3(std::unique_ptr<weights::SafeTensorsFile> weights, const fs::path& file,
                                      const CheckpointImportOptions& options) {
    // These query normalisation weights tell the 3.5 models from SD3 medium, whose blocks have
    // none. A folder names the same weights ".norm_q.".
    if (anyName(*weights, [](const std::string& name) { return name.find(".ln_q.") != std::string::npos; })) {
        refuse(Kind::unsupported, "This looks like a Stable Diffusion 3.5 checkpoint, which this version cannot import");
    }
    CheckpointLayout layout;
    const std::string clipL = "text_encoders.clip_l.transformer.", clipG = "text_encoders.clip_g.transformer.";
    // "text_encoders.clip_g.transformer.text_model.x" becomes "text_encoder_2.text_model.x", which
    // is where secondClipPrefix looks. T5's names pass unchanged because t5Prefix is already the
    // single file's prefix; the folder reader adds it instead.
    layout.weights.add(std::move(weights), [&](const std::string& name) -> std::optional<std::string> {
        if (name.starts_with(clipL)) return "cond_stage_model.transformer." + name.substr(clipL.size());
        if (name.starts_with(clipG)) return "text_encoder_2." + name.substr(clipG.size());
        return name;
    });
    if (options.tokenizerFolder.empty()) refuse(Kind::tokenizerMissing, "No CLIP tokenizer is available to the import");
    useTokenizer(layout, options.tokenizerFolder, /*shipped=*/true);
    finishStableDiffusion3(layout, options, file.filename().string(), {});
    return layout;
}

CheckpointLayout readSingleFile(const fs::path& file, const CheckpointImportOptions& options) {
    auto weights = openWeights(file);
    // The order of these tests matters: ControlNets first, then adapters, then SD3, whose names
    // also start with the UNet prefix and would otherwise pass for a UNet.
    if (isControlNetFile(*weights)) return readControlNetFile(std::move(weights), file, options);
    if (isPartialAdapter(*weights)) {
        refuse(Kind::partial, file.filename().string() + " is a LoRA or another partial file that changes a model; "
                                                         "import the full model checkpoint instead");
    }
    // Reads through `weights`, so it must not be called once the file has been moved into a
    // layout. That is why refiner and openClip are settled, and the evidence gathered, before each
    // add.
    const auto starts = [&](const std::string& prefix) {
        return anyName(*weights, [&](const std::string& name) { return name.starts_with(prefix); });
    };
    if (starts("model.diffusion_model.joint_blocks.")) return readStableDiffusion3(std::move(weights), file, options);
    if (!starts(weights::unetPrefix)) {
        if (starts("encoder.") || starts("decoder.") || starts(weights::autoencoderPrefix)) {
            refuse(Kind::partial, file.filename().string() + " holds only an autoencoder (VAE), not a whole model");
        }
        refuse(Kind::notACheckpoint, file.filename().string() + " is not a Stable Diffusion checkpoint: it has no "
                                                                "weights of the original layout (model.diffusion_model.*)");
    }

    const PredictionEvidence evidence = singleFileEvidence(*weights, file);
    CheckpointLayout layout;
    if (starts("conditioner.embedders.")) {
        // SDXL: a base conditions on CLIP ViT-L (embedder 0) and OpenCLIP ViT-bigG (embedder 1); a
        // refiner on the bigG encoder alone, its embedder 0.
        const bool refiner = starts("conditioner.embedders.0.model.");
        layout.architecture = refiner ? CheckpointArchitecture::stableDiffusionXLRefiner : CheckpointArchitecture::stableDiffusionXL;
        const std::string bigG = refiner ? "conditioner.embedders.0.model." : "conditioner.embedders.1.model.";
        const std::string clipL = "conditioner.embedders.0.transformer.";
        layout.weights.add(std::move(weights), [&](const std::string& name) -> std::optional<std::string> {
            if (name.starts_with(bigG)) {
                const std::string rest = name.substr(bigG.size());
                // The projection keeps its bare name, which is how finish knows it for the matrix
                // form.
                if (rest == "text_projection") return secondProjection;
                auto renamed = weights::openClipName(rest);
                // openClipName answers with names of the first encoder, so that prefix is cut off
                // and the second encoder's put on:
                // "conditioner.embedders.1.model.token_embedding.weight" ends as
                // "text_encoder_2.text_model.embeddings.token_embedding.weight". A name it has no
                // answer for stays without one.
                if (renamed) renamed = secondClipPrefix + renamed->substr(weights::clipPrefix.size());
                return renamed;
            }
            if (!refiner && name.starts_with(clipL)) return "cond_stage_model.transformer." + name.substr(clipL.size());
            return name;
        });
        // No layer count is needed: finish makes both SDXL encoders give their penultimate layer
        // and skips the count check for them.
        layout.text = {0, /*quickGelu=*/true, false};
    } else {
        const bool openClip = starts(openClipPrefix);
        layout.architecture = openClip ? CheckpointArchitecture::stableDiffusion2 : CheckpointArchitecture::stableDiffusion1;
        layout.weights.add(std::move(weights), [&](const std::string& name) -> std::optional<std::string> {
            if (name.starts_with(openClipPrefix)) return weights::openClipName(name.substr(openClipPrefix.size()));
            return name;
        });
        // Counted after the add, since it goes by the new names. With 24 OpenCLIP layers the
        // encoder runs 23; an SD 1.x encoder with 12 runs all 12.
        const int layers = layout.weights.countIndexed(weights::clipPrefix + "encoder.layers.");
        // SD 2.x conditions on the penultimate layer of OpenCLIP (with the final layer norm applied).
        layout.text = {openClip ? layers - 1 : layers, /*quickGelu=*/!openClip, openClip};
    }
    if (layout.architecture != CheckpointArchitecture::stableDiffusionXLRefiner) {
        if (options.tokenizerFolder.empty()) refuse(Kind::tokenizerMissing, "No CLIP tokenizer is available to the import");
        useTokenizer(layout, options.tokenizerFolder, /*shipped=*/true);
    }
    finish(layout, options, file.filename().string(), evidence, /*singleFile=*/true);
    return layout;
}

// ---- the multi-folder layout ----

// The weight files of one model folder: its `.safetensors` files of one variant, the 16-bit
// variant first (it is read once and stored at 16 bits anyway); its pickled ones (`.bin`) the same
// way where it has no `.safetensors`.
std::vector<fs::path> weightFiles(const fs::path& folder, const std::string& what) {
    // Files are sorted into four lists by format and variant and one list is returned. Lists are
    // not mixed, because the variants hold the same weights and each would then be added twice. A
    // folder that cannot be opened yields no files and ends in the refusal below.
    std::vector<fs::path> plain, halves, pickledPlain, pickledHalves;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        const fs::path& file = item.path();
        const std::string name = file.filename().string();
        // ".fp16." matches "model.fp16.safetensors", and ".fp16-" the numbered parts such as
        // "model.fp16-00001-of-00002.safetensors".
        const bool half = name.find(".fp16.") != std::string::npos || name.find(".fp16-") != std::string::npos;
        if (hasExtension(file, {".safetensors"})) {
            (half ? halves : plain).push_back(file);
        } else if (hasExtension(file, {".bin", ".ckpt", ".pt", ".pth"})) {
            (half ? pickledHalves : pickledPlain).push_back(file);
        }
    }
    auto& safe = halves.empty() ? plain : halves;
    // Any .safetensors file beats every pickled one, even a full-precision one beside a 16-bit
    // pickle; the 16-bit preference applies within a format.
    auto& chosen = !safe.empty() ? safe : pickledHalves.empty() ? pickledPlain : pickledHalves;
    if (chosen.empty()) refuse(Kind::partial, "The model folder has no " + what + " weights (" + folder.string() + ")");
    // A directory lists its files in no set order; sorting makes the parts load in the same order
    // on each import.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Each file gets its own renaming, asked for while the file is still held here because it may
// depend on the names inside; only then is the file moved into the layout.
void addFolder(CheckpointLayout& layout, const fs::path& folder, const std::string& what,
               const std::function<CheckpointWeights::Renaming(const weights::SafeTensorsFile&)>& renamingFor) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) refuse(Kind::partial, "The model folder has no " + what + " (" + folder.string() + ")");
    for (const auto& file : weightFiles(folder, what)) {
        auto weights = openWeights(file);
        const auto rename = renamingFor(*weights);
        layout.weights.add(std::move(weights), rename);
    }
}

std::set<std::string> weightNames(const weights::SafeTensorsFile& file) {
    std::set<std::string> names;
    for (const auto& [name, tensor] : file.weights()) names.insert(name);
    return names;
}

// Gives the highest index plus one, not the number of different indices: with "decoder.up_blocks."
// as prefix, names reaching "decoder.up_blocks.3." give 4, whether or not 0 to 2 are present. No
// match gives 0.
int countIndexed(const std::set<std::string>& names, const std::string& prefix) {
    int count = 0;
    static const weights::NamePattern indexed("{n}.{*}");
    for (const auto& name : names) {
        if (!name.starts_with(prefix)) continue;
        if (const auto m = indexed.match(std::string_view(name).substr(prefix.size()))) count = std::max(count, weights::indexValue((*m)[0]) + 1);
    }
    return count;
}


CheckpointLayout readStableDiffusion3Folder(const fs::path& folder, const CheckpointImportOptions& options) {
    std::error_code error;
    CheckpointLayout layout;
    // outputModels passes this on to the transformer's writer. The folder layout keeps scale
    // before shift where the single file has shift first, so readStableDiffusion3 leaves it at its
    // default.
    layout.transformerScaleFirst = true;
    addFolder(layout, folder / "transformer", "diffusion transformer", [](const weights::SafeTensorsFile& file) -> CheckpointWeights::Renaming {
        if (anyName(file, [](const std::string& name) { return name.find(".norm_q.") != std::string::npos; })) {
            refuse(Kind::unsupported, "This looks like a Stable Diffusion 3.5 model, which this version cannot import");
        }
        return weights::sd3TransformerName;
    });
    addFolder(layout, folder / "vae", "autoencoder (VAE)", [](const weights::SafeTensorsFile& file) -> CheckpointWeights::Renaming {
        // The two layouts number the decoder's levels from opposite ends: with 4 levels,
        // up_blocks.0 here is level 3 there. The renaming therefore has to know how many levels
        // there are.
        const int levels = countIndexed(weightNames(file), "decoder.up_blocks.");
        return [levels](const std::string& name) { return weights::autoencoderName(name, levels); };
    });
    // Three functions in a row: this one takes the prefix, the next is asked once for each file,
    // and the innermost renames each weight. The prefix is captured by value so that it outlives
    // this call.
    const auto prefixed = [](std::string prefix) -> std::function<CheckpointWeights::Renaming(const weights::SafeTensorsFile&)> {
        return [prefix](const weights::SafeTensorsFile&) -> CheckpointWeights::Renaming {
            return [prefix](const std::string& name) -> std::optional<std::string> { return prefix + name; };
        };
    };
    // Absent encoders are passed over here, as addFolder would stop at the first one.
    // finishStableDiffusion3 then names all the missing CLIP encoders together, and treats T5 as
    // optional.
    if (fs::is_directory(folder / "text_encoder", error)) addFolder(layout, folder / "text_encoder", "text encoder", prefixed("cond_stage_model.transformer."));
    if (fs::is_directory(folder / "text_encoder_2", error)) addFolder(layout, folder / "text_encoder_2", "second text encoder", prefixed("text_encoder_2."));
    if (fs::is_directory(folder / "text_encoder_3", error)) addFolder(layout, folder / "text_encoder_3", "T5 text encoder", prefixed(t5Prefix));
    if (fs::exists(folder / "tokenizer" / "vocab.json", error)) {
        useTokenizer(layout, folder / "tokenizer", /*shipped=*/false);
    } else if (!options.tokenizerFolder.empty()) {
        useTokenizer(layout, options.tokenizerFolder, /*shipped=*/true);
    } else {
        refuse(Kind::tokenizerMissing, folder.string() + " has no tokenizer folder");
    }
    // tokenizer_3 need not exist; T5 is then left out with a note.
    finishStableDiffusion3(layout, options, folder.filename().string(), folder / "tokenizer_3");
    return layout;
}

CheckpointLayout readFolder(const fs::path& folder, const CheckpointImportOptions& options) {
    std::error_code error;
    if (isControlNetFolder(folder)) return readControlNetFolder(folder, options);
    // Without a model_index.json the class name is empty, and the folders present decide the
    // architecture alone.
    const nlohmann::json index = readConfig(folder / "model_index.json");
    const std::string pipeline = index.value("_class_name", std::string());
    if (fs::exists(folder / "transformer", error) || pipeline.find("StableDiffusion3") != std::string::npos) {
        return readStableDiffusion3Folder(folder, options);
    }
    const bool xl = fs::exists(folder / "text_encoder_2", error) || pipeline.find("XL") != std::string::npos;
    // An SDXL folder without a first text encoder is taken for a refiner, not for an incomplete
    // base.
    const bool refiner = xl && !fs::exists(folder / "text_encoder", error);
    // Either sign is enough to go on. A folder with an index but no unet gets past this and is
    // refused by addFolder as partial, which tells the user more.
    if (!fs::exists(folder / "unet", error) && !fs::exists(folder / "model_index.json", error)) {
        refuse(Kind::notACheckpoint, folder.string() + " is neither a .safetensors file nor a model folder "
                                                       "(it has no model_index.json and no unet folder)");
    }
    const PredictionEvidence evidence = schedulerConfigEvidence(readConfig(folder / "scheduler" / "scheduler_config.json"));

    CheckpointLayout layout;
    addFolder(layout, folder / "unet", "UNet", [](const weights::SafeTensorsFile& file) -> CheckpointWeights::Renaming {
        const auto names = weightNames(file);
        // The original layout numbers its blocks in one run, so a level's place depends on how
        // many resnets the levels before it hold. With 2 for each level plus a downsampler, a
        // level fills 3 places after the input convolution, and down_blocks.1.resnets.0 becomes
        // input_blocks.4.
        const int perLevel = countIndexed(names, "down_blocks.0.resnets.");
        // An up block's upsampler comes after its resnet and, where there is one, its attention.
        // Its number in the original layout is thus 2 with attention and 1 without, so the
        // renaming needs to know which up blocks have it.
        std::set<int> withAttention;
        static const weights::NamePattern upAttention("up_blocks.{n}.attentions.{*}");
        for (const auto& name : names) {
            if (const auto m = upAttention.match(name)) withAttention.insert(weights::indexValue((*m)[0]));
        }
        return [perLevel, withAttention](const std::string& name) { return weights::unetName(name, perLevel, withAttention); };
    });
    addFolder(layout, folder / "vae", "autoencoder (VAE)", [](const weights::SafeTensorsFile& file) -> CheckpointWeights::Renaming {
        const int levels = countIndexed(weightNames(file), "decoder.up_blocks.");
        return [levels](const std::string& name) { return weights::autoencoderName(name, levels); };
    });
    if (!refiner) {
        addFolder(layout, folder / "text_encoder", "text encoder", [](const weights::SafeTensorsFile&) -> CheckpointWeights::Renaming {
            return [](const std::string& name) -> std::optional<std::string> {
                if (!name.starts_with("text_model.")) return std::nullopt;
                return "cond_stage_model.transformer." + name;
            };
        });
    }
    if (xl) {
        addFolder(layout, folder / "text_encoder_2", "second text encoder", [](const weights::SafeTensorsFile&) -> CheckpointWeights::Renaming {
            return [](const std::string& name) -> std::optional<std::string> {
                // The projection is kept along with the encoder because SDXL needs the pooled
                // text; it arrives as "text_encoder_2.text_projection.weight", the linear form
                // finish looks for.
                if (name.starts_with("text_model.") || name.starts_with("text_projection.")) return "text_encoder_2." + name;
                return std::nullopt;
            };
        });
        layout.architecture = refiner ? CheckpointArchitecture::stableDiffusionXLRefiner : CheckpointArchitecture::stableDiffusionXL;
        layout.text = {0, /*quickGelu=*/true, false};
    } else {
        const nlohmann::json text = readConfig(folder / "text_encoder" / "config.json");
        // The activation alone tells the two generations apart: "gelu" means OpenCLIP and so SD
        // 2.x, anything else SD 1.x. A missing configuration therefore counts as SD 1.x.
        const std::string activation = text.value("hidden_act", std::string("quick_gelu"));
        const int layers = layout.weights.countIndexed(weights::clipPrefix + "encoder.layers.");
        const bool openClip = activation == "gelu";
        // The layout's text encoder holds the layers its pipeline runs: for SD 2.x, all but OpenCLIP's last.
        layout.architecture = openClip ? CheckpointArchitecture::stableDiffusion2 : CheckpointArchitecture::stableDiffusion1;
        // No layer is taken off here, unlike in readSingleFile. The count of stored layers serves
        // only when the configuration gives none.
        layout.text = {text.value("num_hidden_layers", layers), /*quickGelu=*/!openClip, openClip};
    }

    // tokenizer_2 is only a fallback and may not exist either; the branches below test for it
    // before using it.
    const fs::path ownTokenizer = fs::exists(folder / "tokenizer" / "vocab.json", error) ? folder / "tokenizer" : folder / "tokenizer_2";
    if (refiner) {
        // A refiner joins a base's folder, whose tokenizer serves both.
    } else if (fs::exists(ownTokenizer / "vocab.json", error)) {
        useTokenizer(layout, ownTokenizer, /*shipped=*/false);
    } else if (!options.tokenizerFolder.empty()) {
        useTokenizer(layout, options.tokenizerFolder, /*shipped=*/true);
    } else {
        refuse(Kind::tokenizerMissing, folder.string() + " has no tokenizer folder");
    }
    finish(layout, options, folder.filename().string(), evidence, /*singleFile=*/false);
    return layout;
}

}  // namespace

CheckpointLayout readCheckpointLayout(const fs::path& input, const CheckpointImportOptions& options) {
    // Checked first, so that an impossible size is refused before large files are opened.
    if (options.imageSize) checkImageSize(*options.imageSize);
    std::error_code error;
    // status follows symbolic links, so a link to a checkpoint works like the file itself. A path
    // that cannot be examined is reported through its type, not an exception, and falls to the
    // "not a file or a folder" refusal.
    const auto status = fs::status(input, error);
    if (status.type() == fs::file_type::directory) return readFolder(input, options);
    if (status.type() == fs::file_type::not_found) refuse(Kind::notACheckpoint, input.string() + " does not exist");
    if (status.type() != fs::file_type::regular) refuse(Kind::notACheckpoint, input.string() + " is not a file or a folder");
    if (!weights::looksLikeSafeTensors(input) && !weights::looksPickled(input)) {
        if (hasExtension(input, {".safetensors", ".ckpt", ".pt", ".pth", ".bin"})) {
            // Named as one, but its first bytes are no header: cut short or not what it says.
            return readSingleFile(input, options);
        }
        refuse(Kind::notACheckpoint, input.filename().string() + " is not a .safetensors or pickled checkpoint");
    }
    return readSingleFile(input, options);
}

}  // namespace StableDiffusion::import
