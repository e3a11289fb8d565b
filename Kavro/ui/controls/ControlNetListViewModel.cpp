#include "ui/controls/ControlNetListViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/Pipeline.h"
#include "platform/ConsoleLog.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"
#include "ui/controls/PhotoLibraryModel.h"
#include "ui/kit/ScreenImages.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace Kavro {

namespace {

using StableDiffusion::ControlImageResizeMode;
using StableDiffusion::ControlPreprocessor;

// The preprocessors as the section names them, in the menu's order.
struct PreprocessorName {
    ControlPreprocessor preprocessor;
    const char* text;
};
constexpr PreprocessorName preprocessorNames[] = {
    {ControlPreprocessor::canny, "Canny"},
    {ControlPreprocessor::invert, "Invert"},
    {ControlPreprocessor::none, "None"},
    {ControlPreprocessor::tile, "Tile"},
};
constexpr ControlImageResizeMode resizeModeOrder[] = {ControlImageResizeMode::justResize, ControlImageResizeMode::cropAndResize,
                                                      ControlImageResizeMode::resizeAndFill};

QString preprocessorText(ControlPreprocessor preprocessor)
{
    for (const auto& named : preprocessorNames)
        if (named.preprocessor == preprocessor)
            return QString::fromLatin1(named.text);
    return QStringLiteral("None");
}

QString resizeModeText(ControlImageResizeMode mode)
{
    const std::string_view name = StableDiffusion::displayName(mode);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

// An image file as it is meant to be seen (upright); null for what is no image or too large.
QImage readControlImageFile(const QString& path)
{
    if (!PhotoLibrary::isDroppableFile(path))
        return {};
    const std::optional<QByteArray> bytes = PhotoLibrary::readDroppedFile(path);
    if (!bytes)
        return {};
    QBuffer buffer;
    buffer.setData(*bytes);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read();
}

}  // namespace

ControlNetListViewModel::ControlNetListViewModel(Parts parts, QObject* parent) : QAbstractListModel(parent), parts_(std::move(parts))
{
    if (parts_.generation) {
        connect(parts_.generation, &GenerationContext::controlNetsChanged, this, &ControlNetListViewModel::refresh);
        connect(parts_.generation, &GenerationContext::pipelineChanged, this, &ControlNetListViewModel::refresh);
        // The previews show the control image at the run's size.
        connect(parts_.generation, &GenerationContext::imageSizeChanged, this, [this] {
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                updatePreview(rows_[i]);
                emit dataChanged(index(int(i)), index(int(i)), {PreviewRole});
            }
        });
    }
    if (!parts_.imageSlots)
        parts_.imageSlots = &ImageSlots::shared();
    if (parts_.imageSlots)
        connect(parts_.imageSlots, &ImageSlots::lastGeneratedImageChanged, this, &ControlNetListViewModel::hasResultChanged);
    refresh();
}

// An import goes on when the panel closes (a phone's sheet): the next panel lists what it added.
ControlNetListViewModel::~ControlNetListViewModel() = default;

int ControlNetListViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> ControlNetListViewModel::roleNames() const
{
    return {{NameRole, "name"},
            {FamilyRole, "family"},
            {EnabledRole, "enabled"},
            {WeightRole, "weight"},
            {StartRole, "guidanceStart"},
            {EndRole, "guidanceEnd"},
            {PreprocessorRole, "preprocessor"},
            {LowThresholdRole, "lowThreshold"},
            {HighThresholdRole, "highThreshold"},
            {ResizeModeRole, "resizeMode"},
            {HasControlImageRole, "hasControlImage"},
            {PreviewRole, "preview"},
            {FitsRole, "fits"},
            {ReasonRole, "reason"}};
}

QVariant ControlNetListViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const ControlNetLibrary::Settings& s = row.entry.settings;
    switch (role) {
    case NameRole:
        return row.entry.name;
    case FamilyRole:
        return row.entry.family;
    case EnabledRole:
        return s.enabled;
    case WeightRole:
        return s.weight;
    case StartRole:
        return s.guidanceStart;
    case EndRole:
        return s.guidanceEnd;
    case PreprocessorRole:
        return preprocessorText(s.preprocessor);
    case LowThresholdRole:
        return s.lowThreshold;
    case HighThresholdRole:
        return s.highThreshold;
    case ResizeModeRole:
        return resizeModeText(s.resizeMode);
    case HasControlImageRole:
        return row.hasControlImage;
    case PreviewRole:
        return row.preview && parts_.images ? parts_.images->publish(row.preview) : QUrl();
    case FitsRole:
        return row.reason.isEmpty();
    case ReasonRole:
        return row.reason;
    default:
        return {};
    }
}

QStringList ControlNetListViewModel::preprocessors()
{
    QStringList names;
    for (const auto& named : preprocessorNames)
        names << QString::fromLatin1(named.text);
    return names;
}

QStringList ControlNetListViewModel::resizeModes()
{
    QStringList names;
    for (const auto mode : resizeModeOrder)
        names << resizeModeText(mode);
    return names;
}

bool ControlNetListViewModel::hasResult() const { return parts_.imageSlots && parts_.imageSlots->hasLastGeneratedImage(); }

QSize ControlNetListViewModel::runSize() const
{
    if (!parts_.generation)
        return runImageSize(0, 0, std::nullopt);
    const auto& pipeline = parts_.generation->pipeline();
    return runImageSize(int(parts_.generation->imageWidth()), int(parts_.generation->imageHeight()),
                        pipeline ? pipeline->nativeImageSize() : std::nullopt);
}

void ControlNetListViewModel::refresh()
{
    const int before = count();
    beginResetModel();
    rows_.clear();
    const std::filesystem::path model = parts_.loadedModelFolder ? parts_.loadedModelFolder() : std::filesystem::path();
    const QString family = ControlNetLibrary::modelFamily(model);
    std::map<QString, QImage> images;
    for (auto& entry : parts_.library->entries()) {
        Row row{std::move(entry), {}, false, nullptr};
        if (model.empty())
            row.reason = QStringLiteral("No model is loaded");
        else
            row.reason = ControlNetLibrary::misfit(row.entry, family);
        QImage image = parts_.library->controlImage(row.entry.name);
        row.hasControlImage = !image.isNull();
        if (row.hasControlImage)
            images[row.entry.name] = std::move(image);
        rows_.push_back(std::move(row));
    }
    controlImages_ = std::move(images);
    for (Row& row : rows_)
        updatePreview(row);
    endResetModel();
    if (count() != before)
        emit countChanged();
}

void ControlNetListViewModel::updatePreview(Row& row)
{
    const auto original = controlImages_.find(row.entry.name);
    row.previewRequest = ++previewRequests_;
    if (original == controlImages_.end()) {
        row.preview = nullptr;
        return;
    }
    // Preparing a large or oddly shaped image takes a while and memory: never on the window's thread.
    const QPointer<ControlNetListViewModel> self(this);
    auto work = [self, name = row.entry.name, request = row.previewRequest, image = original->second,
                 settings = row.entry.settings, size = runSize()] {
        if (MainPoster::isShuttingDown())
            return;
        QImage preview;
        bool failed = false;
        try {
            preview = ControlNetLibrary::preparedControlImage(image, settings, size);
        } catch (const std::exception& error) {
            consoleLog(std::string("The control image of ") + name.toStdString() + " could not be prepared: " + error.what());
            failed = true;
        }
        MainPoster::post(self.data(), [self, name, request, preview = std::move(preview), failed] {
            if (self)
                self->previewMade(name, request, preview, failed);
        });
    };
    if (parts_.startPreview)
        parts_.startPreview(std::move(work));
    else
        globalPool().start(std::move(work));
}

void ControlNetListViewModel::previewMade(const QString& name, std::uint64_t request, const QImage& preview, bool failed)
{
    Row* row = rowNamed(name);
    if (!row || row->previewRequest != request)
        return;  // removed, or a newer preview is on its way
    row->preview = preview.isNull() ? nullptr : makeImageHandle(preview);
    if (failed)
        setImageError(QStringLiteral("The control image of %1 is too large to prepare").arg(name));
    const int at = int(row - rows_.data());
    emit dataChanged(index(at), index(at), {PreviewRole});
}

ControlNetListViewModel::Row* ControlNetListViewModel::rowNamed(const QString& name)
{
    for (Row& row : rows_)
        if (row.entry.name == name)
            return &row;
    return nullptr;
}

void ControlNetListViewModel::changeSettings(const QString& name, const std::function<void(ControlNetLibrary::Settings&)>& change)
{
    Row* row = rowNamed(name);
    if (!row)
        return;
    ControlNetLibrary::Settings settings = row->entry.settings;
    change(settings);
    try {
        parts_.library->setSettings(name, settings);
    } catch (const std::exception& error) {
        setImageError(QString::fromStdString(error.what()));
        return;
    }
    // What the library keeps (clamped), read back.
    for (const auto& entry : parts_.library->entries())
        if (entry.name == name)
            row->entry.settings = entry.settings;
    updatePreview(*row);
    const int at = int(row - rows_.data());
    emit dataChanged(index(at), index(at));
}

void ControlNetListViewModel::setEnabled(const QString& name, bool enabled)
{
    changeSettings(name, [&](auto& s) { s.enabled = enabled; });
}

void ControlNetListViewModel::setWeight(const QString& name, double weight)
{
    changeSettings(name, [&](auto& s) { s.weight = weight; });
}

void ControlNetListViewModel::setStart(const QString& name, double start)
{
    // The start never passes the end: moving it past pushes the end along.
    changeSettings(name, [&](auto& s) {
        s.guidanceStart = std::clamp(start, 0.0, 1.0);
        s.guidanceEnd = std::max(s.guidanceEnd, s.guidanceStart);
    });
}

void ControlNetListViewModel::setEnd(const QString& name, double end)
{
    // Nor the end the start: moving it before pulls the start along.
    changeSettings(name, [&](auto& s) {
        s.guidanceEnd = std::clamp(end, 0.0, 1.0);
        s.guidanceStart = std::min(s.guidanceStart, s.guidanceEnd);
    });
}

void ControlNetListViewModel::setPreprocessor(const QString& name, const QString& preprocessor)
{
    for (const auto& named : preprocessorNames)
        if (preprocessor == QLatin1String(named.text))
            changeSettings(name, [&](auto& s) { s.preprocessor = named.preprocessor; });
}

void ControlNetListViewModel::setLowThreshold(const QString& name, int threshold)
{
    // Canny keeps the low threshold at most the high one.
    changeSettings(name, [&](auto& s) {
        s.lowThreshold = std::clamp(threshold, 1, 255);
        s.highThreshold = std::max(s.highThreshold, s.lowThreshold);
    });
}

void ControlNetListViewModel::setHighThreshold(const QString& name, int threshold)
{
    changeSettings(name, [&](auto& s) {
        s.highThreshold = std::clamp(threshold, 1, 255);
        s.lowThreshold = std::min(s.lowThreshold, s.highThreshold);
    });
}

void ControlNetListViewModel::setResizeMode(const QString& name, const QString& mode)
{
    if (const auto named = StableDiffusion::controlImageResizeModeNamed(mode.toStdString()))
        changeSettings(name, [&](auto& s) { s.resizeMode = *named; });
}

bool ControlNetListViewModel::takeControlImage(const QString& name, const QImage& image, const QString& failure)
{
    Row* row = rowNamed(name);
    if (!row)
        return false;
    if (image.isNull()) {
        setImageError(failure);
        return false;
    }
    try {
        parts_.library->setControlImage(name, image);
    } catch (const std::exception& error) {
        setImageError(QString::fromStdString(error.what()));
        return false;
    }
    setImageError({});
    controlImages_[name] = image;
    row->hasControlImage = true;
    // An image given to a unit is meant to steer the next run: the unit comes on with it.
    if (!row->entry.settings.enabled) {
        ControlNetLibrary::Settings settings = row->entry.settings;
        settings.enabled = true;
        try {
            parts_.library->setSettings(name, settings);
            row->entry.settings.enabled = true;
        } catch (const std::exception& error) {
            setImageError(QString::fromStdString(error.what()));
        }
    }
    updatePreview(*row);
    const int at = int(row - rows_.data());
    emit dataChanged(index(at), index(at), {HasControlImageRole, PreviewRole, EnabledRole});
    return true;
}

bool ControlNetListViewModel::chooseControlImage(const QString& name, const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : QString();
    const QString shown = path.isEmpty() ? file.toString() : QFileInfo(path).fileName();
    return takeControlImage(name, path.isEmpty() ? QImage() : readControlImageFile(path),
                            QStringLiteral("%1 is no image Kavro can read").arg(shown));
}

bool ControlNetListViewModel::pasteControlImage(const QString& name)
{
    QImage image;
    if (parts_.clipboardImage)
        image = parts_.clipboardImage();
    else if (auto* clipboard = QGuiApplication::clipboard())
        image = clipboard->image();
    return takeControlImage(name, image, QStringLiteral("The clipboard holds no image"));
}

bool ControlNetListViewModel::useResult(const QString& name)
{
    const ImageHandle result = parts_.imageSlots ? parts_.imageSlots->lastGeneratedImage() : nullptr;
    return takeControlImage(name, result ? *result : QImage(), QStringLiteral("There is no result yet"));
}

void ControlNetListViewModel::clearControlImage(const QString& name)
{
    Row* row = rowNamed(name);
    if (!row)
        return;
    parts_.library->setControlImage(name, QImage());
    controlImages_.erase(name);
    row->hasControlImage = false;
    row->preview = nullptr;
    const int at = int(row - rows_.data());
    emit dataChanged(index(at), index(at), {HasControlImageRole, PreviewRole});
}

void ControlNetListViewModel::remove(const QString& name)
{
    parts_.library->remove(name);
    refresh();
}

bool ControlNetListViewModel::add(const QUrl& file)
{
    if (adding_)
        return false;
    if (!file.isLocalFile()) {
        setAddError(QStringLiteral("Only a file on this computer can be added"));
        return false;
    }
    // A folder's config.json or weight file stands for the folder, which names it.
    const std::filesystem::path input = ControlNetLibrary::controlNetInput(file.toLocalFile().toStdString());
    const QString name = parts_.library->nameFor(input);
    setAddError({});
    adding_ = true;
    addProgress_ = 0;
    addingName_ = name;
    postedProgress_->store(0);
    addCancellation_ = StableDiffusion::CancellationToken();
    emit addingChanged();

    QPointer<ControlNetListViewModel> self(this);
    auto work = ControlNetLibrary::addingWork(
        parts_.library, input, name, addCancellation_,
        [self, progress = postedProgress_](const StableDiffusion::CheckpointImportProgress& step) {
            const double fraction = step.bytesTotal > 0 ? double(step.bytesDone) / double(step.bytesTotal) : 0.0;
            // Posted only when it moved a percent, so a large file does not flood the queue.
            if (std::abs(fraction - progress->exchange(fraction)) >= 0.01 || step.checking)
                MainPoster::post(self, [self, fraction] {
                    if (self && self->adding_ && fraction != self->addProgress_) {
                        self->addProgress_ = fraction;
                        emit self->addingChanged();
                    }
                });
        },
        [self, name](const QString& error, const QString& note) {
            MainPoster::post(self, [self, name, error, note] {
                if (self)
                    self->added(name, error, note);
            });
        });
    try {
        if (parts_.startImport)
            parts_.startImport(std::move(work));
        else
            startDedicatedThread("kavro-controlnet", std::move(work));
    } catch (const std::exception& error) {
        added(name, QString::fromStdString(error.what()));
        return false;
    }
    return true;
}

void ControlNetListViewModel::cancelAdd()
{
    if (adding_)
        addCancellation_.cancel();
}

void ControlNetListViewModel::added(const QString&, const QString& error, const QString& note)
{
    adding_ = false;
    addProgress_ = 0;
    addingName_.clear();
    emit addingChanged();
    if (note != addNote_) {
        addNote_ = note;
        emit addErrorChanged();
    }
    setAddError(error);
    refresh();
}

void ControlNetListViewModel::setAddError(const QString& error)
{
    if (error == addError_)
        return;
    addError_ = error;
    emit addErrorChanged();
}

void ControlNetListViewModel::setImageError(const QString& error)
{
    if (error == imageError_)
        return;
    imageError_ = error;
    emit imageErrorChanged();
}

}  // namespace Kavro
