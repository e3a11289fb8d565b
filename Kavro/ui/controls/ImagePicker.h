#pragma once

// Choosing a photo. Linux has no system photo library: the desktop picker is a file dialog
// filtered to images, shown by the screen that binds to it (FileDialogImagePicker is its model).
// Test doubles hand out files directly.

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace Kavro {

class ImagePicker : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Offers the choice; a chosen file arrives later as picked(). Nothing arrives when the user
    // cancels.
    Q_INVOKABLE virtual void present() = 0;
    // The screen that asked has gone: a choice still on offer is withdrawn, so the next screen
    // does not find it open.
    virtual void withdraw() {}

signals:
    void picked(const QUrl& file);
};

class FileDialogImagePicker final : public ImagePicker {
    Q_OBJECT
    Q_PROPERTY(bool dialogShown READ dialogShown NOTIFY dialogShownChanged)
    Q_PROPERTY(QStringList nameFilters READ nameFilters CONSTANT)

public:
    using ImagePicker::ImagePicker;

    void present() override;
    void withdraw() override { setDialogShown(false); }
    bool dialogShown() const { return dialogShown_; }
    // The image formats Qt can read here, as one file-dialog filter.
    static QStringList nameFilters();
    // The image the dialog opens with selected in `folder` (a local folder's URL; empty: the
    // working folder): the first readable image in the dialog's order, so "Open" works at once;
    // an empty URL when the folder holds none.
    Q_INVOKABLE QUrl suggestedFile(const QUrl& folder) const;

    // The dialog's answers.
    Q_INVOKABLE void accept(const QUrl& file);
    Q_INVOKABLE void reject();

signals:
    void dialogShownChanged();

private:
    void setDialogShown(bool shown);
    bool dialogShown_ = false;
};

}  // namespace Kavro
