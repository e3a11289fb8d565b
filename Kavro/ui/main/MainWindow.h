#pragma once

#include <QRect>
#include <QSize>
#include <QUrl>

class QQmlApplicationEngine;
class QQmlEngine;

namespace Kavro {

class KavroApp;

// The root QML file, compiled into the binary.
inline const QUrl mainQmlUrl{QStringLiteral("qrc:/Kavro/ui/qml/startup/Main.qml")};

// The main window's geometry on a screen whose free area (without panels and docks) is `available`:
// the desktop layout's 1280×800 where it fits with the window's frame, else as much of the free
// area as the frame leaves, centred in it. The minimum is the narrowest layout the screens are
// drawn for (the phone's 390 points wide, 600 high), cut to the free area too, so the window can
// never grow past the screen. An empty area (no screen known) gives the desktop layout's size.
struct MainWindowGeometry {
    QRect initial;
    QSize minimum;
};
MainWindowGeometry mainWindowGeometry(const QRect& available);

// Every screen uses the Basic controls style, not the desktop's native one. Qt fixes the style
// when the first control is made, so this asks only while it still differs; asking again later
// changes nothing and makes Qt complain.
void useBasicControlsStyle();

// Hands the app's shared objects and the window's content to QML as singletons of "Kavro"
// (PipeStates, GenerationContext, StartupController, ...). Call before the engine loads anything.
void installAppObjects(QQmlEngine& engine, KavroApp& app);

// Installs the screen kit and the app's objects and loads the main window. Returns false when the
// QML did not produce a window (the engine has printed why). The app must outlive the engine.
bool loadMainWindow(QQmlApplicationEngine& engine, KavroApp& app);

}  // namespace Kavro
