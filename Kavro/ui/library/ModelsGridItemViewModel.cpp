/*
 * Works out what one grid cell shows from its image address, the loaded thumbnail, a failed-load
 * flag and the connection. The state is computed on each read and not stored, so code that changes
 * the connection or the load result notes the state beforehand and passes it to enter(). That
 * method compares old and new, signals the change and, while the cell is on screen, cancels or
 * starts the thumbnail download. Load results come back through a posted function and take the
 * same path.
 */
#include "ui/library/ModelsGridItemViewModel.h"

#include "core/library/ModelsLibraryImagesModel.h"
#include "platform/MainPoster.h"
#include "ui/library/LibraryBrowserRules.h"
#include "ui/library/ModelsGalleryViewModel.h"
#include "ui/kit/ScreenKit.h"
#include "ui/kit/ViewHelpers.h"

#include <QQmlEngine>

namespace Kavro {

ModelsGridItemViewModel::ModelsGridItemViewModel(QObject* parent) : QObject(parent) {}

// Defined here because QPointer's conversion casts down from QObject and needs the complete
// gallery type, which the header only forward-declares.
ModelsGalleryViewModel* ModelsGridItemViewModel::gallery() const { return gallery_; }

ModelsGridItemViewModel::~ModelsGridItemViewModel()
{
    // A cell destroyed while still on screen has had no disappeared() call, so its running
    // download is cancelled here.
    if (shown_ && state() == State::loading)
        cancelThumbnailDownload();
}

void ModelsGridItemViewModel::setGallery(ModelsGalleryViewModel* gallery)
{
    gallery_ = gallery;
    // The id may have been set before the gallery, when it could not be looked up, so the lookup
    // is repeated.
    setItemId(itemId_);
}

void ModelsGridItemViewModel::setItemId(const QString& id)
{
    itemId_ = id;
    // The item is copied because the pointer leads into a gallery list that the next refresh
    // replaces. An id the gallery does not list leaves item_ unchanged.
    if (gallery_)
        if (const Item* found = gallery_->itemWithId(id))
            item_ = *found;
    emit itemChanged();
    emit stateChanged();
}

void ModelsGridItemViewModel::setItem(const Item& item)
{
    item_ = item;
    // Written in the brace-less form the gallery uses for its ids. A later setGallery() looks this
    // id up again and takes the gallery's item if it finds one.
    itemId_ = item.id.toString(QUuid::WithoutBraces);
    emit itemChanged();
    emit stateChanged();
}

bool ModelsGridItemViewModel::isLibraryPresentation() const { return gallery_ && gallery_->isLibraryPresentation(); }

double ModelsGridItemViewModel::cellSide() const
{
    // Without a gallery the cell counts as a desktop strip cell, which gives a side of 128.
    return Kavro::cellSide(gallery_ ? gallery_->idiom() : DeviceIdiom::desktop, isLibraryPresentation());
}

ModelsGridItemViewModel::State ModelsGridItemViewModel::state() const
{
    // The order of the tests matters. A failed load shows the family placeholder only while
    // connected; if the connection drops, the same cell reads as offline. A loaded image overrides
    // both the failure and the connection.
    if (!item_.imageURL || (thumbnailUnavailable_ && isConnected_ && !loadedImage_))
        return State::family;
    if (loadedImage_)
        return State::thumbnail;
    return isConnected_ ? State::loading : State::offline;
}

QString ModelsGridItemViewModel::stateName() const
{
    switch (state()) {
    case State::family: return QStringLiteral("family");
    case State::thumbnail: return QStringLiteral("thumbnail");
    case State::loading: return QStringLiteral("loading");
    case State::offline: return QStringLiteral("offline");
    }
    return {};
}

QSize ModelsGridItemViewModel::pictureSize() const
{
    return state() == State::thumbnail && loadedImage_ ? loadedImage_->size() : QSize();
}

double ModelsGridItemViewModel::pictureWidth() const { return fittedInSquare(pictureSize(), cellSide()).width(); }
double ModelsGridItemViewModel::pictureHeight() const { return fittedInSquare(pictureSize(), cellSide()).height(); }
QString ModelsGridItemViewModel::sizeText() const { return pictureSizeText(pictureSize()); }

QUrl ModelsGridItemViewModel::thumbnailSource() const
{
    if (!loadedImage_)
        return {};
    if (publishImage)
        return publishImage(loadedImage_);
    // Made by QML: the engine's kit publishes the image.
    if (QQmlEngine* engine = qmlEngine(this))
        if (ScreenKit* kit = ScreenKit::of(*engine))
            return kit->images().publish(loadedImage_);
    return {};
}

bool ModelsGridItemViewModel::showImportIcon() const
{
    if (!item_.modelID || !gallery_)
        return false;
    return gallery_->isUserImportedModel(*item_.modelID);
}

QString ModelsGridItemViewModel::placeholderName() const
{
    if (!gallery_ || gallery_->idiom() != DeviceIdiom::desktop || state() != State::family || showImportIcon())
        return {};
    return item_.modelID ? gallery_->familyName(*item_.modelID) : QString();
}

void ModelsGridItemViewModel::setIsConnected(bool connected)
{
    if (connected == isConnected_)
        return;
    // Must be read before isConnected_ changes, or enter() would see no difference and neither
    // signal nor load.
    const State previous = state();
    isConnected_ = connected;
    emit isConnectedChanged();
    enter(previous);
}

void ModelsGridItemViewModel::setIsSelecting(bool selecting)
{
    isSelecting_ = selecting;
    emit isSelectingChanged();
}

void ModelsGridItemViewModel::appeared()
{
    shown_ = true;
    if (state() == State::loading || state() == State::offline)
        loadThumbnail();
}

void ModelsGridItemViewModel::disappeared()
{
    // Tested before shown_ is cleared, so a second call finds it false and cancels nothing.
    if (shown_ && state() == State::loading)
        cancelThumbnailDownload();
    shown_ = false;
}

// The placeholders' appear and disappear actions, as the state moves on screen.
void ModelsGridItemViewModel::enter(State previous)
{
    const State now = state();
    // This also stops a retry loop: an offline load that finds no image leaves the state offline,
    // so no new request follows.
    if (now == previous)
        return;
    emit stateChanged();
    if (!shown_)
        return;
    // The cancel comes before the load because both concern the same item. Going from loading to
    // offline, the reverse order could cancel the request just made.
    if (previous == State::loading)
        cancelThumbnailDownload();
    if (now == State::loading || now == State::offline)
        loadThumbnail();
}

void ModelsGridItemViewModel::loadThumbnail()
{
    if (!gallery_ || !gallery_->library())
        return;
    // The cell may be destroyed before the answer arrives, so the callback holds a guarded pointer
    // and tests it when the posted function runs.
    QPointer<ModelsGridItemViewModel> self(this);
    gallery_->library()->loadImage(item_, [self](ImageHandle image) {
        MainPoster::post(self.data(), [self, image] {
            if (!self)
                return;
            // Taken before the result is stored, so that enter() can see the move from loading to
            // thumbnail or family.
            const State previous = self->state();
            if (image)
                self->loadedImage_ = image;
            else if (self->isConnected_)
                self->thumbnailUnavailable_ = true;  // offline, the offline placeholder stays
            self->enter(previous);
        });
    });
}

void ModelsGridItemViewModel::cancelThumbnailDownload()
{
    if (!gallery_ || !gallery_->library() || gallery_->library()->downloadTasks().empty())
        return;
    gallery_->library()->cancelDownload(item_.id);
}

void ModelsGridItemViewModel::handleTap()
{
    // In the library a tap opens the item's model, and an item without a model id ignores it. In
    // the strip a tap toggles the restore popup.
    if (isLibraryPresentation()) {
        if (item_.modelID && gallery_)
            gallery_->openModel(*item_.modelID);
        return;
    }
    setShowItemSettingRestorePopup(!showItemSettingRestorePopup_);
}

void ModelsGridItemViewModel::setShowItemSettingRestorePopup(bool shown)
{
    if (showItemSettingRestorePopup_ == shown)
        return;
    showItemSettingRestorePopup_ = shown;
    emit showItemSettingRestorePopupChanged();
}

void ModelsGridItemViewModel::thumbnailHoverChanged(bool hovering)
{
    // Library cells report hovering through a flag, while strip cells dim the image to 0.5
    // instead, except during selection.
    if (isLibraryPresentation()) {
        isHovering_ = hovering;
        emit hoverChanged();
        return;
    }
    if (isSelecting_)
        return;
    imageOpacity_ = hovering ? 0.5 : 1.0;
    emit hoverChanged();
}

void ModelsGridItemViewModel::placeholderHoverChanged(bool hovering)
{
    if (!isLibraryPresentation())
        return;
    isHovering_ = hovering;
    emit hoverChanged();
}

}  // namespace Kavro
