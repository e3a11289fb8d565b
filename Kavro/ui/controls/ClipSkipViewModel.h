#pragma once

// The controls panel's clip skip: how many layers before the text encoder's last the next run's
// conditioning is taken, plus one (the web UI's "Clip skip"). The value lives in the generation
// settings, kept like the sampler; SDXL and SD3 models take their own layer, so there the control
// is off and says why. Main thread only.

#include "core/catalogue/ModelInfo.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace Kavro {

class GenerationContext;

namespace ClipSkip {

// Why a model's runs take no clip skip; empty for SD 1.x/2.x models and when no model is known.
QString reasonOff(const ModelInfo* model);

}  // namespace ClipSkip

class ClipSkipViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int value READ value NOTIFY valueChanged)
    Q_PROPERTY(QString valueText READ valueText NOTIFY valueChanged)
    Q_PROPERTY(int minimum READ minimum CONSTANT)
    Q_PROPERTY(int maximum READ maximum CONSTANT)
    Q_PROPERTY(bool available READ available NOTIFY modelChanged)
    Q_PROPERTY(QString reasonOff READ reasonOff NOTIFY modelChanged)

public:
    struct Parts {
        GenerationContext* generation = nullptr;  // required
        // The model the next run uses; none while none is known.
        std::function<std::optional<ModelInfo>()> model;
    };

    explicit ClipSkipViewModel(Parts parts, QObject* parent = nullptr);

    int value() const;
    QString valueText() const { return QString::number(value()); }
    int minimum() const;
    int maximum() const;
    bool available() const { return reasonOff().isEmpty(); }
    QString reasonOff() const;

    // A move of the slider: brought into the range and kept. Ignored while the control is off.
    Q_INVOKABLE void choose(int value);
    // The model the next run uses changed.
    void refresh() { emit modelChanged(); }

signals:
    void valueChanged();
    void modelChanged();

private:
    Parts parts_;
};

}  // namespace Kavro
