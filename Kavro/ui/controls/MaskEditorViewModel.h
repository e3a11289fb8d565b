#pragma once

// "Paint Mask": the guide image with a brush that marks what to repaint. The mask is a grey image
// of the guide's size (white repaints, black keeps); the screen shows it as a tinted overlay. A
// stroke is a line of round dabs of the brush's size, full strength inside the hardness share of
// its radius and fading to nothing at its edge; the eraser takes the mask away the same way.
// Strokes, clearing and inverting can be undone. "Done" keeps the mask with the guide image in
// the hub; the editor never changes the hub before then. Main thread only.

#include "core/common/ImageHandle.h"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QUrl>

#include <vector>

namespace Kavro {

class GenerationContext;
class ImageHandleRegistry;

class MaskEditorViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasGuideImage READ hasGuideImage NOTIFY guideChanged)
    Q_PROPERTY(QUrl guideUrl READ guideUrl NOTIFY guideChanged)
    Q_PROPERTY(int imageWidth READ imageWidth NOTIFY guideChanged)
    Q_PROPERTY(int imageHeight READ imageHeight NOTIFY guideChanged)
    Q_PROPERTY(QUrl overlayUrl READ overlayUrl NOTIFY maskChanged)
    Q_PROPERTY(bool hasMask READ hasMask NOTIFY maskChanged)
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY maskChanged)
    Q_PROPERTY(int brushSize READ brushSize WRITE setBrushSize NOTIFY brushChanged)
    Q_PROPERTY(double hardness READ hardness WRITE setHardness NOTIFY brushChanged)
    Q_PROPERTY(bool erasing READ erasing WRITE setErasing NOTIFY brushChanged)
    Q_PROPERTY(QString brushLabel READ brushLabel NOTIFY brushChanged)

public:
    static constexpr int minimumBrushSize = 1;
    static constexpr int maximumBrushSize = 256;
    // Undo keeps this many states before the oldest is forgotten.
    static constexpr int undoDepth = 20;

    // `images` publishes the guide and the overlay for the screen; none: no URLs.
    MaskEditorViewModel(GenerationContext& generation, ImageHandleRegistry* images = nullptr, QObject* parent = nullptr);

    bool hasGuideImage() const { return !guide_.isNull(); }
    QUrl guideUrl() const;
    int imageWidth() const { return guide_.width(); }
    int imageHeight() const { return guide_.height(); }
    QUrl overlayUrl() const;
    bool hasMask() const;
    bool canUndo() const { return !undo_.empty(); }
    int brushSize() const { return brushSize_; }
    void setBrushSize(int value);
    double hardness() const { return hardness_; }
    void setHardness(double value);
    bool erasing() const { return erasing_; }
    void setErasing(bool value);
    // "Brush 32 px" or "Eraser 32 px".
    QString brushLabel() const;

    // The mask as painted: Format_Grayscale8, the guide's size; null without a guide image.
    const QImage& mask() const { return mask_; }

    // Takes the hub's guide image and its mask (a blank one when it has none), forgetting undo.
    Q_INVOKABLE void open();
    // Strokes in the picture's own coordinates from 0 to 1 (left to right, top to bottom), as a
    // mouse, pen or finger moves over the shown picture, whatever its size on screen.
    Q_INVOKABLE void beginStroke(double x, double y);
    Q_INVOKABLE void strokeTo(double x, double y);
    Q_INVOKABLE void endStroke();
    Q_INVOKABLE void clear();
    Q_INVOKABLE void invert();
    Q_INVOKABLE void undo();
    // Keeps the mask with the guide image in the hub: none when nothing is masked.
    Q_INVOKABLE void done();

signals:
    void guideChanged();
    void maskChanged();
    void brushChanged();

private:
    void remember();
    void dab(QPointF centre);
    void publishOverlay();
    QPointF pixelAt(double x, double y) const;

    GenerationContext& generation_;
    ImageHandleRegistry* images_;
    ImageHandle guideHandle_;
    QImage guide_;
    QImage mask_;
    ImageHandle overlay_;
    std::vector<QImage> undo_;
    int brushSize_ = 32;
    double hardness_ = 0.8;
    bool erasing_ = false;
    bool stroking_ = false;
    QPointF lastDab_;
};

}  // namespace Kavro
