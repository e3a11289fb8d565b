#include "ui/kit/FileDialogPlaces.h"

#include "platform/UserDefaults.h"

#include <QDir>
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

QUrl FileDialogPlaces::startFolder() const
{
    return QUrl::fromLocalFile(startFolderPath(rememberedFolder(place_),
                                               QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                               QDir::homePath()));
}

QUrl FileDialogPlaces::suggestedFile(const QUrl& folder) const
{
    if (!folder.isLocalFile())
        return {};
    const QDir dir(folder.toLocalFile());
    const QStringList names = dir.entryList(patterns_, QDir::Files | QDir::Readable, QDir::NoSort);
    if (names.isEmpty())
        return {};
    const auto first = std::min_element(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return QUrl::fromLocalFile(dir.filePath(*first));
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
