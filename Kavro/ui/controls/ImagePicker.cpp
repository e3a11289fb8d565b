#include "ui/controls/ImagePicker.h"

#include <QDir>
#include <QImageReader>

#include <algorithm>

namespace Kavro {

void FileDialogImagePicker::present() { setDialogShown(true); }

QStringList FileDialogImagePicker::nameFilters()
{
    QStringList patterns;
    for (const QByteArray& suffix : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
    return {QStringLiteral("Images (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')')};
}

QUrl FileDialogImagePicker::suggestedFile(const QUrl& folder) const
{
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : QDir::currentPath();
    QStringList patterns;
    for (const QByteArray& suffix : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
    const QDir dir(path);
    QStringList names = dir.entryList(patterns, QDir::Files | QDir::Readable, QDir::NoSort);
    if (names.isEmpty())
        return {};
    // The dialog lists names without regard to case.
    const auto first = std::min_element(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return QUrl::fromLocalFile(dir.filePath(*first));
}

void FileDialogImagePicker::accept(const QUrl& file)
{
    setDialogShown(false);
    if (file.isValid() && !file.isEmpty())
        emit picked(file);
}

void FileDialogImagePicker::reject() { setDialogShown(false); }

void FileDialogImagePicker::setDialogShown(bool shown)
{
    if (shown == dialogShown_)
        return;
    dialogShown_ = shown;
    emit dialogShownChanged();
}

}  // namespace Kavro
