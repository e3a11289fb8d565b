#pragma once

// Lets an open menu take the mouse wheel while a modal sheet lies under it. Qt Quick's overlay
// swallows every wheel event that is not aimed at the content of the modal popup, even when another
// popup opened on top of it (the presets list inside the controls panel): the list could not be
// scrolled with the wheel. While `active`, the wheel over `target` goes to the items under the
// pointer inside `target`, the deepest first, as the window would deliver it; an open menu is the
// topmost thing over its own area. Other wheel events are left alone.

#include <QPointer>
#include <QQuickItem>

class QWheelEvent;

namespace Kavro {

class MenuWheel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    explicit MenuWheel(QObject* parent = nullptr);
    ~MenuWheel() override;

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
    bool deliver(const QWheelEvent& wheel);

    QPointer<QQuickItem> target_;
    QPointer<QQuickWindow> watched_;
    bool active_ = false;
};

}  // namespace Kavro
