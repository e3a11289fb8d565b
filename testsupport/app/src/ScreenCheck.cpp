/*
 * Loads a QML screen into a window with test doubles, describes what it shows as JSON and compares
 * that with a stored expectation. ScreenUnderTest builds the engine, kit, window and root item,
 * gathering load problems instead of throwing. checkScreen then grabs a picture, walks the visual
 * tree and returns the differences as text, empty when there are none. Warnings arrive through one
 * process-wide message handler that feeds a stack of collectors.
 */
#include "testsupport/ScreenCheck.h"

#include "testsupport/GlyphCoverage.h"

#include "ui/main/MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlProperty>
#include <QSaveFile>
#include <QSGRendererInterface>

#include <cmath>
#include <mutex>

namespace testsupport {

QSize windowSize(Kavro::DeviceIdiom idiom)
{
    switch (idiom) {
    case Kavro::DeviceIdiom::phone:
        return {390, 844};
    case Kavro::DeviceIdiom::tablet:
        return {820, 1180};
    case Kavro::DeviceIdiom::desktop:
        break;
    }
    return {1280, 800};
}

const char* profileName(Kavro::DeviceIdiom idiom)
{
    switch (idiom) {
    case Kavro::DeviceIdiom::phone:
        return "phone";
    case Kavro::DeviceIdiom::tablet:
        return "tablet";
    case Kavro::DeviceIdiom::desktop:
        break;
    }
    return "desktop";
}

std::shared_ptr<Kavro::ColorScheme> KitDoubles::lightScheme()
{
    auto scheme = std::make_shared<Kavro::ColorScheme>();
    scheme->setOverride(false);
    return scheme;
}

Kavro::ScreenKit::Parts KitDoubles::parts(Kavro::DeviceIdiom idiom) const
{
    Kavro::ScreenKit::Parts parts;
    parts.haptics = haptics;
    parts.textEditing = textEditing;
    parts.colorScheme = colorScheme;
    parts.urlOpener = urlOpener;
    parts.idiom = idiom;
    // With animations off, a grab does not depend on how far a transition has run.
    parts.animationsEnabled = false;
    return parts;
}

namespace {

// Process-wide settings every screenshot shares; they must be in place before the first window.
void prepareRendering()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The test entries already ask for these; a window or control made earlier in the same
        // process has fixed them, and asking again then only prints a complaint.
        if (QQuickWindow::graphicsApi() != QSGRendererInterface::Software)
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        Kavro::useBasicControlsStyle();
        QFont font(QStringLiteral("DejaVu Sans"));
        // A size in pixels keeps text metrics independent of the screen's dots per inch.
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
    });
}

// The lists of the collectors alive, the innermost last, and the handler the first replaced.
std::vector<QStringList*> collectingInto;
QtMessageHandler handlerBeforeCollecting = nullptr;

// The offscreen platform says so when a window asks what it lacks (a widget dialog's size hints,
// a raise, a keyboard grab): a fact of the test platform, not a fault of the screen.
bool isTestPlatformLimit(const QString& message) { return message.startsWith(QLatin1String("This plugin does not support ")); }

// A warning goes to the list of every living collector, so an outer collector also sees what an
// inner one catches. Messages are still passed on to the earlier handler, including those left out
// of the lists.
void collectWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && !isTestPlatformLimit(message))
        for (QStringList* warnings : collectingInto)
            warnings->append(message);
    if (handlerBeforeCollecting)
        handlerBeforeCollecting(type, context, message);
}

// Handling an event can post further ones, hence several rounds; the fixed count ends the loop
// even if a screen keeps posting. DeferredDelete is sent by name because processEvents alone can
// leave objects passed to deleteLater alive.
void settle()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace

// A failed load leaves no root item and its reason in problems_, so callers must check root()
// before relying on the screen. The collector lives until the constructor returns and so covers
// loading, showing and settling.
ScreenUnderTest::ScreenUnderTest(const QUrl& qml, Kavro::DeviceIdiom idiom, SetUp setUp, const QVariantMap& properties)
{
    prepareRendering();
    WarningCollector collector(problems_);
    engine_ = std::make_unique<QQmlEngine>();
    kit_ = &Kavro::ScreenKit::install(*engine_, doubles_.parts(idiom));
    // Runs after the kit is installed and before the component is created, so its changes are in
    // place when bindings are first evaluated.
    if (setUp)
        setUp(*engine_, *kit_);

    window_ = std::make_unique<QQuickWindow>();
    window_->resize(windowSize(idiom));
    // Areas the screen leaves unpainted show the palette's window colour in the grab.
    window_->setColor(QGuiApplication::palette().color(QPalette::Window));

    QQmlComponent component(engine_.get(), qml);
    // Creating from a component with errors crashes Qt 6.4, so ask first.
    QObject* object = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
    if (!object) {
        problems_ << component.errorString();
        return;
    }
    root_ = qobject_cast<QQuickItem*>(object);
    if (!root_) {
        problems_ << QStringLiteral("%1 is not an Item").arg(qml.toString());
        // The created object has no parent yet, so nothing else would free it.
        delete object;
        return;
    }
    // The two parents do different jobs: the QObject parent gives ownership, the parent item
    // places the screen in the drawn tree.
    root_->setParent(window_.get());
    root_->setParentItem(window_->contentItem());
    root_->setSize(window_->size());
    window_->show();
    // Exposure arrives as an event after show. The wait is bounded, so a window that stays
    // unexposed does not hang the test.
    for (int round = 0; round < 100 && !window_->isExposed(); ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    settle();
}

ScreenUnderTest::~ScreenUnderTest()
{
    if (window_)
        window_->hide();
    // The root goes before the window and the engine, since QML objects must not outlive their
    // engine. Deleting it also detaches it from the window, which would otherwise delete it as a
    // child.
    delete root_;
    window_.reset();
    engine_.reset();
}

WarningCollector::WarningCollector(QStringList& warnings)
{
    // Just the outermost collector installs the handler; a nested one installing it again would
    // save collectWarning as its own predecessor and make it call itself.
    if (collectingInto.empty())
        handlerBeforeCollecting = qInstallMessageHandler(collectWarning);
    collectingInto.push_back(&warnings);
}

WarningCollector::~WarningCollector()
{
    // Removes the last list without checking whose it is, so collectors must be destroyed in
    // reverse order of creation, as scoped locals are.
    collectingInto.pop_back();
    if (collectingInto.empty())
        qInstallMessageHandler(handlerBeforeCollecting);
}

// Searches depth first and returns the first match among the descendants; the starting item's own
// name is not tested.
QQuickItem* findVisualChild(QQuickItem* item, const QString& objectName)
{
    if (!item)
        return nullptr;
    for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == objectName)
            return child;
        if (QQuickItem* found = findVisualChild(child, objectName))
            return found;
    }
    return nullptr;
}

QQuickItem* ScreenUnderTest::find(const QString& objectName)
{
    if (!window_)
        return nullptr;
    // findChild follows QObject ownership, while an item can sit in the drawn tree under a
    // different parent. The second search follows the visual tree to reach those.
    if (auto* found = window_->findChild<QQuickItem*>(objectName))
        return found;
    return findVisualChild(window_->contentItem(), objectName);
}

QImage ScreenUnderTest::grab()
{
    // Warnings raised while settling and rendering are added to the same list as the load
    // problems.
    WarningCollector collector(problems_);
    settle();
    return window_->grabWindow();
}

namespace {

// Opacity as drawn: an item's own times its ancestors'.
double effectiveOpacity(const QQuickItem* item)
{
    // An item at 0.5 inside a parent at 0.5 gives 0.25.
    double opacity = 1;
    for (; item; item = item->parentItem())
        opacity *= item->opacity();
    return opacity;
}

// Adds an entry for a named item, then visits its children. An unnamed item gets no entry and no
// path segment, so wrapping items in an unnamed container leaves their paths unchanged.
void collectItems(QQuickItem* item, const QString& parentPath, QJsonArray& out, QHash<QString, int>& seen)
{
    QString path = parentPath;
    if (!item->objectName().isEmpty()) {
        path = parentPath.isEmpty() ? item->objectName() : parentPath + QLatin1Char('/') + item->objectName();
        // Counts repeats of a path: the first "list/row" keeps its name and the second becomes
        // "list/row[1]", which also prefixes the paths of its children. The number follows child
        // order, so reordering equal names changes which item it means.
        const int index = seen[path]++;
        if (index > 0)
            path += QStringLiteral("[%1]").arg(index);
        const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        // Rounding to whole pixels and three decimals keeps tiny layout differences out of the
        // stored file. The rectangle is in scene coordinates, so moving a parent changes its
        // children's entries too.
        QJsonObject entry{
            {QStringLiteral("name"), path},
            {QStringLiteral("visible"), item->isVisible()},
            {QStringLiteral("enabled"), item->isEnabled()},
            {QStringLiteral("opacity"), std::round(effectiveOpacity(item) * 1000) / 1000},
            {QStringLiteral("rect"), QJsonArray{std::round(rect.x()), std::round(rect.y()), std::round(rect.width()),
                                                std::round(rect.height())}},
        };
        // Items without a text property get no "text" key, which differs from having an empty
        // text.
        const QQmlProperty text(item, QStringLiteral("text"));
        if (text.isValid())
            entry.insert(QStringLiteral("text"), text.read().toString());
        out.append(entry);
    }
    for (QQuickItem* child : item->childItems())
        collectItems(child, path, out, seen);
}

QJsonObject describe(ScreenUnderTest& screen, const QImage& image, const std::vector<PixelProbe>& probes)
{
    QJsonArray items;
    // Shared by the whole walk, so repeated paths are numbered across the tree.
    QHash<QString, int> seen;
    collectItems(screen.window().contentItem(), QString(), items, seen);
    QJsonObject probeColors;
    for (const auto& probe : probes) {
        // The point is looked up in the image's own pixels, which match window coordinates when
        // grab and window have the same size.
        const QColor color = image.pixelColor(probe.point);
        probeColors.insert(probe.name, QJsonArray{color.red(), color.green(), color.blue(), color.alpha()});
    }
    return {{QStringLiteral("window"), QJsonArray{screen.window().width(), screen.window().height()}},
            {QStringLiteral("items"), items},
            {QStringLiteral("probes"), probeColors}};
}

QByteArray compact(const QJsonValue& value);
QString show(const QJsonValue& value) { return QString::fromUtf8(compact(value)); }

// Matches items by path, not by position, so a change in order alone is no difference. It relies
// on the paths being unique, as collectItems numbers repeats.
void compareItems(const QJsonArray& expected, const QJsonArray& actual, QStringList& differences)
{
    QHash<QString, QJsonObject> actualByName;
    for (const auto& value : actual)
        actualByName.insert(value[QStringLiteral("name")].toString(), value.toObject());
    QSet<QString> expectedNames;
    for (const auto& value : expected) {
        const QJsonObject want = value.toObject();
        const QString name = want[QStringLiteral("name")].toString();
        expectedNames.insert(name);
        if (!actualByName.contains(name)) {
            differences << QStringLiteral("%1: missing").arg(name);
            continue;
        }
        const QJsonObject got = actualByName[name];
        // A key absent on both sides compares as undefined with undefined and is equal, so items
        // without text pass.
        for (const char* key : {"visible", "enabled", "text"}) {
            if (want[QLatin1String(key)] != got[QLatin1String(key)])
                differences << QStringLiteral("%1: %2 is %3, expected %4")
                                   .arg(name, QLatin1String(key), show(got[QLatin1String(key)]), show(want[QLatin1String(key)]));
        }
        // Against 1, an opacity of 0.985 passes and 0.97 is reported.
        if (std::abs(want[QStringLiteral("opacity")].toDouble() - got[QStringLiteral("opacity")].toDouble()) > 0.02)
            differences << QStringLiteral("%1: opacity is %2, expected %3")
                               .arg(name)
                               .arg(got[QStringLiteral("opacity")].toDouble())
                               .arg(want[QStringLiteral("opacity")].toDouble());
        const QJsonArray wantRect = want[QStringLiteral("rect")].toArray();
        const QJsonArray gotRect = got[QStringLiteral("rect")].toArray();
        for (int i = 0; i < 4; ++i) {
            // Allows four pixels per value: 100 against 104 passes, 105 does not. The message
            // shows the whole rectangle, so one is enough and the loop stops.
            if (std::abs(wantRect[i].toDouble() - gotRect[i].toDouble()) > 4) {
                differences << QStringLiteral("%1: geometry is %2, expected %3").arg(name, show(gotRect), show(wantRect));
                break;
            }
        }
    }
    // The second direction finds items that are on the screen but not in the expectation.
    for (auto it = actualByName.cbegin(); it != actualByName.cend(); ++it)
        if (!expectedNames.contains(it.key()))
            differences << QStringLiteral("%1: not expected").arg(it.key());
}

// Goes through the probes taken now and reports one that has no stored colour instead of letting
// it pass.
void compareProbes(const QJsonObject& expected, const QJsonObject& actual, QStringList& differences)
{
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        if (!expected.contains(it.key())) {
            differences << QStringLiteral("probe %1: no expectation").arg(it.key());
            continue;
        }
        const QJsonArray want = expected[it.key()].toArray();
        const QJsonArray got = it.value().toArray();
        for (int channel = 0; channel < 4; ++channel) {
            // Each channel may be off by 6: 200 against 206 passes, 207 does not.
            if (std::abs(want[channel].toInt() - got[channel].toInt()) > 6) {
                differences << QStringLiteral("probe %1: colour is %2, expected %3").arg(it.key(), show(got), show(want));
                break;
            }
        }
    }
}

QByteArray compact(const QJsonValue& value)
{
    // QJsonDocument takes an array or object at the top level, so the value is wrapped in an array
    // and the brackets are cut off again: [5] becomes 5.
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// One item per line, so a change to a screen reads as a short diff.
QByteArray expectationText(const QJsonObject& description)
{
    QByteArray text = "{\n  \"window\": " + compact(description[QStringLiteral("window")]) + ",\n  \"items\": [\n";
    const QJsonArray items = description[QStringLiteral("items")].toArray();
    // The last item gets no comma, since JSON forbids a trailing one.
    for (qsizetype i = 0; i < items.size(); ++i)
        text += "    " + compact(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
    text += "  ],\n  \"probes\": " + compact(description[QStringLiteral("probes")]) + "\n}\n";
    return text;
}

// Needs an image with at least one pixel. checkScreen calls it after the sizes have matched, which
// keeps a null grab, of size 0×0, from getting here.
bool isUniform(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

}  // namespace

std::string checkScreen(ScreenUnderTest& screen, const std::string& name, const std::vector<PixelProbe>& probes,
                        const ScreenCheckPaths& paths)
{
    QStringList differences;
    if (!screen.problems().isEmpty())
        differences << QStringLiteral("problems while loading:\n") + screen.problems();
    // Without a root item there is nothing to grab, so the load problems are the whole result.
    if (!screen.root())
        return differences.join(QLatin1Char('\n')).toStdString();
    const QImage image = screen.grab();
    if (image.size() != screen.window().size())
        differences << QStringLiteral("the grab is %1×%2, the window %3×%4")
                           .arg(image.width()).arg(image.height())
                           .arg(screen.window().width()).arg(screen.window().height());
    else if (isUniform(image))
        differences << QStringLiteral("the grab is one flat colour");
    // A null grab has already been reported through its size; it can be neither saved nor probed.
    if (image.isNull())
        return differences.join(QLatin1Char('\n')).toStdString();

    QDir().mkpath(QString::fromStdString(paths.pictures));
    // Saved before any comparison, so a failing check still leaves its picture to look at.
    image.save(QString::fromStdString(paths.pictures + "/" + name + ".png"));
    // Every character on screen is drawn, not shown as the font's empty box.
    differences << textsWithMissingGlyphs(screen.window().contentItem());

    const QJsonObject actual = describe(screen, image, probes);
    const QString expectationPath = QString::fromStdString(paths.expectations + "/" + name + ".json");
    // In this mode the current description becomes the expectation and is not compared, but
    // problems found so far are still returned.
    if (qEnvironmentVariable("UPDATE_SCREEN_EXPECTATIONS") == QLatin1String("1")) {
        QDir().mkpath(QString::fromStdString(paths.expectations));
        // QSaveFile replaces the target on commit, so a failed write leaves the earlier
        // expectation intact.
        QSaveFile file(expectationPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(expectationText(actual)) < 0 ||
            !file.commit())
            differences << QStringLiteral("cannot write %1").arg(expectationPath);
        return differences.join(QLatin1Char('\n')).toStdString();
    }

    QFile file(expectationPath);
    if (!file.open(QIODevice::ReadOnly)) {
        differences << QStringLiteral("no expectation %1 (run with UPDATE_SCREEN_EXPECTATIONS=1 to write it)").arg(expectationPath);
        return differences.join(QLatin1Char('\n')).toStdString();
    }
    // Text that is not valid JSON yields an empty object, which then shows up as a differing
    // window and unexpected items.
    const QJsonObject expected = QJsonDocument::fromJson(file.readAll()).object();
    if (expected[QStringLiteral("window")] != actual[QStringLiteral("window")])
        differences << QStringLiteral("window is %1, expected %2")
                           .arg(show(actual[QStringLiteral("window")]), show(expected[QStringLiteral("window")]));
    compareItems(expected[QStringLiteral("items")].toArray(), actual[QStringLiteral("items")].toArray(), differences);
    compareProbes(expected[QStringLiteral("probes")].toObject(), actual[QStringLiteral("probes")].toObject(), differences);
    return differences.join(QLatin1Char('\n')).toStdString();
}

// Scrolls so that the item's top lies the given distance below the top of the view. Returns false
// and changes nothing when the item, the named scroll view or its content is not found.
bool ScreenUnderTest::scrollTo(QQuickItem* item, qreal below, const QString& scrollName)
{
    QQuickItem* scroll = find(scrollName);
    // Two steps inwards: the scroll view's contentItem is the flickable, and the flickable's own
    // contentItem is what moves.
    QObject* flickable = scroll ? scroll->property("contentItem").value<QObject*>() : nullptr;
    QQuickItem* content = flickable ? flickable->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!item || !content)
        return false;
    // Mapping into the moving content gives a position that does not depend on the current scroll.
    // An item at 500 with below at 40 sets contentY to 460.
    flickable->setProperty("contentY", item->mapToItem(content, QPointF(0, 0)).y() - below);
    return true;
}

}  // namespace testsupport
