/*
 * Turns the texts stored in an image into generation parameters, or into a note saying why there
 * are none. recipeOfTexts chooses the source: parameter text is parsed directly, while both kinds
 * of ComfyUI JSON end in recipeOfGraph. An editor workflow is first rebuilt by comfyWorkflowRecipe
 * into the prompt graph's layout, so one set of lookups serves both. From the single sampler node,
 * links are followed backwards to the prompt texts and the checkpoint.
 */
#include "core/recipes/ImageRecipe.h"

#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"

#include <QBuffer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Kavro {
namespace {

const QString promptKey = QStringLiteral("prompt");
const QString workflowKey = QStringLiteral("workflow");
// Nodes passed through from a sampler to the node that holds what it needs; a bound for graphs
// that loop.
constexpr int longestChain = 32;

// A type added here also needs its widget order in widgetNames, or editor workflows lose its
// settings, and the right seed input in recipeOfGraph.
bool isSampler(const QString& classType)
{
    return classType == QLatin1String("KSampler") || classType == QLatin1String("KSamplerAdvanced");
}

// A number or text input as recipes write it; integers keep every digit.
QString valueText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    // A whole JSON number becomes a 64-bit integer in the variant, so a long seed prints in full
    // rather than rounded as a double.
    if (value.isDouble())
        return value.toVariant().toString();
    // Links, booleans and missing values give an empty string, which recipeOfGraph takes as "leave
    // this setting out".
    return {};
}

// The node a link input ([node id, output]) comes from.
std::optional<QJsonObject> linkedNode(const QJsonObject& graph, const QJsonValue& input)
{
    if (!input.isArray() || input.toArray().isEmpty())
        return std::nullopt;
    const QJsonValue id = input.toArray().at(0);
    // Links carry the id as a string or as a number, while graph keys are strings; both 4 and "4"
    // find the node under "4".
    const QString key = id.isString() ? id.toString() : valueText(id);
    const QJsonValue node = graph.value(key);
    if (!node.isObject())
        return std::nullopt;
    return node.toObject();
}

// The text a prompt link ends in: a text encoder's text (itself perhaps linked from a node that
// holds the string), passing through nodes that only adjust the conditioning.
std::optional<QString> promptText(const QJsonObject& graph, const QJsonValue& link, const QString& side)
{
    QJsonValue at = link;
    for (int hop = 0; hop < longestChain; ++hop) {
        const auto node = linkedNode(graph, at);
        if (!node)
            return std::nullopt;
        const QJsonObject inputs = node->value(QStringLiteral("inputs")).toObject();
        bool followed = false;
        // The first of these inputs that holds a string ends the search, even when that string is
        // empty. One that holds a link moves the search to the linked node, where the same names
        // are tried again.
        for (const char* name : {"text", "text_g", "string", "value"}) {
            const QJsonValue text = inputs.value(QLatin1String(name));
            if (text.isString())
                return text.toString();
            if (text.isArray()) {
                at = text;
                followed = true;
                break;
            }
        }
        if (followed)
            continue;
        // A node between the encoder and the sampler: ControlNet, area and combining nodes.
        if (inputs.contains(side))
            at = inputs.value(side);
        else if (inputs.contains(QStringLiteral("conditioning")))
            at = inputs.value(QStringLiteral("conditioning"));
        else if (inputs.contains(QStringLiteral("conditioning_1")))
            at = inputs.value(QStringLiteral("conditioning_1"));
        else
            return std::nullopt;
    }
    // Reached only when the hops run out, as in a graph whose links form a loop.
    return std::nullopt;
}

// The checkpoint a sampler's model comes from, passing through LoRA loaders and patches; a
// graph's only checkpoint loader when the chain is broken.
QString checkpointName(const QJsonObject& graph, const QJsonObject& sampler)
{
    QJsonValue at = sampler.value(QStringLiteral("inputs")).toObject().value(QStringLiteral("model"));
    for (int hop = 0; hop < longestChain; ++hop) {
        const auto node = linkedNode(graph, at);
        if (!node)
            break;
        const QJsonObject inputs = node->value(QStringLiteral("inputs")).toObject();
        if (inputs.value(QStringLiteral("ckpt_name")).isString())
            return inputs.value(QStringLiteral("ckpt_name")).toString();
        // A node without a model input leaves `at` undefined; linkedNode then finds nothing and
        // the loop ends.
        at = inputs.value(QStringLiteral("model"));
    }
    QStringList names;
    for (const QJsonValue node : graph) {
        const QJsonValue name = node.toObject().value(QStringLiteral("inputs")).toObject().value(QStringLiteral("ckpt_name"));
        if (name.isString())
            names << name.toString();
    }
    // Counts loader nodes, not distinct names: with two of them it is unclear which one fed the
    // sampler, so the result is empty and no Model is written.
    return names.size() == 1 ? names.front() : QString();
}

ImageRecipe noRecipe(const QString& why)
{
    return ImageRecipe{std::nullopt, {why}};
}

ImageRecipe recipeOfGraph(const QJsonObject& graph)
{
    std::optional<QJsonObject> sampler;
    int samplers = 0;
    // With several samplers, `sampler` would hold whichever came last in the graph's key order, so
    // the count is checked before it is used.
    for (const QJsonValue node : graph) {
        if (isSampler(node.toObject().value(QStringLiteral("class_type")).toString())) {
            ++samplers;
            sampler = node.toObject();
        }
    }
    if (samplers == 0)
        return noRecipe(QStringLiteral("This image's ComfyUI workflow has no KSampler node to read settings from"));
    if (samplers > 1)
        return noRecipe(QStringLiteral("This image's ComfyUI workflow has %1 sampler nodes; Kavro reads a workflow with one")
                            .arg(samplers));

    ImageRecipe recipe;
    GenerationParameters parameters;
    const QJsonObject inputs = sampler->value(QStringLiteral("inputs")).toObject();
    // Skips empty values, so a setting that is missing or linked from another node gets no key
    // instead of a blank one.
    const auto setting = [&](const char* key, const QString& value) {
        if (!value.isEmpty())
            parameters.set(QString::fromLatin1(key), value);
    };
    const bool advanced = sampler->value(QStringLiteral("class_type")).toString() == QLatin1String("KSamplerAdvanced");
    setting("Steps", valueText(inputs.value(QStringLiteral("steps"))));
    setting("Sampler", valueText(inputs.value(QStringLiteral("sampler_name"))));
    setting("Schedule type", valueText(inputs.value(QStringLiteral("scheduler"))));
    setting("CFG scale", valueText(inputs.value(QStringLiteral("cfg"))));
    // The two sampler types name their seed input differently; reading the wrong name would
    // silently drop the seed.
    setting("Seed", valueText(inputs.value(advanced ? QStringLiteral("noise_seed") : QStringLiteral("seed"))));
    const QJsonValue denoise = inputs.value(QStringLiteral("denoise"));
    // A denoise of 1 is a full run and is left out; 0.6 is written as Denoising strength 0.6.
    if (denoise.isDouble() && denoise.toDouble() < 1)
        setting("Denoising strength", valueText(denoise));
    const QString checkpoint = checkpointName(graph, *sampler);
    // Folder and last extension are dropped: "anime/model.v2.safetensors" becomes "model.v2".
    if (!checkpoint.isEmpty())
        setting("Model", QFileInfo(checkpoint).completeBaseName());

    const auto positive = promptText(graph, inputs.value(QStringLiteral("positive")), QStringLiteral("positive"));
    const auto negative = promptText(graph, inputs.value(QStringLiteral("negative")), QStringLiteral("negative"));
    // Only a lost positive prompt is noted. The parameters are still returned, so notes alone do
    // not mean that reading failed.
    if (!positive)
        recipe.notes << QStringLiteral("The prompt of the ComfyUI workflow could not be traced to a text");
    parameters.prompt = positive.value_or(QString());
    parameters.negativePrompt = negative.value_or(QString());
    recipe.parameters = std::move(parameters);
    return recipe;
}

std::optional<QJsonObject> jsonObject(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Valid JSON whose root is an array or anything else but an object is refused too.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// The widget values of the nodes read, in the order the editor saves them.
QStringList widgetNames(const QString& type)
{
    // An unnamed entry holds the place of a saved value that is not read. Values 5, "fixed", 20, 7
    // give seed 5, steps 20 and cfg 7; without the gap, "fixed" would be taken as the steps.
    if (type == QLatin1String("KSampler"))
        return {"seed", "", "steps", "cfg", "sampler_name", "scheduler", "denoise"};
    if (type == QLatin1String("KSamplerAdvanced"))
        return {"add_noise", "noise_seed", "", "steps", "cfg", "sampler_name", "scheduler"};
    if (type == QLatin1String("CLIPTextEncode"))
        return {"text"};
    if (type == QLatin1String("CheckpointLoaderSimple"))
        return {"ckpt_name"};
    // Other types get no widget values, but their links are still copied, so chains through them
    // can be followed.
    return {};
}

}  // namespace

QStringList recipeTextKeys()
{
    // A key that recipeOfTexts looks up must be listed here, or recipeOfPng does not ask for its
    // text.
    return {parametersKey, promptKey, workflowKey};
}

ImageRecipe recipeOfTexts(const std::map<QString, QString>& texts)
{
    // Parameter text that parses to nothing falls through to the graphs. A prompt graph, once
    // present, settles the result even if it cannot be read; the workflow is used only without
    // one.
    if (const auto found = texts.find(parametersKey); found != texts.end())
        if (auto parameters = parseGenerationParameters(found->second))
            return ImageRecipe{std::move(parameters), {}};
    if (const auto found = texts.find(promptKey); found != texts.end())
        return comfyPromptRecipe(found->second);
    if (const auto found = texts.find(workflowKey); found != texts.end())
        return comfyWorkflowRecipe(found->second);
    return noRecipe(QStringLiteral("This image carries no generation parameters"));
}

ImageRecipe recipeOfPng(QIODevice& device)
{
    return recipeOfTexts(pngTextChunks(device, recipeTextKeys()));
}

ImageRecipe recipeOfPng(const QByteArray& png)
{
    return recipeOfTexts(pngTextChunks(png, recipeTextKeys()));
}

ImageRecipe comfyPromptRecipe(const QString& promptJson)
{
    const auto graph = jsonObject(promptJson);
    if (!graph)
        return noRecipe(QStringLiteral("This image's ComfyUI prompt could not be read"));
    return recipeOfGraph(*graph);
}

ImageRecipe comfyWorkflowRecipe(const QString& workflowJson)
{
    const auto workflow = jsonObject(workflowJson);
    if (!workflow)
        return noRecipe(QStringLiteral("This image's ComfyUI workflow could not be read"));
    // Links: [link id, from node, from output, to node, to input, type].
    std::map<qint64, QJsonArray> links;
    // Keeps just the source of each link, in the form linkedNode expects: [7, 4, 0, 3, 0, "MODEL"]
    // is stored as 7 -> [4, 0]. Entries too short to name a source are skipped.
    for (const QJsonValue link : workflow->value(QStringLiteral("links")).toArray())
        if (link.isArray() && link.toArray().size() >= 3)
            links.emplace(link.toArray().at(0).toInteger(), QJsonArray{link.toArray().at(1), link.toArray().at(2)});
    // The editor's nodes as the prompt graph lays them out.
    QJsonObject graph;
    for (const QJsonValue value : workflow->value(QStringLiteral("nodes")).toArray()) {
        const QJsonObject node = value.toObject();
        const QString type = node.value(QStringLiteral("type")).toString();
        QJsonObject inputs;
        const QStringList names = widgetNames(type);
        const QJsonArray widgets = node.value(QStringLiteral("widgets_values")).toArray();
        // Stops at the shorter list, so a node saved with fewer values than expected fills only
        // the first names.
        for (qsizetype i = 0; i < names.size() && i < widgets.size(); ++i)
            if (!names.at(i).isEmpty())
                inputs.insert(names.at(i), widgets.at(i));
        // Runs after the widgets because insert replaces: an input fed by a link must override the
        // stale widget value saved under the same name. An unconnected input has no numeric link
        // and is passed over.
        for (const QJsonValue input : node.value(QStringLiteral("inputs")).toArray()) {
            const QJsonValue link = input.toObject().value(QStringLiteral("link"));
            if (link.isDouble())
                if (const auto found = links.find(link.toInteger()); found != links.end())
                    inputs.insert(input.toObject().value(QStringLiteral("name")).toString(), found->second);
        }
        // The id goes through valueText, as in linkedNode, so that keys and link ids are spelled
        // alike.
        graph.insert(valueText(node.value(QStringLiteral("id"))),
                     QJsonObject{{QStringLiteral("class_type"), type}, {QStringLiteral("inputs"), inputs}});
    }
    return recipeOfGraph(graph);
}

}  // namespace Kavro
