/*
 * Turns wheel movement into a new content position and writes it straight to the flickable. Events
 * caught by the filter that setFlickable() installs and direct calls from QML both end in
 * scrollByWheel(), which picks the axis, gets the target from scrolledPosition() and tells whether
 * the content moved. The filter consumes the event only if it did. The flickable is reached by
 * property and method names, since Qt Quick offers no public C++ class for it.
 */
#include "ui/kit/WheelScroll.h"

#include <QWheelEvent>

#include <algorithm>

namespace Kavro {

namespace {

// A property the object lacks reads as 0.
qreal number(const QObject& object, const char* name) { return object.property(name).toReal(); }

// The range the content's position may take along one axis, from the flickable's own properties.
struct Axis {
    const char* position;
    qreal minimum;
    qreal maximum;
};

Axis vertical(const QQuickItem& flickable)
{
    // With origin 0, no margins, content 1000 high and a view of 400, the range is 0 to 600.
    // Content shorter than the view would put the maximum below the minimum, so it is raised to
    // the minimum and the range is empty.
    const qreal minimum = number(flickable, "originY") - number(flickable, "topMargin");
    const qreal maximum = number(flickable, "originY") + number(flickable, "contentHeight")
                          + number(flickable, "bottomMargin") - flickable.height();
    return {"contentY", minimum, std::max(minimum, maximum)};
}

Axis horizontal(const QQuickItem& flickable)
{
    const qreal minimum = number(flickable, "originX") - number(flickable, "leftMargin");
    const qreal maximum = number(flickable, "originX") + number(flickable, "contentWidth")
                          + number(flickable, "rightMargin") - flickable.width();
    return {"contentX", minimum, std::max(minimum, maximum)};
}

}  // namespace

WheelScroll::WheelScroll(QObject* parent) : QObject(parent) {}

WheelScroll::~WheelScroll()
{
    if (flickable_)
        flickable_->removeEventFilter(this);
}

void WheelScroll::setFlickable(QQuickItem* flickable)
{
    if (flickable == flickable_)
        return;
    if (flickable_)
        flickable_->removeEventFilter(this);
    flickable_ = flickable;
    if (flickable_)
        flickable_->installEventFilter(this);
    emit flickableChanged();
}

void WheelScroll::setStep(qreal step)
{
    // A step of 0 would stop the wheel and a negative one would reverse it, so both are ignored
    // and the old step stays.
    if (step == step_ || step <= 0)
        return;
    step_ = step;
    emit stepChanged();
}

qreal WheelScroll::scrolledPosition(qreal position, qreal minimum, qreal maximum, int angle, qreal pixels, qreal step)
{
    // One click is an angle of 120: at a step of 96 it moves 96 pixels, and a half click of 60
    // moves 48. Dividing by 120.0 keeps the fraction that integer division would drop.
    const qreal distance = pixels != 0 ? pixels : angle / 120.0 * step;
    // A positive distance leads towards the start, hence the minus: from 50, a click of 96 gives
    // -46, which a minimum of 0 turns into 0. The inner max keeps the bounds in the order
    // std::clamp requires.
    return std::clamp(position - distance, minimum, std::max(minimum, maximum));
}

bool WheelScroll::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || watched != flickable_)
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (!scrollByWheel(wheel->angleDelta(), wheel->pixelDelta()))
        return false;  // at its bound: for whatever holds the flickable
    event->accept();
    return true;
}

bool WheelScroll::scrollByWheel(QPoint angleDelta, QPointF pixelDelta)
{
    if (!flickable_ || !flickable_->property("interactive").toBool())
        return false;
    const Axis y = vertical(*flickable_);
    const bool scrollsVertically = y.maximum > y.minimum;
    // The vertical axis wins when the content overflows both ways.
    const Axis axis = scrollsVertically ? y : horizontal(*flickable_);
    if (axis.maximum <= axis.minimum)
        return false;
    // A vertical list takes the vertical wheel; a horizontal one either (most mice have only that).
    const int angle = scrollsVertically || angleDelta.x() == 0 ? angleDelta.y() : angleDelta.x();
    const qreal pixels = scrollsVertically || pixelDelta.x() == 0 ? pixelDelta.y() : pixelDelta.x();
    const qreal position = number(*flickable_, axis.position);
    const qreal next = scrolledPosition(position, axis.minimum, axis.maximum, angle, pixels, step_);
    if (next == position)
        return false;
    // A flick still under way would carry the content on from the position set next, so it is
    // stopped first.
    QMetaObject::invokeMethod(flickable_, "cancelFlick");
    flickable_->setProperty(axis.position, next);
    return true;
}

}  // namespace Kavro
