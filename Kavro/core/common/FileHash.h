#pragma once

// The short hash other tools use to recognise a LoRA or an embedding file, whatever its name:
// the first 12 hex digits of the SHA-256 of the whole file.

#include <QString>

#include <filesystem>
#include <vector>

namespace Kavro {

// Empty when the file cannot be read.
QString shortFileHash(const std::filesystem::path& file);

// A file a run used, by the name the prompt gives it and its short hash.
struct NamedHash {
    QString name;
    QString hash;

    bool operator==(const NamedHash&) const = default;
};

}  // namespace Kavro
