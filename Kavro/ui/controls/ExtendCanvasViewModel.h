#pragma once

// "Extend": the guide image on a larger canvas, for painting past its edges. Side buttons choose
// where the canvas grows and a step how far (64, 128 or 256 pixels on each chosen side); the
// preview shows the enlarged canvas with its new area filled from the picture's edges. Applying it
// makes the canvas the guide image, masks the new area and a seam as wide as the mask blur, and
// turns "Only masked" on, so the model paints the new area at its own size. Main thread only.

#include "core/common/ImageHandle.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace Kavro {

class GenerationContext;
class ImageHandleRegistry;

class ExtendCanvasViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool left READ left WRITE setLeft NOTIFY changed)
    Q_PROPERTY(bool top READ top WRITE setTop NOTIFY changed)
    Q_PROPERTY(bool right READ right WRITE setRight NOTIFY changed)
    Q_PROPERTY(bool bottom READ bottom WRITE setBottom NOTIFY changed)
    Q_PROPERTY(int step READ step WRITE setStep NOTIFY changed)
    Q_PROPERTY(QList<int> steps READ steps CONSTANT)
    Q_PROPERTY(bool canExtend READ canExtend NOTIFY changed)
    Q_PROPERTY(QString canvasSizeText READ canvasSizeText NOTIFY changed)
    Q_PROPERTY(QUrl previewUrl READ previewUrl NOTIFY changed)

public:
    ExtendCanvasViewModel(GenerationContext& generation, ImageHandleRegistry* images = nullptr, QObject* parent = nullptr);

    bool left() const { return left_; }
    bool top() const { return top_; }
    bool right() const { return right_; }
    bool bottom() const { return bottom_; }
    void setLeft(bool value) { setSide(left_, value); }
    void setTop(bool value) { setSide(top_, value); }
    void setRight(bool value) { setSide(right_, value); }
    void setBottom(bool value) { setSide(bottom_, value); }
    int step() const { return step_; }
    // One of `steps`; any other value is ignored.
    void setStep(int value);
    QList<int> steps() const { return {64, 128, 256}; }
    // A guide image and at least one side chosen.
    bool canExtend() const;
    // "768 × 512": the canvas the choice gives; empty without a guide image.
    QString canvasSizeText() const;
    QUrl previewUrl() const;
    // The enlarged canvas; null when nothing can be extended.
    const ImageHandle& preview() const { return preview_; }

    // Takes the hub's guide image afresh (after it changed) and rebuilds the preview.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void apply();

signals:
    void changed();

private:
    void setSide(bool& side, bool value);
    void rebuild();

    GenerationContext& generation_;
    ImageHandleRegistry* images_;
    bool left_ = false, top_ = false, right_ = true, bottom_ = false;
    int step_ = 128;
    ImageHandle preview_;
    ImageHandle previewMask_;
};

}  // namespace Kavro
