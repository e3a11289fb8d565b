#pragma once

// What the whole-window flows share: the app's window loaded with its warnings collected, real
// clicks, keys, wheel turns and drops on it, the file dialogs a chooser opens, and an app whose
// preparation hands over a scripted pipeline at once.

#include "FakeDiffusionPipeline.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/catalogue/Settings.h"
#include "core/preparation/PipeStates.h"
#include "core/preparation/PipelineFactory.h"
#include "core/preparation/PipelineLoader.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "core/shell/AppServices.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/main/MainWindow.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/startup/KavroApp.h"
#include "ui/startup/StartupController.h"
#include "ui/kit/ScreenKit.h"
#include "ui/kit/WheelScroll.h"
#include "platform/UserDefaults.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/AppObjects.h"
#include "testsupport/GlyphCoverage.h"
#include "testsupport/ScreenCheck.h"
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QDropEvent>
#include <QMimeData>
#include <QPromise>
#include <QScopeGuard>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <QLineEdit>
#include "testsupport/CheckpointFiles.h"
#include "testsupport/SDModelFolder.h"
#include <filesystem>
#include <fstream>

namespace flow {

using namespace Kavro;

inline void settle()
{
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The app's window, loaded, with what a flow needs to find and press its items.
struct Window {
    explicit Window(KavroApp& app)
    {
        QObject::connect(&engine, &QQmlApplicationEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const auto& warning : list)
                warnings << warning.toString();
        });
        loaded = loadMainWindow(engine, app);
        window = loaded ? qobject_cast<QQuickWindow*>(engine.rootObjects().first()) : nullptr;
    }

    // Animations off, as in the screen checks: every fade and slide shows its end state at once,
    // so the window's picture is the settled one.
    void endStatesAtOnce()
    {
        if (ScreenKit* kit = ScreenKit::of(engine))
            kit->setAnimationsEnabled(false);
    }

    QQuickItem* item(const char* name) const
    {
        return testsupport::findVisualChild(window->contentItem(), QLatin1String(name));
    }
    bool shown(const char* name) const
    {
        if (QQuickItem* found = item(name))
            return found->isVisible();
        auto* object = window->findChild<QObject*>(QLatin1String(name));
        return object && object->property("visible").toBool();
    }
    static QPoint centre(QQuickItem* of) { return of->mapToScene(QPointF(of->width() / 2, of->height() / 2)).toPoint(); }
    // A left click in the middle of the item named `name`; false when it is not on screen.
    bool click(const char* name)
    {
        QQuickItem* target = item(name);
        if (!target || !target->isVisible())
            return false;
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(target));
        settle();
        return true;
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(window, key, modifiers);
        settle();
    }
    void type(const char* text)
    {
        for (const char* at = text; *at; ++at)
            QTest::keyClick(window, *at);
        settle();
    }
    void wheel(QPointF at, int angle)
    {
        QWheelEvent event(at, window->mapToGlobal(at), {}, QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QTest::lastMouseTimestamp += 16;
        event.setTimestamp(ulong(QTest::lastMouseTimestamp));
        QCoreApplication::sendEvent(window, &event);
        settle();
    }

    QStringList warnings;
    QQmlApplicationEngine engine;
    bool loaded = false;
    QQuickWindow* window = nullptr;
};

// The file dialog a chooser opened (Qt's widget dialog offscreen), or null.
inline QFileDialog* openFileDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Escape on the open file dialog, as a user dismisses it.
inline bool dismissFileDialog()
{
    QFileDialog* dialog = openFileDialog();
    if (!dialog)
        return false;
    QTest::keyClick(dialog, Qt::Key_Escape);
    settle();
    return !dialog->isVisible();
}

// Drags `file` over the window and drops it at `at`, as the platform delivers a drop.
inline void dropFile(QQuickWindow* window, const QString& file, QPoint at)
{
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    settle();
}

// A stroke across the middle of the mask editor's canvas, then Done.
inline bool paintMask(Window& w)
{
    QQuickItem* canvas = w.item("maskEditor.canvas");
    if (!canvas || !w.shown("maskEditorPopup"))
        return false;
    const QPoint middle = Window::centre(canvas);
    QTest::mousePress(w.window, Qt::LeftButton, {}, middle);
    QTest::mouseMove(w.window, middle + QPoint(20, 5));
    QTest::mouseMove(w.window, middle + QPoint(40, 10));
    QTest::mouseRelease(w.window, Qt::LeftButton, {}, middle + QPoint(40, 10));
    settle();
    return w.click("maskEditor.done");
}

// The file dialog's name field takes the path; Enter opens it.
inline bool chooseInDialog(const std::filesystem::path& file)
{
    QFileDialog* dialog = openFileDialog();
    if (!dialog)
        return false;
    auto* name = dialog->findChild<QLineEdit*>();
    if (!name)
        return false;
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, QString::fromStdString(file.string()));
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    return !dialog->isVisible();
}

// Parts whose preparation hands over a scripted pipeline of `kind` at once, as a model accepted
// at an earlier start would be prepared; `running` is set to the app once it exists. With
// `recordPackage` the pipeline records what the loader was asked to load (its entry, units, device).
inline KavroAppParts scriptedParts(testsupport::AppObjects& objects, KavroApp*& running,
                            const std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol>& library,
                            PipelineModelKind kind = PipelineModelKind::sd, bool recordPackage = false)
{
    objects.services.defaults().set(QLatin1String(StartupController::didAcceptSDmodelDownloadKey), true);
    KavroAppParts parts = objects.appParts();
    parts.prepare = [&running, library, kind, recordPackage](const std::shared_ptr<PipelineLoader>& loader) {
        const ResultPaneViewModel::Parts& pane = running->resultPane()->parts();
        PipelineServices services;
        services.classifier = std::make_shared<enginetest::ScriptedClassifier>(std::vector<NSFWDetector::DetectionResult>{});
        services.batchResults = pane.batchResults;
        services.lastGeneration = pane.lastGeneration;
        QPromise<std::shared_ptr<Pipeline>> prepared;
        prepared.start();
        auto pipeline = std::make_shared<Pipeline>(library, 0xFFFFFFFFu, kind, services);
        if (recordPackage)
            pipeline->setLoadedPackage(LoadedPackage{loader->model(), loader->variantForComputeUnits(), loader->computeUnits(),
                                                     {}, loader->eightBitProducts(), loader->device()});
        prepared.addResult(pipeline);
        prepared.finish();
        return prepared.future();
    };
    return parts;
}

// Brings the window of a scripted app to the main screen with its pipeline ready and the
// keyboard in the window.
inline void reachReadyMainScreen(Window& w, KavroApp& app, testsupport::AppObjects& objects, QSize size)
{
    w.window->resize(size);
    objects.clock.advance(3);
    settle();
    GenerationContext& generation = *app.sharedObjects().generation;
    testsupport::serveMainThreadUntil([&] { return generation.pipeline() != nullptr; });
    app.sharedObjects().pipeStates->setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::ready));
    settle();
    w.window->requestActivate();
    QTest::qWaitForWindowActive(w.window);
}

inline QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// The window as drawn, kept as flow-<name>.png beside the screen grabs for people to look at, and
// what is plainly wrong with it: a grab of another size or of one flat colour, a character drawn as
// the font's empty box.
inline QStringList pictureProblems(Window& w, const QString& name, QImage* grabbed = nullptr)
{
    settle();
    const QImage image = w.window->grabWindow();
    QStringList problems;
    if (image.size() != w.window->size())
        problems << QStringLiteral("the grab is not the window's size");
    QDir().mkpath(QStringLiteral(KAVRO_SCREENSHOT_DIR));
    image.save(QStringLiteral(KAVRO_SCREENSHOT_DIR "/flow-") + name + QStringLiteral(".png"));
    bool flat = true;
    for (int y = 0; flat && y < image.height(); y += 7)
        for (int x = 0; flat && x < image.width(); x += 7)
            flat = image.pixel(x, y) == image.pixel(0, 0);
    if (flat)
        problems << QStringLiteral("the grab is one flat colour");
    problems << testsupport::textsWithMissingGlyphs(w.window->contentItem());
    if (grabbed)
        *grabbed = image;
    return problems;
}

// The item named `name` inside `within` (a group's own header item, say), or null.
inline QQuickItem* itemIn(QQuickItem* within, const char* name)
{
    return within ? testsupport::findVisualChild(within, QLatin1String(name)) : nullptr;
}

// Lets the window lay itself out as it does before it draws (layouts and positioners settle in a
// frame's polish, which the offscreen window otherwise does on its own timer), so that positions
// read afterwards are where the picture shows the items.
inline void laidOut(Window& w)
{
    settle();
    (void)w.window->grabWindow();
    settle();
}

// A click on the item named `name` where the laid-out window draws it.
inline bool clickLaidOut(Window& w, const char* name)
{
    laidOut(w);
    return w.click(name);
}

// Wheel turns over the panel until `target` is in the middle third of the window, or as near as the
// panel scrolls; false when it is not in the window then. Away from the edges, giving an item the
// keyboard scrolls nothing under the pointer.
inline bool bringIntoSight(Window& w, QQuickItem* target)
{
    QQuickItem* panelScroll = w.item("panelScroll");
    if (!target || !panelScroll)
        return false;
    laidOut(w);
    const auto y = [&] { return Window::centre(target).y(); };
    for (const int angle : {-120, 120}) {
        const auto away = [&] { return angle < 0 ? y() > w.window->height() * 2 / 3 : y() < w.window->height() / 3; };
        for (int turn = 0; turn < 80 && away(); ++turn) {
            const int before = y();
            w.wheel(Window::centre(panelScroll), angle);
            laidOut(w);
            if (y() == before)
                break;
        }
    }
    return y() >= 0 && y() <= w.window->height();
}

}  // namespace flow
