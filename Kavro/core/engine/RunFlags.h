#pragma once

// Small shared pieces around a run: the flag that disables controls while a generation runs, the
// record of the last stored image that the result pane, the seed control and the model library
// read, and the safe-content flag the run sets from its own thread.

#include "core/common/ImageHandle.h"
#include "core/engine/InpaintSettings.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <optional>

namespace Kavro {

class UserDefaults;

class GenIsRunning : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool generationIsRunning READ generationIsRunning WRITE setGenerationIsRunning NOTIFY generationIsRunningChanged)

public:
    explicit GenIsRunning(QObject* parent = nullptr) : QObject(parent) {}
    static GenIsRunning& shared();

    bool generationIsRunning() const { return generationIsRunning_; }
    void setGenerationIsRunning(bool value)
    {
        generationIsRunning_ = value;
        emit generationIsRunningChanged();
    }

signals:
    void generationIsRunningChanged();

private:
    bool generationIsRunning_ = false;
};

// Set by the run when the safe-content filter drops an image, cleared before each run; read by
// the result pane on the main thread.
std::atomic<bool>& sensitiveContentDetected();
// Set by the run when the safe-content check itself failed while the filter was on (the image is
// dropped unchecked, not judged unsafe), cleared before each run; read like the flag above.
std::atomic<bool>& safetyCheckFailed();

// What the result pane shows about the last image: written by the run's store step and by the
// model library's restore, on the main thread only. Every assignment notifies, equal or not.
class LastGeneration : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastFullPrompt READ lastFullPrompt WRITE setLastFullPrompt NOTIFY lastFullPromptChanged)
    Q_PROPERTY(quint32 lastGeneratedSeed READ lastGeneratedSeed WRITE setLastGeneratedSeed NOTIFY lastGeneratedSeedChanged)
    Q_PROPERTY(int lastStepCount READ lastStepCount WRITE setLastStepCount NOTIFY lastStepCountChanged)
    Q_PROPERTY(float lastGuidanceScale READ lastGuidanceScale WRITE setLastGuidanceScale NOTIFY lastGuidanceScaleChanged)
    Q_PROPERTY(Kavro::ImageHandle restoredLibraryImage READ restoredLibraryImage WRITE setRestoredLibraryImage NOTIFY restoredLibraryImageChanged)
    Q_PROPERTY(QString selectedUpscalingModel READ selectedUpscalingModel WRITE setSelectedUpscalingModel NOTIFY selectedUpscalingModelChanged)
    Q_PROPERTY(QString lastPrompt READ lastPrompt WRITE setLastPrompt NOTIFY lastPromptChanged)
    Q_PROPERTY(QString lastStylePrompt READ lastStylePrompt WRITE setLastStylePrompt NOTIFY lastStylePromptChanged)
    Q_PROPERTY(QString lastNegativePrompt READ lastNegativePrompt WRITE setLastNegativePrompt NOTIFY lastNegativePromptChanged)
    Q_PROPERTY(qint64 lastDateSaved READ lastDateSaved WRITE setLastDateSaved NOTIFY lastDateSavedChanged)
    Q_PROPERTY(QString lastModelID READ lastModelID WRITE setLastModelID NOTIFY lastModelIDChanged)
    Q_PROPERTY(QString lastProcessing READ lastProcessing WRITE setLastProcessing NOTIFY lastProcessingChanged)
    Q_PROPERTY(bool lastIsNSFW READ lastIsNSFW WRITE setLastIsNSFW NOTIFY lastIsNSFWChanged)
    Q_PROPERTY(bool lastIsFavorite READ lastIsFavorite WRITE setLastIsFavorite NOTIFY lastIsFavoriteChanged)
    Q_PROPERTY(std::optional<QUrl> lastVideoURL READ lastVideoURL WRITE setLastVideoURL NOTIFY lastVideoURLChanged)
    Q_PROPERTY(std::optional<double> lastFrameRate READ lastFrameRate WRITE setLastFrameRate NOTIFY lastFrameRateChanged)
    Q_PROPERTY(std::optional<qint64> lastVideoFramesQty READ lastVideoFramesQty WRITE setLastVideoFramesQty NOTIFY lastVideoFramesQtyChanged)
    Q_PROPERTY(std::optional<double> lastVideoDuration READ lastVideoDuration WRITE setLastVideoDuration NOTIFY lastVideoDurationChanged)
    Q_PROPERTY(std::optional<QString> lastSchedulerName READ lastSchedulerName WRITE setLastSchedulerName NOTIFY lastSchedulerNameChanged)
    Q_PROPERTY(std::optional<QString> lastTimeStepSpacingName READ lastTimeStepSpacingName WRITE setLastTimeStepSpacingName NOTIFY lastTimeStepSpacingNameChanged)
    // The last image's mask settings as image parameters; empty when it was made without a mask.
    Q_PROPERTY(QString lastInpaintParameters READ lastInpaintParameters NOTIFY lastInpaintChanged)
    Q_PROPERTY(int currentBatchImageCount READ currentBatchImageCount WRITE setCurrentBatchImageCount NOTIFY currentBatchImageCountChanged)

public:
    // Reads "selectedUpscalingModel" once: the stored text, or "OFF" when none (or no text) is stored.
    explicit LastGeneration(const UserDefaults& defaults, QObject* parent = nullptr);
    // Built on first use from the app's defaults.
    static LastGeneration& shared();

    // What the run's store step writes.
    const QString& lastFullPrompt() const { return lastFullPrompt_; }
    quint32 lastGeneratedSeed() const { return lastGeneratedSeed_; }
    int lastStepCount() const { return lastStepCount_; }
    float lastGuidanceScale() const { return lastGuidanceScale_; }
    const ImageHandle& restoredLibraryImage() const { return restoredLibraryImage_; }
    // "OFF", "Real-ESRGAN" or "Real-ESRGAN (Anime)"; the upscaling picker also stores the default.
    const QString& selectedUpscalingModel() const { return selectedUpscalingModel_; }

    // Written only by the model library's restore.
    const QString& lastPrompt() const { return lastPrompt_; }
    const QString& lastStylePrompt() const { return lastStylePrompt_; }
    const QString& lastNegativePrompt() const { return lastNegativePrompt_; }
    qint64 lastDateSaved() const { return lastDateSaved_; }
    const QString& lastModelID() const { return lastModelID_; }
    const QString& lastProcessing() const { return lastProcessing_; }
    bool lastIsNSFW() const { return lastIsNSFW_; }
    bool lastIsFavorite() const { return lastIsFavorite_; }
    const std::optional<QUrl>& lastVideoURL() const { return lastVideoURL_; }
    std::optional<double> lastFrameRate() const { return lastFrameRate_; }
    std::optional<qint64> lastVideoFramesQty() const { return lastVideoFramesQty_; }
    std::optional<double> lastVideoDuration() const { return lastVideoDuration_; }
    const std::optional<QString>& lastSchedulerName() const { return lastSchedulerName_; }
    const std::optional<QString>& lastTimeStepSpacingName() const { return lastTimeStepSpacingName_; }
    const std::optional<InpaintSettings>& lastInpaint() const { return lastInpaint_; }
    QString lastInpaintParameters() const { return lastInpaint_ ? inpaintParameters(*lastInpaint_) : QString(); }
    // The image count of the running batch.
    int currentBatchImageCount() const { return currentBatchImageCount_; }

    void setLastFullPrompt(const QString& value) { assign(lastFullPrompt_, value, &LastGeneration::lastFullPromptChanged); }
    void setLastGeneratedSeed(quint32 value) { assign(lastGeneratedSeed_, value, &LastGeneration::lastGeneratedSeedChanged); }
    void setLastStepCount(int value) { assign(lastStepCount_, value, &LastGeneration::lastStepCountChanged); }
    void setLastGuidanceScale(float value) { assign(lastGuidanceScale_, value, &LastGeneration::lastGuidanceScaleChanged); }
    void setRestoredLibraryImage(const ImageHandle& value) { assign(restoredLibraryImage_, value, &LastGeneration::restoredLibraryImageChanged); }
    void setSelectedUpscalingModel(const QString& value) { assign(selectedUpscalingModel_, value, &LastGeneration::selectedUpscalingModelChanged); }
    void setLastPrompt(const QString& value) { assign(lastPrompt_, value, &LastGeneration::lastPromptChanged); }
    void setLastStylePrompt(const QString& value) { assign(lastStylePrompt_, value, &LastGeneration::lastStylePromptChanged); }
    void setLastNegativePrompt(const QString& value) { assign(lastNegativePrompt_, value, &LastGeneration::lastNegativePromptChanged); }
    void setLastDateSaved(qint64 value) { assign(lastDateSaved_, value, &LastGeneration::lastDateSavedChanged); }
    void setLastModelID(const QString& value) { assign(lastModelID_, value, &LastGeneration::lastModelIDChanged); }
    void setLastProcessing(const QString& value) { assign(lastProcessing_, value, &LastGeneration::lastProcessingChanged); }
    void setLastIsNSFW(bool value) { assign(lastIsNSFW_, value, &LastGeneration::lastIsNSFWChanged); }
    void setLastIsFavorite(bool value) { assign(lastIsFavorite_, value, &LastGeneration::lastIsFavoriteChanged); }
    void setLastVideoURL(const std::optional<QUrl>& value) { assign(lastVideoURL_, value, &LastGeneration::lastVideoURLChanged); }
    void setLastFrameRate(std::optional<double> value) { assign(lastFrameRate_, value, &LastGeneration::lastFrameRateChanged); }
    void setLastVideoFramesQty(std::optional<qint64> value) { assign(lastVideoFramesQty_, value, &LastGeneration::lastVideoFramesQtyChanged); }
    void setLastVideoDuration(std::optional<double> value) { assign(lastVideoDuration_, value, &LastGeneration::lastVideoDurationChanged); }
    void setLastSchedulerName(const std::optional<QString>& value) { assign(lastSchedulerName_, value, &LastGeneration::lastSchedulerNameChanged); }
    void setLastTimeStepSpacingName(const std::optional<QString>& value) { assign(lastTimeStepSpacingName_, value, &LastGeneration::lastTimeStepSpacingNameChanged); }
    void setLastInpaint(const std::optional<InpaintSettings>& value) { assign(lastInpaint_, value, &LastGeneration::lastInpaintChanged); }
    void setCurrentBatchImageCount(int value) { assign(currentBatchImageCount_, value, &LastGeneration::currentBatchImageCountChanged); }

signals:
    void lastFullPromptChanged();
    void lastGeneratedSeedChanged();
    void lastStepCountChanged();
    void lastGuidanceScaleChanged();
    void restoredLibraryImageChanged();
    void selectedUpscalingModelChanged();
    void lastPromptChanged();
    void lastStylePromptChanged();
    void lastNegativePromptChanged();
    void lastDateSavedChanged();
    void lastModelIDChanged();
    void lastProcessingChanged();
    void lastIsNSFWChanged();
    void lastIsFavoriteChanged();
    void lastVideoURLChanged();
    void lastFrameRateChanged();
    void lastVideoFramesQtyChanged();
    void lastVideoDurationChanged();
    void lastSchedulerNameChanged();
    void lastTimeStepSpacingNameChanged();
    void lastInpaintChanged();
    void currentBatchImageCountChanged();

private:
    template <class T>
    void assign(T& field, const T& value, void (LastGeneration::*changed)())
    {
        field = value;
        emit(this->*changed)();
    }

    QString lastFullPrompt_;
    quint32 lastGeneratedSeed_ = 0;
    int lastStepCount_ = 20;
    float lastGuidanceScale_ = 8.5f;
    ImageHandle restoredLibraryImage_;
    QString selectedUpscalingModel_;
    QString lastPrompt_;
    QString lastStylePrompt_;
    QString lastNegativePrompt_;
    qint64 lastDateSaved_ = 0;
    QString lastModelID_;
    QString lastProcessing_;
    bool lastIsNSFW_ = false;
    bool lastIsFavorite_ = false;
    std::optional<QUrl> lastVideoURL_;
    std::optional<double> lastFrameRate_;
    std::optional<qint64> lastVideoFramesQty_;
    std::optional<double> lastVideoDuration_;
    std::optional<QString> lastSchedulerName_;
    std::optional<QString> lastTimeStepSpacingName_;
    std::optional<InpaintSettings> lastInpaint_;
    int currentBatchImageCount_ = 1;
};

}  // namespace Kavro
