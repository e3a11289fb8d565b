#include "ui/controls/ImagePicker.h"

#include <QImageReader>

namespace Kavro {

void FileDialogImagePicker::present() { setDialogShown(true); }

QStringList FileDialogImagePicker::nameFilters()
{
    QStringList patterns;
    for (const QByteArray& suffix : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
    return {QStringLiteral("Images (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')')};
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
