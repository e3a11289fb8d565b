#pragma once

// The guide image's repainting controls: "Paint Mask" (the mask editor), "Extend" (a larger
// canvas), the mask blur and "Only masked" beside the strength. The settings live in the hub with
// the guide image; this model shows and edits them. Main thread only.

#include "ui/controls/ExtendCanvasViewModel.h"
#include "ui/controls/MaskEditorViewModel.h"

#include <QObject>
#include <QUrl>

namespace Kavro {

class GenerationContext;
class ImageHandleRegistry;

class InpaintViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kavro::MaskEditorViewModel* maskEditor READ maskEditor CONSTANT)
    Q_PROPERTY(Kavro::ExtendCanvasViewModel* extender READ extender CONSTANT)
    Q_PROPERTY(bool hasMask READ hasMask NOTIFY maskChanged)
    Q_PROPERTY(QString maskState READ maskState NOTIFY maskChanged)
    Q_PROPERTY(int maskBlur READ maskBlur WRITE setMaskBlur NOTIFY maskBlurChanged)
    Q_PROPERTY(QString maskBlurLabel READ maskBlurLabel NOTIFY maskBlurChanged)
    Q_PROPERTY(bool onlyMasked READ onlyMasked WRITE setOnlyMasked NOTIFY onlyMaskedChanged)
    Q_PROPERTY(bool editorShown READ editorShown NOTIFY editorShownChanged)
    Q_PROPERTY(bool extendShown READ extendShown NOTIFY extendShownChanged)

public:
    InpaintViewModel(GenerationContext& generation, ImageHandleRegistry* images = nullptr, QObject* parent = nullptr);

    MaskEditorViewModel* maskEditor() { return &maskEditor_; }
    ExtendCanvasViewModel* extender() { return &extender_; }
    bool hasMask() const;
    // "Mask: painted" or "Mask: none".
    QString maskState() const;
    int maskBlur() const;
    void setMaskBlur(int value);
    // "Mask blur: 4 px".
    QString maskBlurLabel() const;
    bool onlyMasked() const;
    void setOnlyMasked(bool value);
    bool editorShown() const { return editorShown_; }
    bool extendShown() const { return extendShown_; }

    // Opens the editor on the hub's guide image; nothing without one.
    Q_INVOKABLE void paintMask();
    // Closes the editor, keeping the mask with the guide image, or leaving the hub as it was.
    Q_INVOKABLE void closeEditor(bool keep);
    Q_INVOKABLE void showExtend();
    // Closes the extension preview, making the enlarged canvas the guide image when `apply` is set.
    Q_INVOKABLE void closeExtend(bool apply);

signals:
    void maskChanged();
    void maskBlurChanged();
    void onlyMaskedChanged();
    void editorShownChanged();
    void extendShownChanged();

private:
    GenerationContext& generation_;
    MaskEditorViewModel maskEditor_;
    ExtendCanvasViewModel extender_;
    bool editorShown_ = false;
    bool extendShown_ = false;
};

}  // namespace Kavro
