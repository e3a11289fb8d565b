#pragma once

#include <QUrl>

class QQmlApplicationEngine;

namespace Kavro {

class AppServices;

// The root QML file, compiled into the binary.
inline const QUrl mainQmlUrl{QStringLiteral("qrc:/Kavro/ui/qml/Main.qml")};

// Hands the shared objects to QML and loads the main window. Returns false when the QML did not
// produce a window (the engine has printed why).
bool loadMainWindow(QQmlApplicationEngine& engine, AppServices& services);

}  // namespace Kavro
