// Qt Quick Test entry: every engine gets the screen kit with counting doubles, reachable from the
// tests as `testDoubles.haptics`, `testDoubles.textEditing` and `testDoubles.urlOpener`; the
// profile is the phone's. `ControlsPanels` makes panels on a fixture of their own per engine.
#include "testsupport/ControlsPanelFixture.h"
#include "testsupport/ScreenCheck.h"
#include "ui/ControlsPanelViewModel.h"
#include "ui/ScreenKit.h"

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickStyle>
#include <QtQuickTest>

#include <vector>

class KitSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        const auto& doubles = doubles_.emplace_back(std::make_unique<testsupport::KitDoubles>());
        Kavro::ScreenKit::install(*engine, doubles->parts(Kavro::DeviceIdiom::phone));
        auto& panels = panels_.emplace_back(std::make_unique<testsupport::ControlsPanelFixture>());
        Kavro::ControlsPanelFactory::install(*engine, panels->parts());
        auto* map = new QQmlPropertyMap(engine);
        map->insert(QStringLiteral("haptics"), QVariant::fromValue(static_cast<QObject*>(doubles->haptics.get())));
        map->insert(QStringLiteral("textEditing"), QVariant::fromValue(static_cast<QObject*>(doubles->textEditing.get())));
        map->insert(QStringLiteral("urlOpener"), QVariant::fromValue(static_cast<QObject*>(doubles->urlOpener.get())));
        engine->rootContext()->setContextProperty(QStringLiteral("testDoubles"), map);
    }

private:
    std::vector<std::unique_ptr<testsupport::KitDoubles>> doubles_;
    std::vector<std::unique_ptr<testsupport::ControlsPanelFixture>> panels_;
};

QUICK_TEST_MAIN_WITH_SETUP(KavroQuick, KitSetup)

#include "QuickTestMain.moc"
