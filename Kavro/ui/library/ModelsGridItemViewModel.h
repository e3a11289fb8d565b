#pragma once

// One cell of the model library's grids: its thumbnail or one of three placeholders (family,
// loading, offline), hover, and the tap. The loading placeholder asks for the thumbnail when it
// appears and cancels the download when it goes; the offline one asks again (a cached thumbnail
// needs no network) and once more when the network returns.

#include "core/shell/GalleryItem.h"
#include "core/common/ImageHandle.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

namespace Kavro {

class ModelsGalleryViewModel;

class ModelsGridItemViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kavro::ModelsGalleryViewModel* gallery READ gallery WRITE setGallery NOTIFY itemChanged)
    Q_PROPERTY(QString itemId READ itemId WRITE setItemId NOTIFY itemChanged)
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isSelecting READ isSelecting WRITE setIsSelecting NOTIFY isSelectingChanged)
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(QUrl thumbnailSource READ thumbnailSource NOTIFY stateChanged)
    Q_PROPERTY(bool isHovering READ isHovering NOTIFY hoverChanged)
    Q_PROPERTY(double imageOpacity READ imageOpacity NOTIFY hoverChanged)
    Q_PROPERTY(bool showImportIcon READ showImportIcon NOTIFY itemChanged)
    // The desktop's family placeholder (no thumbnail address, not an import family): the family's
    // name over a plain picture; empty elsewhere.
    Q_PROPERTY(QString placeholderName READ placeholderName NOTIFY itemChanged)
    Q_PROPERTY(bool showRestoreBadge READ showRestoreBadge NOTIFY itemChanged)
    Q_PROPERTY(double cellSide READ cellSide NOTIFY itemChanged)
    // The thumbnail drawn in its own aspect inside the cell, and its size ("640 × 512"; empty
    // until it has loaded).
    Q_PROPERTY(double pictureWidth READ pictureWidth NOTIFY stateChanged)
    Q_PROPERTY(double pictureHeight READ pictureHeight NOTIFY stateChanged)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY stateChanged)
    Q_PROPERTY(bool showItemSettingRestorePopup READ showItemSettingRestorePopup WRITE setShowItemSettingRestorePopup
                   NOTIFY showItemSettingRestorePopupChanged)

public:
    enum class State { family, thumbnail, loading, offline };

    explicit ModelsGridItemViewModel(QObject* parent = nullptr);
    ~ModelsGridItemViewModel() override;

    ModelsGalleryViewModel* gallery() const;
    void setGallery(ModelsGalleryViewModel* gallery);
    const QString& itemId() const { return itemId_; }
    void setItemId(const QString& id);
    // For C++ callers: the item itself (a placeholder the gallery no longer lists, say).
    void setItem(const Item& item);
    const Item& item() const { return item_; }

    bool isConnected() const { return isConnected_; }
    void setIsConnected(bool connected);
    bool isSelecting() const { return isSelecting_; }
    void setIsSelecting(bool selecting);

    State state() const;
    QString stateName() const;
    const ImageHandle& loadedImage() const { return loadedImage_; }
    QUrl thumbnailSource() const;
    bool isHovering() const { return isHovering_; }
    double imageOpacity() const { return imageOpacity_; }
    bool showImportIcon() const;
    QString placeholderName() const;
    bool showRestoreBadge() const { return !isLibraryPresentation(); }
    double cellSide() const;
    QSize pictureSize() const;
    double pictureWidth() const;
    double pictureHeight() const;
    QString sizeText() const;
    bool showItemSettingRestorePopup() const { return showItemSettingRestorePopup_; }
    void setShowItemSettingRestorePopup(bool shown);
    bool isLibraryPresentation() const;

    // The cell came into view (it is made lazily) or left it.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    Q_INVOKABLE void handleTap();
    Q_INVOKABLE void thumbnailHoverChanged(bool hovering);
    Q_INVOKABLE void placeholderHoverChanged(bool hovering);

    void loadThumbnail();
    void cancelThumbnailDownload();

    // How images reach QML; empty: no URL (tests).
    std::function<QUrl(const ImageHandle&)> publishImage;

signals:
    void itemChanged();
    void isConnectedChanged();
    void isSelectingChanged();
    void stateChanged();
    void hoverChanged();
    void showItemSettingRestorePopupChanged();

private:
    void enter(State previous);

    QPointer<ModelsGalleryViewModel> gallery_;
    QString itemId_;
    Item item_;
    bool shown_ = false;
    bool isConnected_ = false;
    bool isSelecting_ = false;
    ImageHandle loadedImage_;
    // The sample's thumbnail could not be had while connected (no address, a failed download):
    // the cell shows its family's placeholder instead of loading for ever.
    bool thumbnailUnavailable_ = false;
    bool isHovering_ = false;
    double imageOpacity_ = 1.0;
    bool showItemSettingRestorePopup_ = false;
};

}  // namespace Kavro
