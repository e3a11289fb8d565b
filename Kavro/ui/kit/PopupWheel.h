#pragma once

// Lets an open popup take the mouse wheel while a modal sheet lies under it. Qt Quick's overlay
// swallows every wheel event that is not aimed at the content of the lowest modal popup, even
// when another popup has opened on top of it: the style presets list and a long help text inside
// the controls panel, and the model picker sheet above it, could not be scrolled with the wheel.
// While `active`, a wheel event over `target` goes to the items under the pointer inside `target`,
// the topmost and deepest first, as the window would deliver it, until one takes it, provided the
// popup that holds `target` is the topmost one there (a dialog or its dimming above it keeps the
// wheel). An item laid over others that does not take the wheel (a drop area over the model list)
// leaves it to those under it. Other events are left alone.

#include <QPointer>
#include <QQuickItem>

class QWheelEvent;

namespace Kavro {

class PopupWheel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    explicit PopupWheel(QObject* parent = nullptr);
    ~PopupWheel() override;

    QQuickItem* target() const { return target_; }
    void setTarget(QQuickItem* target);
    bool active() const { return active_; }
    void setActive(bool active);

signals:
    void targetChanged();
    void activeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Watches the target's window while active. The filter is installed anew on each activation,
    // so it runs before the overlay's, which Qt installed earlier.
    void watch();
    bool isTopmostAt(const QPointF& scenePosition) const;
    void deliver(const QWheelEvent& wheel);

    QPointer<QQuickItem> target_;
    QPointer<QQuickWindow> watched_;
    bool active_ = false;
};

}  // namespace Kavro
