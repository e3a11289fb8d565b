#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace Kavro {

// Why an extraction stopped. Each reason has one fixed description; the error adds the entry (or
// path) it concerns and, where the system gave one, its message.
class ZipArchiveError : public std::runtime_error {
public:
    enum class Reason {
        unreadableArchive,      // missing, not a ZIP, truncated
        emptyArchive,
        relativeDestination,
        unusableDestination,
        unsafeEntryName,        // empty, absolute, backslash, "." or "..", NUL
        encryptedEntry,
        unsupportedEntryType,   // a link, a device, a folder with contents ...
        conflictingEntries,     // the same path twice, or a file where a folder must go
        insufficientSpace,
        itemInTheWay,           // a file or link already where an entry must go
        sizeMismatch,           // more or fewer bytes than the entry declares
        checksumMismatch,
        readFailed,
        writeFailed,
        cancelled,              // the caller asked it to stop
    };

    ZipArchiveError(Reason reason, std::string subject, std::string detail = {});

    Reason reason() const noexcept { return reason_; }
    // The entry name (as extracted, UTF-8) or the path the error concerns.
    const std::string& subject() const noexcept { return subject_; }

    static const char* description(Reason reason) noexcept;

private:
    Reason reason_;
    std::string subject_;
};

namespace ZipArchive {

// Extracts every entry of `archive` into the existing folder `destination` (an absolute path).
// Every entry is vetted before anything is written, so a hostile or unsupported archive leaves
// the destination untouched. Existing folders are reused; an existing file or link where an
// entry goes is an error. Checksums and sizes are verified while writing; on any failure the
// items created so far are removed again and the first error is thrown.
// `stopRequested`, when given, is asked between entries and between chunks of an entry; once it
// answers true the extraction stops, removes what it made and throws `cancelled`.
void extractAll(const std::filesystem::path& archive, const std::filesystem::path& destination,
                const std::function<bool()>& stopRequested = {});

} // namespace ZipArchive
} // namespace Kavro
