#pragma once

// What the prompt syntax takes for a word's characters and for spaces: bytes, as the prompt's
// UTF-8 holds them (every byte of a multi-byte character counts as a word's).

namespace StableDiffusion {

inline bool isWordByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace StableDiffusion
