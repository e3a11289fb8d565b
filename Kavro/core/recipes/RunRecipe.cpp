/*
 * Turns a finished run into a text recipe and a recipe back into settings. On the way out,
 * runParameters collects key and value pairs from the request, and upscaledRecipe amends such a
 * recipe for an enlarged picture. On the way in, recipeSettings reads the keys one by one, and
 * what it cannot use goes to its notes. matchInstalledFiles then runs on that result, since it
 * rewrites the prompts and adds to the same notes. Both directions take sampler and schedule names
 * from samplerTable and scheduleTable, so a spelling changed there changes what is written and
 * what is understood.
 */
#include "core/recipes/RunRecipe.h"

#include "core/engine/LoRAPrompt.h"
#include "core/shell/AppVersion.h"

#include <StableDiffusion/TinyDecoder.h>
#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>

namespace Kavro {
namespace {

QString fromView(std::string_view name)
{
    // A string_view need not end in a null character, so its length is passed along.
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Whether `name` is `spelling`, case and surrounding blanks aside (an empty spelling is none).
bool spells(const QString& name, std::string_view spelling)
{
    // Table columns may be empty, and a blank name would otherwise equal the first empty one and
    // pick that row.
    return !spelling.empty() && name.trimmed().compare(fromView(spelling), Qt::CaseInsensitive) == 0;
}

// Six significant digits without trailing zeros: 7.0 gives "7" and 7.5 gives "7.5". A float
// widened to double loses its tail here, so 0.1f is written "0.1" and not "0.10000000149".
QString number(double value)
{
    return QString::number(value, 'g', 6);
}

// The first match wins. The pointer reaches into `installed`, so it holds only while that vector
// lives and is not changed; null means no match.
const NamedHash* installedNamed(const std::vector<NamedHash>& installed, const QString& name, Qt::CaseSensitivity sensitivity)
{
    for (const auto& file : installed)
        if (file.name.compare(name, sensitivity) == 0)
            return &file;
    return nullptr;
}

// The recipe's hash goes first because the comparison is one-way: it may be a shortened form of
// the installed one, not the reverse. An empty hash finds nothing.
const NamedHash* installedWithHash(const std::vector<NamedHash>& installed, const QString& hash)
{
    for (const auto& file : installed)
        if (recipeHashNames(hash, file.hash))
            return &file;
    return nullptr;
}

QString withHash(const NamedHash& file)
{
    // Both places are filled by one arg call, so a file name that itself contains "%2" is left as
    // it is.
    return file.hash.isEmpty() ? QStringLiteral("\"%1\"").arg(file.name)
                               : QStringLiteral("\"%1\" (%2)").arg(file.name, file.hash);
}

// `text` with each whole word `from` (any case), as prompts name embeddings, written `to`.
QString renameWord(const QString& text, const QString& from, const QString& to)
{
    // The name is escaped, so dots or brackets in it match literally. Lookarounds stand in for \b
    // because \b would fail beside a name that starts or ends with a non-word character. With
    // "cat", the text "concat, cat, cat_2" has only its middle word renamed. `from` must not be
    // empty, or the pattern would match between characters.
    const QRegularExpression word(QStringLiteral("(?<![\\w])") + QRegularExpression::escape(from) + QStringLiteral("(?![\\w])"),
                                  QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QString renamed = text;
    return renamed.replace(word, to);
}

}  // namespace

bool recipeHashNames(const QString& recipeHash, const QString& installedHash)
{
    // An empty hash means unknown. Without this test two unknown hashes would compare equal below
    // and pass for the same file.
    if (recipeHash.isEmpty() || installedHash.isEmpty())
        return false;
    if (recipeHash.compare(installedHash, Qt::CaseInsensitive) == 0)
        return true;
    // A shortened hash needs at least 8 digits, so that a few leading digits do not match by
    // chance. "0123456789" names an installed "0123456789abcdef", but the long form in a recipe
    // does not name an installed short one.
    return recipeHash.size() >= 8 && installedHash.startsWith(recipeHash, Qt::CaseInsensitive);
}

QString samplerName(StableDiffusionScheduler scheduler)
{
    return fromView(samplerRow(scheduler).recipe);
}

QString samplerLabel(StableDiffusionScheduler scheduler)
{
    return fromView(samplerRow(scheduler).label);
}

std::optional<StableDiffusionScheduler> schedulerForSamplerName(const QString& name)
{
    // Rows are tried in table order with all of a row's spellings at once, so a spelling found in
    // two rows belongs to the earlier one. The web UI's column is not consulted here;
    // schedulerForWebUISampler does that first.
    for (const auto& row : samplerTable) {
        if (spells(name, row.recipe) || spells(name, row.stored) || spells(name, row.label) || spells(name, row.comfy))
            return row.scheduler;
        for (const auto spelling : row.alsoRead)
            if (spells(name, spelling))
                return row.scheduler;
    }
    return std::nullopt;
}

QString webUISamplerName(StableDiffusionScheduler scheduler)
{
    const SamplerRow& row = samplerRow(scheduler);
    // A sampler without a web UI name goes out under its recipe name, which
    // schedulerForWebUISampler reads through its fallback.
    return fromView(row.webUI.empty() ? row.recipe : row.webUI);
}

std::optional<StableDiffusionScheduler> schedulerForWebUISampler(const QString& name)
{
    // The web UI once named a sampler and its Karras schedule together ("DPM++ 2M Karras").
    QString plain = name.trimmed();
    // The 7 characters are the blank and "Karras", so "DPM++ 2M Karras" is looked up as "DPM++
    // 2M". The schedule itself is not lost: recipeSettings gets it from the same name through
    // spacingInSamplerName.
    if (plain.endsWith(QLatin1String(" Karras"), Qt::CaseInsensitive))
        plain.chop(7);
    for (const auto& row : samplerTable)
        if (spells(plain, row.webUI))
            return row.scheduler;
    // The fallback gets the whole name, suffix included, because the general spellings may list it
    // with "Karras".
    return schedulerForSamplerName(name);
}

std::optional<TimeStepSpacing> spacingInSamplerName(const QString& name)
{
    if (name.contains(QLatin1String("Karras"), Qt::CaseInsensitive))
        return TimeStepSpacing::karras;
    // No value means the name says nothing about a schedule, not that some default applies.
    return std::nullopt;
}

QString scheduleTypeName(TimeStepSpacing spacing)
{
    return fromView(scheduleRow(spacing).recipe);
}

std::optional<TimeStepSpacing> spacingForScheduleType(const QString& name)
{
    // The app's recipes' names first: their "DDIM" is the leading spacing, not ComfyUI's "ddim_uniform".
    for (const auto& row : scheduleTable)
        if (spells(name, row.recipe))
            return row.spacing;
    // This has to be a second pass: in a single loop an earlier row's other spelling would win
    // over a later row's recipe name.
    for (const auto& row : scheduleTable)
        if (spells(name, row.stored) || spells(name, row.comfy) || spells(name, row.alsoRead))
            return row.spacing;
    return std::nullopt;
}

std::optional<TimeStepSpacing> spacingForWebUIScheduleType(const QString& name)
{
    // By label or by name: its API names "SGM Uniform" sgm_uniform.
    const QString label = QString(name).replace(QLatin1Char('_'), QLatin1Char(' '));
    for (const auto& row : scheduleTable)
        if (spells(name, row.webUI) || spells(label, row.webUI))
            return row.spacing;
    // The name goes on with its underscores, as the other tables' spellings may contain them.
    return spacingForScheduleType(name);
}

QString scheduleTypeLabel(TimeStepSpacing spacing)
{
    const QString ours = rawValueText(spacing);
    const QString webUI = scheduleTypeName(spacing);
    // The second name is added only when it exists and differs, so equal names are not shown
    // twice.
    return webUI.isEmpty() || webUI == ours ? ours : QStringLiteral("%1 (%2)").arg(ours, webUI);
}

QString recordedModelHash(const std::filesystem::path& modelFolder)
{
    std::ifstream in(modelFolder / "ImportedModel.json");
    if (!in)
        return {};
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, and so
    // ends in the empty result below.
    const auto description = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    // The order of the tests matters: on a const JSON object, operator[] with a key that is absent
    // is undefined, so contains must come before it.
    if (!description.is_object() || !description.contains("modelHash") || !description["modelHash"].is_string())
        return {};
    return QString::fromStdString(description["modelHash"].get<std::string>());
}

GenerationParameters runParameters(const GenerationRequest& request, const QString& prompt, std::uint32_t seed,
                                   QSize size, const std::optional<LoadedPackage>& package,
                                   const std::optional<InpaintSettings>& inpaint)
{
    // Prompt, seed and size come from the arguments because the request cannot supply them for one
    // image: its seed may be unset, and its width and height may be 0 for the model's own.
    GenerationParameters parameters;
    parameters.prompt = prompt;
    parameters.negativePrompt = request.negativePrompt;
    parameters.set(QStringLiteral("Steps"), QString::number(request.stepCount));
    parameters.set(QStringLiteral("Sampler"), samplerName(request.scheduler));
    // A sampler that ignores the schedule gets no "Schedule type", so the recipe does not claim a
    // setting that had no effect.
    if (samplerRow(request.scheduler).readsSchedule)
        parameters.set(QStringLiteral("Schedule type"), scheduleTypeName(request.timeStepSpacing));
    parameters.set(QStringLiteral("CFG scale"), number(request.guidanceScale));
    parameters.set(QStringLiteral("Seed"), QString::number(seed));
    parameters.set(QStringLiteral("Size"), QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
    if (package) {
        const QString name = QString::fromStdString(package->model.modelShortName.empty() ? package->model.modelId
                                                                                          : package->model.modelShortName);
        // Only a user's model has a file hash here, and it may be empty, in which case the key is
        // left out. Other models record their id under "Model hash", so a reader cannot count on
        // hex digits.
        const QString hash = package->model.isUserModel ? package->modelHash : QString::fromStdString(package->model.modelId);
        if (!hash.isEmpty())
            parameters.set(QStringLiteral("Model hash"), hash);
        parameters.set(QStringLiteral("Model"), name);
    }
    // As the web UI: the VAE's short hash, then its file's name.
    if (request.autoencoder) {
        if (!request.vae.hash.isEmpty())
            parameters.set(QStringLiteral("VAE hash"), request.vae.hash);
        parameters.set(QStringLiteral("VAE"), request.vae.name);
    }
    // The second pass's pairs already hold a "Denoising strength", so the request's own strength
    // is written only without one. A starting image at full strength, 1.0, writes no such key.
    if (request.hires)
        for (const auto& [key, value] : hiresParameterPairs(*request.hires))
            parameters.set(key, value);
    else if (request.startingImage && request.strength < 1.0)
        parameters.set(QStringLiteral("Denoising strength"), number(request.strength));
    // As the web UI, only a clip skip other than the last layer's is written.
    if (request.clipSkip != 1)
        parameters.set(QStringLiteral("Clip skip"), QString::number(request.clipSkip));
    // As the web UI names the VAE a picture was decoded with; the model's own goes unnamed.
    if (!request.tinyDecoderUsed.isEmpty())
        parameters.set(QStringLiteral("VAE"), request.tinyDecoderUsed);
    if (inpaint)
        for (const auto& [key, value] : inpaintParameterPairs(*inpaint))
            parameters.set(key, value);
    if (!request.loraHashes.empty())
        parameters.set(QStringLiteral("Lora hashes"), namedHashesText(request.loraHashes));
    if (!request.embeddingHashes.empty())
        parameters.set(QStringLiteral("TI hashes"), namedHashesText(request.embeddingHashes));
    setControlNetRecipe(parameters, request.controlNetRecipe);
    // Weighting is on by default, so only the exception is recorded.
    if (!request.promptWeighting)
        parameters.set(QStringLiteral("Prompt weighting"), QStringLiteral("off"));
    // recipeSettings tells the app's recipes from other tools' by this "Kavro" at the start.
    // Changing it would make the app's own recipes read with the web UI's sampler names and
    // strength rule.
    parameters.set(QStringLiteral("Version"),
                   QStringLiteral("Kavro ") + AppVersion::current().version.value_or(QStringLiteral("unknown")));
    return parameters;
}

QString upscaledRecipe(const QString& sourceRecipe, QSize size, const QString& upscalerName)
{
    // Every other entry of the source recipe is kept; a source that does not parse gives an empty
    // recipe.
    auto parameters = parseGenerationParameters(sourceRecipe);
    if (!parameters)
        return {};
    parameters->set(QStringLiteral("Size"), QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
    parameters->set(QStringLiteral("Postprocess upscaler"), upscalerName);
    return formatGenerationParameters(*parameters);
}

std::vector<std::pair<QString, QString>> hiresParameterPairs(const HiresSettings& hires)
{
    std::vector<std::pair<QString, QString>> pairs;
    pairs.emplace_back(QStringLiteral("Denoising strength"), number(hires.denoisingStrength));
    // A fixed size takes precedence over the factor, and only one of the two keys is written.
    if (hires.resize)
        pairs.emplace_back(QStringLiteral("Hires resize"),
                           QStringLiteral("%1x%2").arg(hires.resize->width()).arg(hires.resize->height()));
    else
        pairs.emplace_back(QStringLiteral("Hires upscale"), number(hires.upscale));
    pairs.emplace_back(QStringLiteral("Hires steps"), QString::number(hires.steps));
    pairs.emplace_back(QStringLiteral("Hires upscaler"), hires.upscaler);
    return pairs;
}

namespace {

std::optional<QSize> sizeText(const QString& text)
{
    // At most six digits a side keep the toInt calls below from overflowing. Blanks around the
    // numbers are accepted, as in "512 x 768", and so are zeros, which are left for the caller to
    // judge.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*(\d{1,6})\s*x\s*(\d{1,6})\s*$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return QSize(match.captured(1).toInt(), match.captured(2).toInt());
}

// The second pass of a two-pass recipe, when it names one; what cannot be read goes to `notes`.
std::optional<HiresSettings> recipeHires(const GenerationParameters& parameters, QStringList& notes,
                                        const std::function<bool(const QString&)>& addedUpscaler)
{
    const auto text = [&](const char* key) { return parameters.value(QString::fromLatin1(key)); };
    const auto upscale = text("Hires upscale"), resize = text("Hires resize"), steps = text("Hires steps"),
               upscaler = text("Hires upscaler");
    // "Denoising strength" alone does not make a second pass, because image-to-image recipes write
    // the same key.
    if (!upscale && !resize && !steps && !upscaler)
        return std::nullopt;
    const auto unreadable = [&](const char* key, const QString& value) {
        notes << QStringLiteral("%1 \"%2\" could not be read").arg(QString::fromLatin1(key), value);
    };
    // A key that is absent or unreadable leaves its field at the default, so even one hires key
    // yields a complete second pass.
    HiresSettings hires;
    if (upscale) {
        bool ok = false;
        const double value = upscale->toDouble(&ok);
        // A factor outside 1 to 4 is noted, not clamped: "5" leaves the default factor.
        if (ok && std::isfinite(value) && value >= 1 && value <= 4)
            hires.upscale = value;
        else
            unreadable("Hires upscale", *upscale);
    }
    if (resize) {
        const auto size = sizeText(*resize);
        // One side may be 0, as in "1024x0"; only a size with both sides 0 is dropped.
        if (size && (size->width() > 0 || size->height() > 0))
            hires.resize = size;
        else if (!size || size->width() != 0 || size->height() != 0)  // "0x0" is no resize
            unreadable("Hires resize", *resize);
    }
    if (steps) {
        bool ok = false;
        const int value = steps->toInt(&ok);
        // Zero is accepted here, unlike for "Steps", where a run needs at least one.
        if (ok && value >= 0)
            hires.steps = value;
        else
            unreadable("Hires steps", *steps);
    }
    if (upscaler) {
        // The callback is tested before use because calling an empty std::function throws. It is
        // asked only about names that are not built in.
        if (isKnownHiresUpscaler(*upscaler) || (addedUpscaler && addedUpscaler(upscaler->trimmed())))
            hires.upscaler = upscaler->trimmed();
        else
            notes << QStringLiteral("The hires upscaler \"%1\" is not one Kavro has; Latent enlarges instead").arg(*upscaler);
    }
    if (const auto strength = text("Denoising strength")) {
        bool ok = false;
        const double value = strength->toDouble(&ok);
        // Zero is refused for a second pass, though the image-to-image strength in recipeSettings
        // may be 0.
        if (ok && value > 0 && value <= 1)
            hires.denoisingStrength = value;
    }
    return hires;
}

}  // namespace

RecipeSettings recipeSettings(const GenerationParameters& parameters, const std::function<bool(const QString&)>& addedUpscaler)
{
    // Settings whose key is missing or unreadable stay as they start, so the caller can tell what
    // the recipe really said. Several keys depend on ones read earlier, so their order below
    // matters.
    RecipeSettings settings;
    settings.prompt = parameters.prompt;
    settings.negativePrompt = parameters.negativePrompt;
    const auto text = [&](const char* key) { return parameters.value(QString::fromLatin1(key)); };
    const auto unreadable = [&](const char* key, const QString& value) {
        settings.notes << QStringLiteral("%1 \"%2\" could not be read").arg(QString::fromLatin1(key), value);
    };

    if (const auto steps = text("Steps")) {
        bool ok = false;
        const int value = steps->toInt(&ok);
        if (ok && value > 0)
            settings.steps = value;
        else
            unreadable("Steps", *steps);
    }
    if (const auto guidance = text("CFG scale")) {
        bool ok = false;
        const float value = guidance->toFloat(&ok);
        // Qt parses "inf" and "nan" as numbers, so `ok` alone would let them through.
        if (ok && std::isfinite(value))
            settings.guidanceScale = value;
        else
            unreadable("CFG scale", *guidance);
    }
    if (const auto seed = text("Seed")) {
        bool ok = false;
        // Read as 64 bits so the range can be checked before narrowing: 4294967295 is taken, while
        // 4294967296 is noted where a plain cast would wrap it to 0.
        const qulonglong value = seed->toULongLong(&ok);
        if (ok && value <= std::numeric_limits<std::uint32_t>::max())
            settings.seed = std::uint32_t(value);
        else
            settings.notes << QStringLiteral("Seed %1 is beyond the seeds Kavro makes").arg(*seed);
    }
    // A recipe another tool wrote (it says which) means that tool's samplers: the web UI's.
    const QString writer = text("Version").value_or(QString());
    // A recipe without a "Version" counts as the app's own. The choice matters because "DPM++ 2M"
    // stands for different solvers in the two vocabularies.
    const bool webUIRecipe = !writer.isEmpty() && !writer.startsWith(QLatin1String("Kavro"));
    if (const auto sampler = text("Sampler")) {
        settings.scheduler = webUIRecipe ? schedulerForWebUISampler(*sampler) : schedulerForSamplerName(*sampler);
        if (!settings.scheduler)
            settings.notes << QStringLiteral("The sampler \"%1\" is not one Kavro has").arg(*sampler);
        // Only a first guess: a "Schedule type" that is understood replaces it below.
        settings.spacing = spacingInSamplerName(*sampler);
    }
    if (const auto schedule = text("Schedule type")) {
        // "Automatic" changes nothing and is not noted, so "DPM++ 2M Karras" with "Automatic"
        // keeps the Karras spacing.
        if (const auto spacing = webUIRecipe ? spacingForWebUIScheduleType(*schedule) : spacingForScheduleType(*schedule))
            settings.spacing = spacing;
        else if (schedule->compare(QLatin1String("Automatic"), Qt::CaseInsensitive) != 0)
            settings.notes << QStringLiteral("The schedule type \"%1\" is not one Kavro has").arg(*schedule);
    }
    if (const auto skip = text("Clip skip")) {
        bool ok = false;
        const int value = skip->trimmed().toInt(&ok);
        if (ok && value >= 1)
            settings.clipSkip = value;
        else
            unreadable("Clip skip", *skip);
    }
    // A picture a tiny decoder finished ends the same way again.
    if (const auto vae = text("VAE"); vae && StableDiffusion::tinyDecoderFamilyNamed(vae->trimmed().toStdString()))
        settings.tinyFinalDecode = true;
    // Must come before the strength is read, as its result decides which pass "Denoising strength"
    // belongs to.
    settings.hires = recipeHires(parameters, settings.notes, addedUpscaler);
    // In a two-pass recipe the strength is the second pass's.
    if (const auto strength = settings.hires ? std::nullopt : text("Denoising strength")) {
        bool ok = false;
        const double value = strength->toDouble(&ok);
        if (ok && value >= 0 && value <= 1)
            settings.strength = value;
        else
            unreadable("Denoising strength", *strength);
        // The web UI's image-to-image runs int(min(strength, 0.999) x steps) + 1 of its steps,
        // where Kavro runs int(steps x strength): its strength becomes the one that runs the same.
        const QString version = text("Version").value_or(QString());
        // Needs the steps read above, since the conversion depends on their count. For 20 steps at
        // 0.5 the web UI runs int(10) + 1 = 11, where Kavro would run 10, so the strength has to
        // become one whose product with 20 lies from 11 up to 12.
        if (settings.strength && settings.steps && !version.isEmpty() && !version.startsWith(QLatin1String("Kavro"))) {
            const float same = StableDiffusion::webUIImageToImageStrength(*settings.steps, float(*settings.strength));
            if (double(same) != *settings.strength) {
                settings.notes << QStringLiteral("Denoising strength %1 is set as %2, which runs the web UI's %3 of %4 steps")
                                      .arg(*strength, number(same))
                                      .arg(int(same * float(*settings.steps)))
                                      .arg(*settings.steps);
                settings.strength = double(same);
            }
        }
    }
    const auto size = text("Size");
    // An enlarged picture's "Size" is that of the result. Taking it would make a 512x512 picture
    // enlarged to 2048x2048 run at 2048x2048.
    if (size && !text("Postprocess upscaler")) {
        if (const auto read = sizeText(*size))
            settings.size = read;
        else
            unreadable("Size", *size);
    }
    // From here on a missing key and an empty value look the same: an empty string or an empty
    // list.
    settings.modelName = text("Model").value_or(QString());
    settings.modelHash = text("Model hash").value_or(QString());
    // This holds a tiny decoder's name too when tinyFinalDecode was set from it, so a caller
    // looking for a VAE file has to check that flag.
    settings.vaeName = text("VAE").value_or(QString());
    settings.vaeHash = text("VAE hash").value_or(QString());
    settings.loraHashes = parseNamedHashes(text("Lora hashes").value_or(QString()));
    settings.embeddingHashes = parseNamedHashes(text("TI hashes").value_or(QString()));
    settings.controlNetUnits = controlNetRecipe(parameters, &settings.notes);
    return settings;
}

QString namedHashesText(const std::vector<NamedHash>& hashes)
{
    QStringList items;
    // A file without a hash is written as its bare name, which parseNamedHashes reads back with an
    // empty hash.
    for (const auto& file : hashes)
        items << (file.hash.isEmpty() ? file.name : file.name + QStringLiteral(": ") + file.hash);
    return items.join(QStringLiteral(", "));
}

std::vector<NamedHash> parseNamedHashes(const QString& text)
{
    std::vector<NamedHash> hashes;
    for (const QString& item : text.split(u',')) {
        // The last colon divides name from hash, so a name may contain colons: "ink: v2: 0123abcd"
        // gives "ink: v2" and "0123abcd". Without a colon the whole item is the name.
        const qsizetype colon = item.lastIndexOf(u':');
        NamedHash file{(colon < 0 ? item : item.left(colon)).trimmed(), colon < 0 ? QString() : item.mid(colon + 1).trimmed()};
        // Splitting an empty text still gives one empty item, which is dropped here. The names
        // that reach renameWord from a parsed recipe are therefore never empty.
        if (!file.name.isEmpty())
            hashes.push_back(file);
    }
    return hashes;
}

void matchInstalledFiles(RecipeSettings& recipe, const std::vector<NamedHash>& installedLoRAs,
                         const std::vector<NamedHash>& installedEmbeddings)
{
    // The prompt's tags turn LoRAs on; those the hashes list without a tag are matched all the same.
    std::vector<NamedHash> loras = recipe.loraHashes;
    // A tag the hashes already list keeps that entry and its hash. Others join with no hash, so
    // they can match by name only, and a repeated tag joins once because the growing list is
    // searched each time. The recipe's own loraHashes stay as they were read.
    for (const auto& tag : takeLoRATags(recipe.prompt).loras)
        if (!installedNamed(loras, tag.name, Qt::CaseSensitive))
            loras.push_back({tag.name, QString()});
    for (const auto& lora : loras) {
        // An installed file with the same name settles the matter, even if its hash differs;
        // hashes are compared only when the name is not found.
        if (installedNamed(installedLoRAs, lora.name, Qt::CaseSensitive))
            continue;
        // Renaming the tag lets the prompt reach the installed file: a recipe's "ink" installed as
        // "ink_v2" with the same hash becomes "ink_v2" in the prompt.
        if (const NamedHash* same = installedWithHash(installedLoRAs, lora.hash))
            recipe.prompt = renameLoRATags(recipe.prompt, lora.name, same->name);
        else
            recipe.notes << QStringLiteral("The LoRA %1 is not added; add it with Add LoRA… to match the recipe").arg(withHash(lora));
    }
    for (const auto& embedding : recipe.embeddingHashes) {
        // Case is ignored here, unlike for LoRAs, in line with renameWord, which finds an
        // embedding's name in any case.
        if (installedNamed(installedEmbeddings, embedding.name, Qt::CaseInsensitive))
            continue;
        if (const NamedHash* same = installedWithHash(installedEmbeddings, embedding.hash)) {
            recipe.prompt = renameWord(recipe.prompt, embedding.name, same->name);
            // An unset negative prompt becomes an empty one here, so after a rename it always has
            // a value.
            recipe.negativePrompt = renameWord(recipe.negativePrompt.value_or(QString()), embedding.name, same->name);
        } else {
            recipe.notes << QStringLiteral("The embedding %1 is not added, so the prompt reads its name as plain words")
                                .arg(withHash(embedding));
        }
    }
}

}  // namespace Kavro
