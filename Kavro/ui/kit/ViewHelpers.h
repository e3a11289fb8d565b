#pragma once

// Small view helpers shared by several screens: the rules of the dark rounded button, the keyboard
// tracker and the content-height report. QML binds to these; the rules are tested here.

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QVariant>

#include <optional>

class QInputMethod;

namespace Kavro {

// ---- Addresses in wrapped text ----------------------------------------------------------------

// `text` with a zero-width space after each separator of the web addresses in it ("/", "_", "-",
// ".", "?", "&", "="), so a line that must break inside an address breaks between its parts and
// not in the middle of a word.
QString breakableAddresses(const QString& text);

// ---- Pictures in their own aspect -------------------------------------------------------------

// "640 × 512"; empty for an empty size.
QString pictureSizeText(QSize size);
// The picture fitted inside a square of `side` in its own aspect (a 640 × 512 one is wider than
// tall), never squashed into the square; the whole square when there is no picture.
QSizeF fittedInSquare(QSize picture, double side);

// ---- Dark rounded button ----------------------------------------------------------------------

struct BlackButtonLook {
    double backgroundOpacity;  // multiplies the background colour's alpha
    double cornerRadius;       // of the clip and of the border line
    double inset;              // padding between the border line and the background, every side
};

// Black is drawn at 0.8 whatever is forced; otherwise `opacityBack` when forced, else 0.9. A clear
// border pads the button by 0.25 px; an absent radius is 3.
BlackButtonLook blackButtonLook(std::optional<double> radius, const QColor& color, const QColor& colorBorder,
                                bool forceFullOpacity, double opacityBack);

// The rules above as a QML type (BlackButton.qml instantiates it). `radius` is undefined or null
// when absent.
class BlackButtonStyle : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant radius MEMBER radius_ NOTIFY changed)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
    Q_PROPERTY(QColor colorBorder MEMBER colorBorder_ NOTIFY changed)
    Q_PROPERTY(bool forceFullOpacity MEMBER forceFullOpacity_ NOTIFY changed)
    Q_PROPERTY(double opacityBack MEMBER opacityBack_ NOTIFY changed)
    Q_PROPERTY(double backgroundOpacity READ backgroundOpacity NOTIFY changed)
    Q_PROPERTY(double cornerRadius READ cornerRadius NOTIFY changed)
    Q_PROPERTY(double inset READ inset NOTIFY changed)
    Q_PROPERTY(double pressedScale READ pressedScale CONSTANT)
    Q_PROPERTY(double borderWidth READ borderWidth CONSTANT)

public:
    explicit BlackButtonStyle(QObject* parent = nullptr) : QObject(parent) {}

    BlackButtonLook look() const;
    double backgroundOpacity() const { return look().backgroundOpacity; }
    double cornerRadius() const { return look().cornerRadius; }
    double inset() const { return look().inset; }
    static double pressedScale() { return 0.9; }
    static double borderWidth() { return 0.5; }

signals:
    void changed();

private:
    QVariant radius_;
    QColor color_ = Qt::black;
    QColor colorBorder_ = Qt::transparent;
    bool forceFullOpacity_ = false;
    double opacityBack_ = 1;
};

// ---- Keyboard tracking ------------------------------------------------------------------------

// Where "the keyboard will show" comes from. The Linux one watches QInputMethod; tests emit the
// signals themselves.
class KeyboardEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The height against which the end frame is judged (the screen's).
    virtual double screenHeight() const = 0;

signals:
    // `endFrame` holds a QRectF, or anything else when the platform gave no frame.
    void willShow(const QVariant& endFrame);
    void didHide();
};

class InputMethodKeyboardEvents final : public KeyboardEvents {
    Q_OBJECT
public:
    explicit InputMethodKeyboardEvents(QInputMethod* inputMethod, QObject* parent = nullptr);
    double screenHeight() const override;

private:
    QPointer<QInputMethod> inputMethod_;
};

// Follows the keyboard as it shows. Only "will show" is observed, so hiding the keyboard leaves
// both values as they were (nothing reads them; a pane only redraws when they change).
class KeyboardManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(double keyboardHeight READ keyboardHeight NOTIFY keyboardHeightChanged)
    Q_PROPERTY(bool isVisible READ isVisible NOTIFY isVisibleChanged)

public:
    // Without events, the application's input method is watched.
    explicit KeyboardManager(KeyboardEvents* events = nullptr, QObject* parent = nullptr);

    double keyboardHeight() const { return keyboardHeight_; }
    bool isVisible() const { return isVisible_; }

signals:
    void keyboardHeightChanged();
    void isVisibleChanged();

private:
    void keyboardWillShow(const QVariant& endFrame);

    KeyboardEvents* events_;
    double keyboardHeight_ = 0;
    bool isVisible_ = false;
};

// ---- Content height ---------------------------------------------------------------------------

// How heights reported from a subtree combine: they add up, starting from 0.
struct ViewHeightKey {
    static constexpr double defaultValue = 0;
    static void reduce(double& value, double nextValue) { value += nextValue; }
};

// Collects the heights that views report and publishes their combination. A reporter that is
// destroyed withdraws its report.
class ViewHeightReport : public QObject {
    Q_OBJECT
    Q_PROPERTY(double height READ height NOTIFY heightChanged)

public:
    using QObject::QObject;

    double height() const { return height_; }
    Q_INVOKABLE void report(QObject* reporter, double height);
    Q_INVOKABLE void withdraw(QObject* reporter);

signals:
    void heightChanged();

private:
    void recompute();

    QHash<QObject*, double> reports_;
    double height_ = ViewHeightKey::defaultValue;
};

}  // namespace Kavro
