#pragma once

// The controls panel's ControlNets: "Add ControlNet…" imports a ControlNet file off the main
// thread (with its progress and a cancel) and lists it with its family; each one then has its
// switch, weight, start and end, its control image (picked, dropped, pasted or the current
// result) and its preprocessor, with a preview of the control image a run takes. One for another
// family than the loaded model's is dimmed with the reason. The rules live here and in the
// ControlNet library; QML only binds.

#include "core/common/ImageHandle.h"
#include "core/engine/ControlNetLibrary.h"

#include <StableDiffusion/CancellationToken.h>

#include <QAbstractListModel>
#include <QImage>
#include <QStringList>
#include <QUrl>

#include <atomic>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace Kavro {

class GenerationContext;
class ImageHandleRegistry;
class ImageSlots;

class ControlNetListViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // An import is running: its progress (0 … 1) and the file's name.
    Q_PROPERTY(bool adding READ adding NOTIFY addingChanged)
    Q_PROPERTY(double addProgress READ addProgress NOTIFY addingChanged)
    Q_PROPERTY(QString addingName READ addingName NOTIFY addingChanged)
    // The outcome of the last Add ControlNet…: what went wrong, empty when it was added.
    Q_PROPERTY(QString addError READ addError NOTIFY addErrorChanged)
    // What the last add said beside adding (the file also held a whole model, left out); empty
    // for most.
    Q_PROPERTY(QString addNote READ addNote NOTIFY addErrorChanged)
    // What a control image could not be taken from (a file that is no image, an empty clipboard).
    Q_PROPERTY(QString imageError READ imageError NOTIFY imageErrorChanged)
    Q_PROPERTY(QStringList preprocessors READ preprocessors CONSTANT)
    Q_PROPERTY(QStringList resizeModes READ resizeModes CONSTANT)
    // Whether there is a result to take as a control image.
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY hasResultChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        FamilyRole,  // "Stable Diffusion 1.x"
        EnabledRole,
        WeightRole,
        StartRole,
        EndRole,
        PreprocessorRole,  // "Canny", "Invert", "None", "Tile"
        LowThresholdRole,
        HighThresholdRole,
        ResizeModeRole,  // "Crop and Resize" …
        HasControlImageRole,
        PreviewRole,  // the prepared control image; empty without one
        FitsRole,
        ReasonRole,  // why it does not fit; empty when it does
    };

    struct Parts {
        ControlNetLibrary* library = nullptr;
        // The run's size and the restored recipes' changes; none: 512 × 512 and no restores.
        GenerationContext* generation = nullptr;
        // The model folder whose family the ControlNets are matched against (empty: none loaded).
        std::function<std::filesystem::path()> loadedModelFolder;
        // Previews are shown through it; none: no preview.
        ImageHandleRegistry* images = nullptr;
        // The current result; none: there is none to take.
        ImageSlots* imageSlots = nullptr;
        // The clipboard's image; empty: the system clipboard.
        std::function<QImage()> clipboardImage;
        // Runs the import; empty: on a thread of its own.
        std::function<void(std::function<void()>)> startImport;
        // Makes a preview, never on the window's thread; empty: on the shared pool.
        std::function<void(std::function<void()>)> startPreview;
    };

    explicit ControlNetListViewModel(Parts parts, QObject* parent = nullptr);
    ~ControlNetListViewModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    bool adding() const { return adding_; }
    double addProgress() const { return addProgress_; }
    const QString& addingName() const { return addingName_; }
    const QString& addError() const { return addError_; }
    const QString& addNote() const { return addNote_; }
    const QString& imageError() const { return imageError_; }
    static QStringList preprocessors();
    static QStringList resizeModes();
    bool hasResult() const;

    // A ControlNet file or folder from the file dialog or dropped on the section, imported under
    // its name; false when it cannot start (another import runs, nothing local was given).
    Q_INVOKABLE bool add(const QUrl& file);
    Q_INVOKABLE void cancelAdd();
    Q_INVOKABLE void remove(const QString& name);
    Q_INVOKABLE void setEnabled(const QString& name, bool enabled);
    Q_INVOKABLE void setWeight(const QString& name, double weight);
    Q_INVOKABLE void setStart(const QString& name, double start);
    Q_INVOKABLE void setEnd(const QString& name, double end);
    Q_INVOKABLE void setPreprocessor(const QString& name, const QString& preprocessor);
    Q_INVOKABLE void setLowThreshold(const QString& name, int threshold);
    Q_INVOKABLE void setHighThreshold(const QString& name, int threshold);
    Q_INVOKABLE void setResizeMode(const QString& name, const QString& mode);
    // The control image: a picked or dropped file, the clipboard's image, the current result.
    Q_INVOKABLE bool chooseControlImage(const QString& name, const QUrl& file);
    Q_INVOKABLE bool pasteControlImage(const QString& name);
    Q_INVOKABLE bool useResult(const QString& name);
    Q_INVOKABLE void clearControlImage(const QString& name);
    // Reads the folder and matches every ControlNet to the loaded model again.
    Q_INVOKABLE void refresh();

signals:
    void countChanged();
    void addingChanged();
    void addErrorChanged();
    void imageErrorChanged();
    void hasResultChanged();

private:
    struct Row {
        ControlNetLibrary::Entry entry;
        QString reason;
        bool hasControlImage = false;
        ImageHandle preview;
        // The latest preview asked for; an older one that arrives later is dropped.
        std::uint64_t previewRequest = 0;
    };
    Row* rowNamed(const QString& name);
    void changeSettings(const QString& name, const std::function<void(ControlNetLibrary::Settings&)>& change);
    bool takeControlImage(const QString& name, const QImage& image, const QString& failure);
    // Asks for the row's preview off the window's thread; it shows when it is made.
    void updatePreview(Row& row);
    void previewMade(const QString& name, std::uint64_t request, const QImage& preview, bool failed);
    QSize runSize() const;
    void added(const QString& name, const QString& error, const QString& note = {});
    void setAddError(const QString& error);
    void setImageError(const QString& error);

    Parts parts_;
    std::vector<Row> rows_;
    // The originals the previews are made from, by name.
    std::map<QString, QImage> controlImages_;
    std::uint64_t previewRequests_ = 0;
    bool adding_ = false;
    double addProgress_ = 0;
    QString addingName_;
    QString addError_;
    QString addNote_;
    QString imageError_;
    StableDiffusion::CancellationToken addCancellation_;
    // Progress posted by the import; read on the main thread.
    std::shared_ptr<std::atomic<double>> postedProgress_ = std::make_shared<std::atomic<double>>(0.0);
};

}  // namespace Kavro
