#pragma once

// Platform pieces Linux lacks, each a small interface with the Linux implementation beside it.
// The test doubles live in testsupport (CountingHaptics, CountingTextEditing, ...).

#include <QObject>
#include <QUrl>

#include <optional>

namespace Kavro {

// Impact feedback. Linux desktops have no haptic engine, so the real one does nothing.
class Haptics {
public:
    virtual ~Haptics() = default;
    virtual void heavyImpact() = 0;
};

class NoHaptics final : public Haptics {
public:
    void heavyImpact() override {}
};

// Ending text editing: the keyboard goes away and no text field keeps the focus.
class TextEditing {
public:
    virtual ~TextEditing() = default;
    virtual void endEditing() = 0;
};

// Hides the input method and takes active focus from any focused text item of our windows, so the
// field commits its text and its cursor stops blinking.
class InputMethodTextEditing final : public TextEditing {
public:
    void endEditing() override;
};

// Opening an address outside the app. False when nothing could take it (no browser, say), so the
// screen can tell the user.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual bool open(const QUrl& address) = 0;
};

// The desktop's handler for the address (the browser for web pages).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& address) override;
};

// Light or dark. Qt 6.4 has no colour-scheme API, so the scheme is read from the application
// palette: a dark window colour means a dark scheme. Palette changes are followed; tests pin the
// scheme with an override.
class ColorScheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)

public:
    explicit ColorScheme(QObject* parent = nullptr);

    bool isDark() const;
    void setOverride(std::optional<bool> dark);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();

    bool paletteIsDark_ = false;
    std::optional<bool> override_;
};

}  // namespace Kavro
