#pragma once

// The logo's state and measures: a square picture with rounded corners and the word "Kavro"
// beneath. The splash form springs the picture up from nothing and fades the word in; the sheet
// form fades the picture in at full size. IntroLogo.qml binds to this and animates the changes.

#include <QObject>

namespace Kavro {

struct IntroLogoSizes {
    double side;
    double cornerRadius;
    double wordSize;
    double spacing;
};

// The compact sizes are those of the Mac build; every screen uses the regular ones.
IntroLogoSizes introLogoSizes(bool runningOnMac);

class IntroLogoState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isIntro MEMBER isIntro_ NOTIFY changed)
    Q_PROPERTY(bool runningOnMac MEMBER runningOnMac_ NOTIFY changed)
    Q_PROPERTY(bool splash READ splash NOTIFY changed)
    Q_PROPERTY(bool splashSize READ splashSize NOTIFY changed)
    Q_PROPERTY(double side READ side NOTIFY changed)
    Q_PROPERTY(double cornerRadius READ cornerRadius NOTIFY changed)
    Q_PROPERTY(double wordSize READ wordSize NOTIFY changed)
    Q_PROPERTY(double spacing READ spacing NOTIFY changed)
    Q_PROPERTY(double imageScale READ imageScale NOTIFY changed)
    Q_PROPERTY(double imageOpacity READ imageOpacity NOTIFY changed)
    Q_PROPERTY(double wordOpacity READ wordOpacity NOTIFY changed)

public:
    explicit IntroLogoState(QObject* parent = nullptr) : QObject(parent) {}

    bool splash() const { return splash_; }
    bool splashSize() const { return splashSize_; }
    double side() const { return introLogoSizes(runningOnMac_).side; }
    double cornerRadius() const { return introLogoSizes(runningOnMac_).cornerRadius; }
    double wordSize() const { return introLogoSizes(runningOnMac_).wordSize; }
    double spacing() const { return introLogoSizes(runningOnMac_).spacing; }
    double imageScale() const { return !isIntro_ || splashSize_ ? 1 : 0; }
    double imageOpacity() const { return splashSize_ ? 1 : 0; }
    double wordOpacity() const { return !isIntro_ || splash_ ? 1 : 0; }

    // The logo came on screen: both flags toggle. Screens make a new logo for every showing, so
    // the second toggle (which would hide it again) never happens.
    Q_INVOKABLE void appeared();

signals:
    void changed();

private:
    bool isIntro_ = false;
    bool runningOnMac_ = false;
    bool splash_ = false;
    bool splashSize_ = false;
};

}  // namespace Kavro
