#include "core/embeddings/EmbeddingLibrary.h"

#include "platform/FileSystem.h"
#include "platform/StoredFile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cctype>

namespace Kavro {
namespace fs = std::filesystem;
using StableDiffusion::EmbeddingArchitecture;
using StableDiffusion::TextualInversionError;

namespace {

// Embeddings are a few kilobytes; a file far larger is something else.
constexpr std::int64_t maximumEmbeddingSize = std::int64_t(StableDiffusion::maximumEmbeddingFileSize);

// The pipelines take only rows of their encoders' widths: an SD 2.x embedding is no SD 1.x one.
bool fits(EmbeddingArchitecture architecture, EmbeddingModelClass modelClass)
{
    switch (modelClass) {
    case EmbeddingModelClass::stableDiffusion1:
        return architecture == EmbeddingArchitecture::stableDiffusion1;
    case EmbeddingModelClass::stableDiffusion2:
        return architecture == EmbeddingArchitecture::stableDiffusion2;
    case EmbeddingModelClass::stableDiffusionXL:
        return architecture == EmbeddingArchitecture::stableDiffusionXL;
    case EmbeddingModelClass::none:
        return false;
    }
    return false;
}

// Each embedding's short hash by file name, kept beside the files so no run reads them whole.
constexpr const char* hashesFileName = "EmbeddingHashes.json";

QJsonObject readHashes(const fs::path& folder)
{
    QFile file(QString::fromStdString((folder / hashesFileName).string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeHashes(const fs::path& folder, const QJsonObject& hashes)
{
    QSaveFile file(QString::fromStdString((folder / hashesFileName).string()));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(hashes).toJson());
        file.commit();
    }
}

// Whether `prompt` names `name` as a whole word, as the tokenizer finds embeddings.
bool namesWord(const QString& prompt, const QString& name)
{
    const QRegularExpression word(QStringLiteral("(?<![\\w])") + QRegularExpression::escape(name) + QStringLiteral("(?![\\w])"),
                                  QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return word.match(prompt).hasMatch();
}

bool isEmbeddingFile(const fs::path& file)
{
    const std::string extension = lowerExtension(file);
    return extension == ".safetensors" || extension == ".pt" || extension == ".bin";
}

QString errorText(const TextualInversionError& error)
{
    switch (error.kind()) {
    case TextualInversionError::Kind::pickled:
        return QStringLiteral("This pickled embedding asks to run code, not only to hold its rows, so it is refused and "
                              "nothing in it was run: ") + QString::fromStdString(error.what());
    case TextualInversionError::Kind::notAnEmbedding:
        return QStringLiteral("This file is not a textual-inversion embedding: ") + QString::fromStdString(error.what());
    case TextualInversionError::Kind::damaged:
        return QStringLiteral("The file is damaged or incomplete: ") + QString::fromStdString(error.what());
    }
    return QString::fromStdString(error.what());
}

}  // namespace

EmbeddingModelClass embeddingModelClassOf(const fs::path& modelFolder)
{
    const auto architecture = StableDiffusion::embeddingArchitectureOf(modelFolder);
    if (!architecture)
        return EmbeddingModelClass::none;
    switch (*architecture) {
    case EmbeddingArchitecture::stableDiffusion1:
        return EmbeddingModelClass::stableDiffusion1;
    case EmbeddingArchitecture::stableDiffusion2:
        return EmbeddingModelClass::stableDiffusion2;
    case EmbeddingArchitecture::stableDiffusionXL:
        return EmbeddingModelClass::stableDiffusionXL;
    }
    return EmbeddingModelClass::none;
}

EmbeddingLibrary::EmbeddingLibrary(fs::path folder) : folder_(std::move(folder)) {}

std::vector<InstalledEmbedding> EmbeddingLibrary::list() const
{
    std::vector<InstalledEmbedding> embeddings;
    QJsonObject hashes = readHashes(folder_);
    bool computed = false;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const fs::path file = it->path();
        if (!isEmbeddingFile(file) || !it->is_regular_file(error))
            continue;
        try {
            const auto read = StableDiffusion::readTextualInversion(file);
            const QString fileName = QString::fromStdString(file.filename().string());
            QString hash = hashes.value(fileName).toString();
            // Files added before hashes were kept get theirs once.
            if (hash.isEmpty() && !(hash = shortFileHash(file)).isEmpty()) {
                hashes.insert(fileName, hash);
                computed = true;
            }
            embeddings.push_back({QString::fromStdString(read.inversion.name), read.architecture, file, hash});
        } catch (const TextualInversionError&) {
            // A file that does not read is no embedding; it stays on disk untouched.
        }
    }
    if (computed)
        writeHashes(folder_, hashes);
    std::sort(embeddings.begin(), embeddings.end(),
              [](const auto& a, const auto& b) { return a.name.compare(b.name, Qt::CaseInsensitive) < 0; });
    return embeddings;
}

InstalledEmbedding EmbeddingLibrary::add(const fs::path& source)
{
    StableDiffusion::TextualInversionFile read{{}, EmbeddingArchitecture::stableDiffusion1};
    try {
        read = StableDiffusion::readTextualInversion(source);
    } catch (const TextualInversionError& error) {
        throw EmbeddingLibraryError(errorText(error));
    }
    const QString name = QString::fromStdString(read.inversion.name);
    static const QRegularExpression plainName(QStringLiteral(R"(^[\w][\w\-.]*$)"), QRegularExpression::UseUnicodePropertiesOption);
    if (!plainName.match(name).hasMatch())
        throw EmbeddingLibraryError(QStringLiteral("Prompts name an embedding by its file name, which must be one word: "
                                                   "rename \"%1\" and add it again")
                                        .arg(name));
    for (const auto& existing : list())
        if (existing.name.compare(name, Qt::CaseInsensitive) == 0)
            throw EmbeddingLibraryError(QStringLiteral("An embedding named \"%1\" is already added").arg(name));

    // Kept as it came, pickled or not: the web UI names an embedding in a recipe by the hash of its bytes.
    const fs::path target = folder_ / (read.inversion.name + (isEmbeddingFile(source) ? lowerExtension(source) : std::string(".safetensors")));
    try {
        // Read no more than an embedding can be: a huge file is refused before it is read whole.
        const QByteArray bytes = readStoredFile(source, maximumEmbeddingSize);
        std::error_code error;
        fs::create_directories(folder_, error);
        writeStoredFile(target, bytes, maximumEmbeddingSize);
    } catch (const StoredFileError& error) {
        throw EmbeddingLibraryError(QStringLiteral("The file could not be read: ") + QString::fromStdString(error.reason()));
    } catch (const StoredFileWriteError& error) {
        throw EmbeddingLibraryError(QString::fromStdString(error.reason()));
    }
    // The copy is what runs read: checked again, so a file that changed while it was copied (a
    // download still running) is not kept.
    try {
        read = StableDiffusion::readTextualInversion(target);
    } catch (const TextualInversionError& error) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw EmbeddingLibraryError(errorText(error));
    }
    const QString hash = shortFileHash(target);
    QJsonObject hashes = readHashes(folder_);
    hashes.insert(QString::fromStdString(target.filename().string()), hash);
    writeHashes(folder_, hashes);
    return {name, read.architecture, target, hash};
}

void EmbeddingLibrary::remove(const QString& name)
{
    for (const auto& embedding : list()) {
        if (embedding.name == name) {
            std::error_code error;
            fs::remove(embedding.file, error);
            if (!error) {
                QJsonObject hashes = readHashes(folder_);
                hashes.remove(QString::fromStdString(embedding.file.filename().string()));
                writeHashes(folder_, hashes);
            }
            if (error)
                throw EmbeddingLibraryError(QStringLiteral("The embedding could not be removed: ") +
                                            QString::fromStdString(error.message()));
        }
    }
}

std::shared_ptr<const StableDiffusion::TextualInversions> EmbeddingLibrary::forRun() const
{
    auto inversions = std::make_shared<StableDiffusion::TextualInversions>();
    for (const auto& embedding : list()) {
        try {
            inversions->push_back(StableDiffusion::readTextualInversion(embedding.file).inversion);
        } catch (const TextualInversionError&) {
            // Changed on disk since it was listed: left out of this run.
        }
    }
    return inversions;
}

QString EmbeddingLibrary::otherArchitectureNotice(const QString& prompt, EmbeddingModelClass modelClass) const
{
    QStringList named;
    for (const auto& embedding : list()) {
        if (fits(embedding.architecture, modelClass))
            continue;
        if (namesWord(prompt, embedding.name))
            named << QStringLiteral("%1 (%2)").arg(embedding.name, QString::fromUtf8(displayName(embedding.architecture).data()));
    }
    if (named.isEmpty())
        return {};
    return QStringLiteral("These embeddings are for another kind of model and are read as plain words: ") +
        named.join(QStringLiteral(", "));
}

std::vector<NamedHash> EmbeddingLibrary::usedBy(const QString& prompt, EmbeddingModelClass modelClass) const
{
    std::vector<NamedHash> used;
    for (const auto& embedding : list())
        if (fits(embedding.architecture, modelClass) && namesWord(prompt, embedding.name))
            used.push_back({embedding.name, embedding.hash});
    return used;
}

}  // namespace Kavro
