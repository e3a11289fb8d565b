#pragma once

#include <QUrl>

class QQmlApplicationEngine;

namespace Kavro {

class AppServices;

// The root QML file, compiled into the binary.
inline const QUrl mainQmlUrl{QStringLiteral("qrc:/Kavro/ui/qml/Main.qml")};

// Every screen uses the Basic controls style, not the desktop's native one. Qt fixes the style
// when the first control is made, so this asks only while it still differs; asking again later
// changes nothing and makes Qt complain.
void useBasicControlsStyle();

// Hands the shared objects to QML and loads the main window. Returns false when the QML did not
// produce a window (the engine has printed why).
bool loadMainWindow(QQmlApplicationEngine& engine, AppServices& services);

}  // namespace Kavro
