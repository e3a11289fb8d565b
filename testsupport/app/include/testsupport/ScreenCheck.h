#pragma once

// The headless screenshot check. A screen is one QML file with its view models on fixtures, shown
// offscreen (software renderer, Basic style, DejaVu font, pixel ratio 1) in a window of a
// profile's size, with animations off so every animated value shows its end state.
//
// The comparison is structural, never pixel-exact: every item with an objectName (visibility,
// enabled, opacity within 0.02, text, scene geometry within 4 px) against a committed expectation
// file, named pixel probes within 6 per channel (for what geometry cannot show, such as a dim
// level), and a grab of the window's size that is not one flat colour.
// UPDATE_SCREEN_EXPECTATIONS=1 rewrites the expectation files instead of comparing. Each grab is
// kept as a PNG for people to look at.

#include "platform/DeviceProfile.h"
#include "ui/kit/PlatformSeams.h"
#include "ui/kit/ScreenKit.h"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Collects the warnings Qt logs (not debug or info lines) while it exists, and passes them on
// to the handler it replaced; the handler comes back however the test ends.
class WarningCollector {
public:
    explicit WarningCollector(QStringList& warnings);
    ~WarningCollector();
    WarningCollector(const WarningCollector&) = delete;
    WarningCollector& operator=(const WarningCollector&) = delete;
};

// The item named `objectName` under `item` in the visual tree, which also reaches what a
// Repeater or a view makes and popup content, which have no QObject parent there.
QQuickItem* findVisualChild(QQuickItem* item, const QString& objectName);

// Window sizes of the three profiles: phone 390×844, tablet 820×1180, desktop 1280×800.
QSize windowSize(Kavro::DeviceIdiom idiom);
const char* profileName(Kavro::DeviceIdiom idiom);
inline const std::vector<Kavro::DeviceIdiom> allProfiles{
    Kavro::DeviceIdiom::phone, Kavro::DeviceIdiom::tablet, Kavro::DeviceIdiom::desktop};

// Test doubles of the kit's seams. They are QObjects so Quick tests can read the counts.
class CountingHaptics final : public QObject, public Kavro::Haptics {
    Q_OBJECT
    Q_PROPERTY(int heavyImpacts MEMBER heavyImpacts NOTIFY counted)
public:
    void heavyImpact() override { ++heavyImpacts; emit counted(); }
    int heavyImpacts = 0;
signals:
    void counted();
};

class CountingTextEditing final : public QObject, public Kavro::TextEditing {
    Q_OBJECT
    Q_PROPERTY(int endEditingCalls MEMBER endEditingCalls NOTIFY counted)
public:
    void endEditing() override { ++endEditingCalls; emit counted(); }
    int endEditingCalls = 0;
signals:
    void counted();
};

class CountingUrlOpener final : public QObject, public Kavro::UrlOpener {
    Q_OBJECT
    Q_PROPERTY(QStringList addresses MEMBER addresses NOTIFY counted)
    Q_PROPERTY(bool opens MEMBER opens NOTIFY counted)
public:
    bool open(const QUrl& address) override
    {
        addresses << address.toString();
        emit counted();
        return opens;
    }
    QStringList addresses;
    bool opens = true;  // false: as a desktop with no browser
signals:
    void counted();
};

// The doubles a test kit gets, and the kit parts that use them (light scheme, animations off).
struct KitDoubles {
    std::shared_ptr<CountingHaptics> haptics = std::make_shared<CountingHaptics>();
    std::shared_ptr<CountingTextEditing> textEditing = std::make_shared<CountingTextEditing>();
    std::shared_ptr<Kavro::ColorScheme> colorScheme = lightScheme();
    std::shared_ptr<CountingUrlOpener> urlOpener = std::make_shared<CountingUrlOpener>();

    Kavro::ScreenKit::Parts parts(Kavro::DeviceIdiom idiom = Kavro::DeviceIdiom::desktop) const;
    static std::shared_ptr<Kavro::ColorScheme> lightScheme();
};

// One screen, loaded and shown. `setUp` runs after the kit is installed and before the QML loads:
// register the screen's view models there. `properties` are the root item's initial properties.
class ScreenUnderTest {
public:
    using SetUp = std::function<void(QQmlEngine&, Kavro::ScreenKit&)>;

    ScreenUnderTest(const QUrl& qml, Kavro::DeviceIdiom idiom, SetUp setUp = {}, const QVariantMap& properties = {});
    ~ScreenUnderTest();
    ScreenUnderTest(const ScreenUnderTest&) = delete;
    ScreenUnderTest& operator=(const ScreenUnderTest&) = delete;

    // Load errors and every warning printed while loading and showing; empty when clean.
    QString problems() const { return problems_.join(QLatin1Char('\n')); }
    QQuickWindow& window() { return *window_; }
    QQuickItem* root() { return root_; }
    QQmlEngine& engine() { return *engine_; }
    Kavro::ScreenKit& kit() { return *kit_; }
    KitDoubles& doubles() { return doubles_; }
    // The item named `objectName` anywhere in the window (popups included), or null.
    QQuickItem* find(const QString& objectName);
    // Lets pending bindings, polish and layout settle, then renders the window.
    QImage grab();
    // Scrolls the scroll view named `scrollName` so that `item` stands `below` pixels under its
    // top; false where the view, its content or the item is missing.
    bool scrollTo(QQuickItem* item, qreal below, const QString& scrollName = QStringLiteral("panelScroll"));

private:
    KitDoubles doubles_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
    Kavro::ScreenKit* kit_ = nullptr;
    QQuickItem* root_ = nullptr;
    QStringList problems_;
};

struct PixelProbe {
    QString name;
    QPoint point;  // window coordinates
};

struct ScreenCheckPaths {
    std::string expectations;  // committed folder of <name>.json
    std::string pictures;      // build-tree folder for <name>.png
};

// Grabs the screen, saves the picture and compares it with the expectation `name`. Returns the
// differences, one per line; empty when the screen matches.
std::string checkScreen(ScreenUnderTest& screen, const std::string& name, const std::vector<PixelProbe>& probes,
                        const ScreenCheckPaths& paths);

}  // namespace testsupport
