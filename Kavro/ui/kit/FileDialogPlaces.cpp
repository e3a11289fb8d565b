#include "ui/kit/FileDialogPlaces.h"

#include "core/preparation/ModelImport.h"
#include "platform/UserDefaults.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <algorithm>

namespace Kavro {

namespace {

UserDefaults* placesDefaults = nullptr;

QHash<QString, QString>& processFolders()
{
    static QHash<QString, QString> folders;
    return folders;
}

QString folderKey(const QString& place) { return QStringLiteral("fileDialogFolder.") + place; }

std::optional<QString> rememberedFolder(const QString& place)
{
    if (placesDefaults)
        return placesDefaults->stringForKey(folderKey(place));
    const auto found = processFolders().constFind(place);
    return found == processFolders().cend() ? std::nullopt : std::optional<QString>(*found);
}

void storeFolder(const QString& place, const QString& folder)
{
    if (placesDefaults)
        placesDefaults->set(folderKey(place), folder);
    else
        processFolders().insert(place, folder);
}

}  // namespace

void FileDialogPlaces::useDefaults(UserDefaults* defaults) { placesDefaults = defaults; }

void FileDialogPlaces::setPlace(const QString& place)
{
    if (place == place_)
        return;
    place_ = place;
    emit placeChanged();
}

void FileDialogPlaces::setPatterns(const QStringList& patterns)
{
    if (patterns == patterns_)
        return;
    patterns_ = patterns;
    emit placeChanged();
}

QString FileDialogPlaces::startFolderPath(const std::optional<QString>& remembered, const QString& pictures,
                                          const QString& home)
{
    if (remembered && !remembered->isEmpty() && QFileInfo(*remembered).isDir())
        return *remembered;
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return home;
}

bool FileDialogPlaces::isDownloadedKind(const QString& place)
{
    return place == QLatin1String("import") || place == QLatin1String("lora") || place == QLatin1String("embedding") ||
           place == QLatin1String("controlnet") || place == QLatin1String("vae");
}

QUrl FileDialogPlaces::startFolder() const
{
    const auto kind = isDownloadedKind(place_) ? QStandardPaths::DownloadLocation : QStandardPaths::PicturesLocation;
    return QUrl::fromLocalFile(
        startFolderPath(rememberedFolder(place_), QStandardPaths::writableLocation(kind), QDir::homePath()));
}

namespace {

// The app's file dialogs are Qt's widget dialogs (the QML one falls back on them).
QList<QWidget*> topLevelWidgets()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::topLevelWidgets() : QList<QWidget*>();
}

void selectChosenName()
{
    for (QWidget* widget : topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                field->setFocus();
                field->selectAll();
            }
}

void clearChosenName()
{
    for (QWidget* widget : topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                field->clear();
}

}  // namespace

void FileDialogPlaces::dialogShownEmpty()
{
    clearChosenName();
    QTimer::singleShot(0, this, [] { clearChosenName(); });
}

void FileDialogPlaces::dialogShown()
{
    selectChosenName();
    // The dialog may fill its field once it is on screen.
    QTimer::singleShot(0, this, [] { selectChosenName(); });
}

void FileDialogPlaces::dialogClosed()
{
    // The suggestion list is a popup window of its own; the app's own windows are QML ones.
    for (QWidget* widget : topLevelWidgets())
        if (widget->isVisible() && widget->windowType() == Qt::Popup && qobject_cast<QAbstractItemView*>(widget))
            widget->hide();
}

QUrl FileDialogPlaces::suggestedFile(const QUrl& folder) const
{
    if (!folder.isLocalFile())
        return {};
    const QDir dir(folder.toLocalFile());
    const QStringList names = dir.entryList(patterns_, QDir::Files | QDir::Readable, QDir::NoSort);
    if (names.isEmpty())
        return {};
    QStringList ordered = names;
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    // The model import's first choice is a model: a ControlNet, LoRA or embedding beside it in
    // Downloads is no checkpoint, though its name says .safetensors too.
    for (const QString& name : ordered) {
        if (place_ != QLatin1String("import") || looksLikeModelCheckpoint(dir.filePath(name).toStdString()))
            return QUrl::fromLocalFile(dir.filePath(name));
    }
    return {};
}

void FileDialogPlaces::remember(const QUrl& location)
{
    if (!location.isLocalFile() || place_.isEmpty())
        return;
    const QFileInfo chosen(location.toLocalFile());
    const QString folder = chosen.isDir() ? chosen.absoluteFilePath() : chosen.absolutePath();
    storeFolder(place_, folder);
}

}  // namespace Kavro
