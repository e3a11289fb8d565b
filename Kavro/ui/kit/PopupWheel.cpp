#include "ui/kit/PopupWheel.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QWheelEvent>

#include <algorithm>

namespace Kavro {

PopupWheel::PopupWheel(QObject* parent) : QObject(parent) {}

PopupWheel::~PopupWheel()
{
    if (watched_)
        watched_->removeEventFilter(this);
}

void PopupWheel::setTarget(QQuickItem* target)
{
    if (target == target_)
        return;
    if (target_)
        disconnect(target_, &QQuickItem::windowChanged, this, &PopupWheel::watch);
    target_ = target;
    if (target_)
        connect(target_, &QQuickItem::windowChanged, this, &PopupWheel::watch);
    watch();
    emit targetChanged();
}

void PopupWheel::setActive(bool active)
{
    if (active == active_)
        return;
    active_ = active;
    watch();
    emit activeChanged();
}

void PopupWheel::watch()
{
    if (watched_)
        watched_->removeEventFilter(this);
    watched_ = active_ && target_ ? target_->window() : nullptr;
    if (watched_)
        watched_->installEventFilter(this);
}

bool PopupWheel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || watched != watched_ || !target_ || !target_->isVisible())
        return false;
    const auto& wheel = *static_cast<QWheelEvent*>(event);
    if (!isTopmostAt(wheel.scenePosition()))
        return false;
    deliver(wheel);
    // Whether or not an item took it, the wheel over the open popup is not for what lies under it.
    return true;
}

bool PopupWheel::isTopmostAt(const QPointF& scenePosition) const
{
    if (!target_->contains(target_->mapFromScene(scenePosition)))
        return false;
    // Popups live as children of the window's overlay, which is a child of the content item.
    QQuickItem* const content = watched_->contentItem();
    QQuickItem* popupItem = target_;
    while (popupItem->parentItem() && popupItem->parentItem()->parentItem() != content)
        popupItem = popupItem->parentItem();
    QQuickItem* const overlay = popupItem->parentItem();
    if (!overlay)
        return false;
    // The overlay's children in paint order: by z, then in the order they were added. The first
    // from the top that covers the point (a popup or a modal popup's dimming) is the topmost.
    QList<QQuickItem*> children = overlay->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        QQuickItem* child = *it;
        if (child->isVisible() && child->contains(child->mapFromScene(scenePosition)))
            return child == popupItem;
    }
    return false;
}

namespace {

// The items under `scenePosition` inside `item`, as the window tries them: the topmost first, each
// item's children (in paint order, the topmost first) before the item itself. Items that only lie
// over others (a drop area over a whole list) come first but do not hide what lies under them.
void itemsUnder(QQuickItem* item, const QPointF& scenePosition, QList<QQuickItem*>& found)
{
    if (!item->isVisible())
        return;
    const bool inside = item->contains(item->mapFromScene(scenePosition));
    if (item->clip() && !inside)
        return;
    QList<QQuickItem*> children = item->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        itemsUnder(*it, scenePosition, found);
    if (inside)
        found.append(item);
}

}  // namespace

void PopupWheel::deliver(const QWheelEvent& wheel)
{
    const QPointF scenePosition = wheel.scenePosition();
    QList<QQuickItem*> candidates;
    itemsUnder(target_, scenePosition, candidates);
    for (QQuickItem* item : candidates) {
        if (!item->isEnabled())
            continue;
        QWheelEvent local(item->mapFromScene(scenePosition), wheel.globalPosition(), wheel.pixelDelta(),
                          wheel.angleDelta(), wheel.buttons(), wheel.modifiers(), wheel.phase(), wheel.inverted(),
                          wheel.source(), wheel.pointingDevice());
        local.setTimestamp(wheel.timestamp());
        local.setAccepted(false);
        QCoreApplication::sendEvent(item, &local);
        if (local.isAccepted())
            return;
    }
}

}  // namespace Kavro
