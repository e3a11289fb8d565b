#pragma once

// core/recipes: generation parameters carried in PNG files ("recipes") as other tools read and
// write them.
//
// PNG text chunks of our own: Qt's PNG writer turns newlines in a text into spaces, which breaks
// every reader of recipes, so the chunk is written here and put into Qt's encoding.

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace Kavro {

// `png` with one text chunk after its header chunk: tEXt when the key and text are Latin-1
// (newlines kept), iTXt (UTF-8, uncompressed) otherwise. None when `png` is not a PNG or the key
// is not 1 to 79 printable Latin-1 characters.
std::optional<QByteArray> withPngTextChunk(const QByteArray& png, const QString& key, const QString& text);

// At most this much text is read from one image, stored and inflated together: far beyond any
// recipe, and a bound on what a hostile file can cost.
inline constexpr qint64 maximumPngText = qint64(4) << 20;

// The text chunks of a PNG (tEXt, zTXt and iTXt, compressed or not) under `keys` (every key when
// empty), by keyword; the first of a keyword wins. Other chunks are skipped unread (a file's
// pixels are never loaded), as is text beyond `maximumPngText`. Empty for anything that is not a
// PNG; damaged chunks are skipped.
std::map<QString, QString> pngTextChunks(QIODevice& device, const QStringList& keys = {});
std::map<QString, QString> pngTextChunks(const QByteArray& png, const QStringList& keys = {});

// The image as a PNG carrying its text `key` (QImage::text) in a chunk of our own, and no other
// text; opaque images are written as RGB without alpha. None for a null image or a failed encode.
std::optional<QByteArray> pngDataWithText(const QImage& image, const QString& key);

}  // namespace Kavro
