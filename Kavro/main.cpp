#include "core/AppServices.h"
#include "ui/MainWindow.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kavro"));
    QGuiApplication::setOrganizationName(QStringLiteral("Kavro"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    Kavro::AppServices* services = nullptr;
    try {
        services = &Kavro::AppServices::shared();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return 2;
    }

    QQmlApplicationEngine engine;
    if (!Kavro::loadMainWindow(engine, *services))
        return 1;
    return QGuiApplication::exec();
}
