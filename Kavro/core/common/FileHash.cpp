/*
 * Streams the file through SHA-256 rather than loading it whole; a failed open and a failed read
 * both give the empty text.
 */
#include "core/common/FileHash.h"

#include <QCryptographicHash>
#include <QFile>

namespace Kavro {

QString shortFileHash(const std::filesystem::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&in))
        return {};
    return QString::fromLatin1(hash.result().toHex().left(12));
}

}  // namespace Kavro
