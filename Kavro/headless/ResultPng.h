#pragma once

// A result written as a PNG: the picture with the app's recipe in its "parameters" text (taken
// from the image's own text, where the run put it), then any further texts (the server adds
// ComfyUI's "prompt" graph), each a chunk of our own so newlines survive.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <filesystem>
#include <utility>
#include <vector>

namespace Kavro {

using PngTexts = std::vector<std::pair<QString, QString>>;

// The PNG's bytes. Throws HeadlessError for a null image, a key that cannot name a PNG text, or an
// encoding that fails.
QByteArray resultPng(const QImage& image, const PngTexts& extraTexts = {});

// Writes resultPng() to `file` whole or not at all (a file already there is replaced). Throws
// HeadlessError naming the file when it cannot be written.
void writeResultPng(const std::filesystem::path& file, const QImage& image, const PngTexts& extraTexts = {});

}  // namespace Kavro
