/*
 * Works out button looks, picture sizes, text breaks, keyboard geometry and a summed height for
 * views to use. The free functions depend on their arguments alone, and BlackButtonStyle::look()
 * only unpacks its properties before calling one. The keyboard path runs on signals:
 * InputMethodKeyboardEvents turns a visibility change into willShow, and KeyboardManager turns
 * that frame into a height and a flag. ViewHeightReport keeps one height per reporter and sums
 * them again after a report or a withdrawal. Both of these trackers compare before they store, so
 * a repeated value emits no change signal.
 */
#include "ui/kit/ViewHelpers.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace Kavro {

QString pictureSizeText(QSize size)
{
    return size.isEmpty() ? QString() : QStringLiteral("%1 × %2").arg(size.width()).arg(size.height());
}

QSizeF fittedInSquare(QSize picture, double side)
{
    // A negative or NaN side fails the comparison and counts as 0.
    const double square = side > 0 ? side : 0;
    if (picture.isEmpty())
        return QSizeF(square, square);
    // The longer edge takes the whole side: 640 × 512 in a side of 320 has a scale of 0.5 and
    // gives 320 × 256. The empty check above keeps the divisor at 1 or more.
    const double scale = square / std::max(picture.width(), picture.height());
    return QSizeF(picture.width() * scale, picture.height() * scale);
}


QString breakableAddresses(const QString& text)
{
    // A match runs to the next whitespace, so punctuation directly after an address belongs to it.
    static const QRegularExpression address(QStringLiteral("https?://\\S+"));
    const QString separators = QStringLiteral("/_-.?&=");
    QString result;
    qsizetype copied = 0;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        const QString found = match.captured();
        // Inside an address, the piece "a//b.c" gets a break after the second slash and after the
        // dot, but none between the slashes.
        for (qsizetype i = 0; i < found.size(); ++i) {
            result += found[i];
            // A break after each separator that ends a run of them and is not the address's end.
            if (separators.contains(found[i]) && i + 1 < found.size() && !separators.contains(found[i + 1]))
                result += QChar(0x200B);
        }
        copied = match.capturedEnd();
    }
    // The tail after the last address, or the whole text when nothing matched.
    result += QStringView(text).mid(copied);
    return result;
}

BlackButtonLook blackButtonLook(std::optional<double> radius, const QColor& color, const QColor& colorBorder,
                                bool forceFullOpacity, double opacityBack)
{
    BlackButtonLook look{};
    // QColor compares alpha too, so a translucent black takes the other branch.
    if (color == QColor(Qt::black))
        look.backgroundOpacity = 0.8;
    else
        look.backgroundOpacity = forceFullOpacity ? opacityBack : 0.9;
    look.cornerRadius = radius.value_or(3);
    look.inset = colorBorder == QColor(Qt::transparent) ? 0.25 : 0;
    return look;
}

BlackButtonLook BlackButtonStyle::look() const
{
    std::optional<double> radius;
    bool ok = false;
    // A value that does not convert to a number leaves `ok` false and is treated like an absent
    // radius.
    const double value = radius_.toDouble(&ok);
    if (radius_.isValid() && !radius_.isNull() && ok)
        radius = value;
    return blackButtonLook(radius, color_, colorBorder_, forceFullOpacity_, opacityBack_);
}

InputMethodKeyboardEvents::InputMethodKeyboardEvents(QInputMethod* inputMethod, QObject* parent)
    : KeyboardEvents(parent), inputMethod_(inputMethod)
{
    if (!inputMethod)
        return;
    connect(inputMethod, &QInputMethod::visibleChanged, this, [this] {
        if (!inputMethod_)
            return;
        if (inputMethod_->isVisible()) {
            const QRectF frame = inputMethod_->keyboardRectangle();
            // An empty rectangle goes out as an invalid QVariant. KeyboardManager drops that by
            // its type check, where a frame of height 0 would overwrite the last known height.
            emit willShow(frame.isEmpty() ? QVariant() : QVariant(frame));
        } else {
            emit didHide();
        }
    });
}

double InputMethodKeyboardEvents::screenHeight() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 0;
}

KeyboardManager::KeyboardManager(KeyboardEvents* events, QObject* parent)
    : QObject(parent), events_(events)
{
    // The fallback source is a child of this manager and is deleted with it; a source passed in
    // keeps its own parent.
    if (!events_)
        events_ = new InputMethodKeyboardEvents(QGuiApplication::inputMethod(), this);
    // The connection dies with this object, so a late event never reaches a destroyed manager.
    connect(events_, &KeyboardEvents::willShow, this, &KeyboardManager::keyboardWillShow);
}

void KeyboardManager::keyboardWillShow(const QVariant& endFrame)
{
    if (endFrame.typeId() != QMetaType::QRectF && endFrame.typeId() != QMetaType::QRect)
        return;
    const QRectF frame = endFrame.toRectF();
    // Y grows downwards, so the keyboard is visible when its top lies above the screen's lower
    // edge. On a screen 1080 high, a frame at 780 that is 300 high gives 300; one that starts at
    // 1080 gives 0.
    const bool visible = frame.top() < events_->screenHeight();
    const double height = visible ? frame.height() : 0;
    if (visible != isVisible_) {
        isVisible_ = visible;
        emit isVisibleChanged();
    }
    if (height != keyboardHeight_) {
        keyboardHeight_ = height;
        emit keyboardHeightChanged();
    }
}

void ViewHeightReport::report(QObject* reporter, double height)
{
    if (!reporter)
        return;
    // Connects on the first report only; later ones just replace the stored height.
    if (!reports_.contains(reporter))
        connect(reporter, &QObject::destroyed, this, [this, reporter] { withdraw(reporter); });
    reports_.insert(reporter, height);
    recompute();
}

void ViewHeightReport::withdraw(QObject* reporter)
{
    if (reports_.remove(reporter) == 0)
        return;
    // Without this, a reporter that withdraws and reports again would be connected twice.
    disconnect(reporter, &QObject::destroyed, this, nullptr);
    recompute();
}

void ViewHeightReport::recompute()
{
    // Starts afresh each time, so nothing is left over from a replaced or withdrawn report: 100
    // and 50 give 150, and 50 once the first is gone.
    double total = ViewHeightKey::defaultValue;
    for (double height : std::as_const(reports_))
        ViewHeightKey::reduce(total, height);
    if (total != height_) {
        height_ = total;
        emit heightChanged();
    }
}

}  // namespace Kavro
