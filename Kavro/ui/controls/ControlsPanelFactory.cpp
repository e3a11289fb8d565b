// The factory QML asks for a controls panel: it gathers the panel's shared objects once and makes
// one view model per panel.

#include "ui/controls/ControlsPanelViewModel.h"

#include "platform/ConsoleLog.h"

#include <QQmlEngine>

namespace Kavro {

namespace {
constexpr const char* factoryProperty = "kavroControlsPanels";
}

ControlsPanelFactory::ControlsPanelFactory(PartsProvider provider, QObject* parent)
    : QObject(parent), provider_(std::move(provider))
{
}

ControlsPanelFactory& ControlsPanelFactory::install(QQmlEngine& engine, PartsProvider provider)
{
    auto* factory = new ControlsPanelFactory(std::move(provider), &engine);
    engine.setProperty(factoryProperty, QVariant::fromValue(static_cast<QObject*>(factory)));
    return *factory;
}

ControlsPanelFactory& ControlsPanelFactory::install(QQmlEngine& engine, Parts parts)
{
    return install(engine, [parts = std::move(parts)] { return parts; });
}

ControlsPanelFactory& ControlsPanelFactory::of(QQmlEngine& engine)
{
    if (auto* factory = qobject_cast<ControlsPanelFactory*>(engine.property(factoryProperty).value<QObject*>()))
        return *factory;
    return install(engine, PartsProvider());
}

ControlsPanelViewModel* ControlsPanelFactory::create(MainScreenViewModel* presenter, QObject* parent)
{
    if (!provider_) {
        consoleLog("No controls panel: nothing provides its shared objects here");
        return nullptr;
    }
    if (!parts_)
        parts_ = provider_();
    return new ControlsPanelViewModel(*parts_, presenter, parent);
}

}  // namespace Kavro
