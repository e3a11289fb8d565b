#pragma once

// The Size group of the controls panel: the picture's width and height (the model's own size and
// common ratios one click away), and the hires fix's switch and settings. The rules live here;
// the values live in the generation settings hub. Main thread only.

#include "core/engine/HiresSettings.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <optional>

namespace Kavro {

class GenerationContext;

class ImageSizeViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool disclosed READ disclosed WRITE setDisclosed NOTIFY disclosedChanged)
    Q_PROPERTY(int width READ width NOTIFY sizeChanged)
    Q_PROPERTY(int height READ height NOTIFY sizeChanged)
    Q_PROPERTY(int nativeWidth READ nativeWidth NOTIFY sizeChanged)
    Q_PROPERTY(int nativeHeight READ nativeHeight NOTIFY sizeChanged)
    Q_PROPERTY(int minimumSide READ minimumSide CONSTANT)
    Q_PROPERTY(int maximumWidth READ maximumWidth NOTIFY sizeChanged)
    Q_PROPERTY(int maximumHeight READ maximumHeight NOTIFY sizeChanged)
    Q_PROPERTY(int sideStep READ sideStep CONSTANT)
    Q_PROPERTY(QString summary READ summary NOTIFY sizeChanged)
    // False for a model that makes only its own size (SD3).
    Q_PROPERTY(bool adjustable READ adjustable NOTIFY sizeChanged)
    // Each {label, width, height}: the model's own size first, then the common ratios.
    Q_PROPERTY(QVariantList presets READ presets NOTIFY sizeChanged)
    Q_PROPERTY(bool hiresFix READ hiresFix WRITE setHiresFix NOTIFY hiresChanged)
    Q_PROPERTY(double hiresUpscale READ hiresUpscale WRITE setHiresUpscale NOTIFY hiresChanged)
    Q_PROPERTY(int hiresSteps READ hiresSteps WRITE setHiresSteps NOTIFY hiresChanged)
    Q_PROPERTY(double hiresDenoisingStrength READ hiresDenoisingStrength WRITE setHiresDenoisingStrength NOTIFY hiresChanged)
    Q_PROPERTY(QString hiresUpscaler READ hiresUpscaler WRITE setHiresUpscaler NOTIFY hiresChanged)
    // The latent modes, the bundled upscalers and those the user added.
    Q_PROPERTY(QStringList hiresUpscalers READ hiresUpscalers NOTIFY hiresChanged)
    // "1024 × 1536", or why the second pass's size does not fit the model; while a guide image is
    // on, that its run makes no second pass.
    Q_PROPERTY(QString hiresTargetText READ hiresTargetText NOTIFY hiresChanged)
    Q_PROPERTY(bool hiresTargetFits READ hiresTargetFits NOTIFY hiresChanged)
    // The group's header: the size the next run makes, in a few words ("768 × 512 → 1152 × 768",
    // "768 × 512 · guide image"); why a second pass does not fit is said by hiresTargetText alone.
    Q_PROPERTY(QString headerSummary READ headerSummary NOTIFY headerChanged)
    // While a guide image is on, what the next run makes instead of the size and hires fix set
    // here; empty otherwise.
    Q_PROPERTY(QString guideImageNote READ guideImageNote NOTIFY hiresChanged)

public:
    // `nativeSize` gives the model's own size (by default the loaded pipeline's, else the
    // selected model's as the output size settings say).
    explicit ImageSizeViewModel(GenerationContext& generation, std::function<QSize()> nativeSize = {},
                                QObject* parent = nullptr);

    bool disclosed() const { return disclosed_; }
    void setDisclosed(bool value);
    QSize nativeSize() const;
    int width() const;
    int height() const;
    int nativeWidth() const { return nativeSize().width(); }
    int nativeHeight() const { return nativeSize().height(); }
    int minimumSide() const { return StableDiffusion::smallestImageSide; }
    int maximumWidth() const { return 2 * nativeWidth(); }
    int maximumHeight() const { return 2 * nativeHeight(); }
    int sideStep() const { return StableDiffusion::imageSizeStep; }
    QString summary() const;
    bool adjustable() const;
    QVariantList presets() const;

    // Sets the size; each side is brought onto the grid of 8 and within the model's range.
    Q_INVOKABLE void setSize(int width, int height);
    Q_INVOKABLE void choosePreset(int index);

    bool hiresFix() const;
    void setHiresFix(bool value);
    double hiresUpscale() const;
    void setHiresUpscale(double value);
    int hiresSteps() const;
    void setHiresSteps(int value);
    double hiresDenoisingStrength() const;
    void setHiresDenoisingStrength(double value);
    QString hiresUpscaler() const;
    void setHiresUpscaler(const QString& value);
    QStringList hiresUpscalers() const;
    QString hiresTargetText() const;
    bool hiresTargetFits() const;
    QString headerSummary() const;
    QString guideImageNote() const;
    // Width and height as typed and shown: digits alone ("1024", never "1,024").
    Q_INVOKABLE static QString sideText(int side) { return QString::number(side); }
    Q_INVOKABLE static int sideValue(const QString& text);

    // The ratio presets for a model of `native` size: each near the model's own area, its sides on
    // the grid of 64 and within the range.
    static std::vector<std::pair<QString, QSize>> presetSizes(QSize native);

signals:
    void disclosedChanged();
    void sizeChanged();
    void hiresChanged();
    void headerChanged();

private:
    int fitted(int side, int maximum) const;
    // The size a run from the guide image makes, in one pass, while a guide image is on.
    std::optional<QSize> guideImageRunSize() const;
    void changeHires(const std::function<void(HiresSettings&)>& change);

    QPointer<GenerationContext> generation_;
    std::function<QSize()> nativeSize_;
    bool disclosed_ = false;
};

}  // namespace Kavro
