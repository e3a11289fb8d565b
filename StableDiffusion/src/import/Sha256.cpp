/*
 * Computes SHA-256 digests, as lowercase hex, of a file or of bytes in memory. Both entry points
 * feed a Sha256 object, which cuts the input into 64-byte blocks, keeps any remainder in its own
 * buffer and passes whole blocks to a compression function through a pointer chosen at
 * construction. The portable function and the one on x86-64 SHA instructions take and leave the
 * same eight-word state, so they are interchangeable. hexDigest pads through update and so changes
 * the object, which makes it the last call on it.
 */
#include "import/Sha256.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace StableDiffusion::import {

namespace {

// The portable rounds read these one at a time, the SHA instructions four at once from 4 * group,
// so order and tight packing both matter.
constexpr std::array<std::uint32_t, 64> roundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// `data` must hold blocks * 64 bytes, at any alignment; `state` is updated in place, block by
// block.
void compressPortable(std::array<std::uint32_t, 8>& state, const unsigned char* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::array<std::uint32_t, 64> w{};
        for (int i = 0; i < 16; ++i) {
            // Words are big-endian whatever the host: bytes 61 62 63 80 become 0x61626380. The
            // cast before shifting keeps a high byte out of int's sign bit.
            w[i] = std::uint32_t(data[4 * i]) << 24 | std::uint32_t(data[4 * i + 1]) << 16 | std::uint32_t(data[4 * i + 2]) << 8 |
                   std::uint32_t(data[4 * i + 3]);
        }
        // Each further word depends on those 2, 7, 15 and 16 places back, so they must be made in
        // rising order. Sums wrap modulo 2^32, as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // This copies the state, so the rounds leave the original intact for the addition at the
        // end.
        auto [a, b, c, d, e, f, g, h] = state;
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + roundConstants[i] + w[i];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The order matters: each variable is passed on before it is overwritten, and e takes
            // the old d before d takes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        const std::array<std::uint32_t, 8> add{a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) state[i] += add[i];
    }
}

#if defined(__x86_64__)
// The same rounds on the processor's SHA instructions, about five times as fast: the state is
// kept as the instructions want it (A B E F and C D G H), four message words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compressWithShaInstructions(std::array<std::uint32_t, 8>& state,
                                                                           const unsigned char* data, std::size_t blocks) {
    // Reverses the bytes within each 32-bit lane, turning big-endian message words into native
    // ones.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Vector names list lanes from high to low, so a, b, c, d in memory load as dcba. The shuffles
    // below regroup the two halves into abef and cdgh.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        // Kept for the addition after the last round, as in the portable version.
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i words[4];
        for (int i = 0; i < 4; ++i) {
            words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteOrder);
        }
        for (int group = 0; group < 16; ++group) {
            // Each group is four rounds. The four vectors form a ring: group 5 takes words 20 to
            // 23 from words[1], with constants 20 to 23.
            __m128i message = _mm_add_epi32(words[group % 4],
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&roundConstants[4 * group])));
            // Each instruction does two rounds and returns the new ABEF, while the old ABEF serves
            // as the new CDGH. The variables thus swap roles here and swap back in the second
            // call, which needs the upper two message words moved down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
            // Group 0 makes words 16 to 19 and group 11 makes 60 to 63, the last ones needed.
            if (group < 12) {
                // The four words twelve rounds on, from the sixteen before them.
                const __m128i& w0 = words[group % 4];
                const __m128i& w1 = words[(group + 1) % 4];
                const __m128i& w2 = words[(group + 2) % 4];
                const __m128i& w3 = words[(group + 3) % 4];
                // The shifted pair supplies the words 7 places back: 9 to 12 when making 16 to 19.
                const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
                // w0 refers to this same slot, so it may be overwritten only after `partial` has
                // used it.
                words[group % 4] = _mm_sha256msg2_epu32(partial, w3);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the regrouping, so the state returns to memory in the order a to h.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// The processor is asked once. Running the SHA version without these features would stop the
// program with an illegal instruction.
bool hasShaInstructions() {
    static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

// Between updates filled_ is below 64 and block_ starts with exactly that many bytes not yet
// compressed.
class Sha256 {
public:
    // Passing false keeps the portable rounds even where the processor has SHA instructions.
    explicit Sha256(bool processorInstructions = true) {
#if defined(__x86_64__)
        if (processorInstructions && hasShaInstructions()) compress_ = compressWithShaInstructions;
#else
        (void)processorInstructions;
#endif
    }

    void update(const unsigned char* data, std::size_t size) {
        length_ += size;
        if (filled_ > 0) {
            // Tops up a partial block first: with 10 bytes held and 100 arriving, 54 complete it
            // and 46 remain to be buffered.
            const std::size_t take = std::min(size, block_.size() - filled_);
            std::copy(data, data + take, block_.begin() + static_cast<std::ptrdiff_t>(filled_));
            filled_ += take;
            data += take;
            size -= take;
            // The input is used up here; going on would set filled_ to 0 and lose the held bytes.
            if (filled_ < block_.size()) return;
            compress_(state_, block_.data(), 1);
            filled_ = 0;
        }
        // Whole blocks straight from the caller's bytes.
        const std::size_t blocks = size / block_.size();
        if (blocks > 0) compress_(state_, data, blocks);
        data += blocks * block_.size();
        size -= blocks * block_.size();
        std::copy(data, data + size, block_.begin());
        filled_ = size;
    }

    std::string hexDigest() {
        // Taken before padding, because update counts the padding bytes into length_ too.
        const std::uint64_t bits = length_ * 8;
        const unsigned char one = 0x80, zero = 0;
        // Padding is 0x80, then zeros until 8 bytes of a block are left. For "abc" that is 3 + 1 +
        // 52 = 56; with 60 bytes held it runs over into a further block.
        update(&one, 1);
        while (filled_ != 56) update(&zero, 1);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        // These 8 bytes complete the block, so update compresses it and state_ is final.
        update(tail, 8);
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        for (const std::uint32_t word : state_) {
            for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(word >> shift) & 0xf];
        }
        return hex;
    }

private:
    void (*compress_)(std::array<std::uint32_t, 8>&, const unsigned char*, std::size_t) = compressPortable;
    std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block_{};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::string sha256OfFile(const std::filesystem::path& file, std::stop_token stop) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    while (in) {
        // Asked once per buffer of 1 MiB. A stopped run returns an empty string, while a finished
        // digest has 64 characters.
        if (stop.stop_requested()) return {};
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually falls short and fails the stream, yet its bytes count: gcount
        // gives how many arrived, possibly 0.
        hash.update(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(in.gcount()));
    }
    // The loop ends alike at the end of the file and on a read error; without this test a partly
    // read file would get a digest.
    if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
    return hash.hexDigest();
}

std::string sha256OfBytes(std::string_view bytes, bool processorInstructions) {
    Sha256 hash(processorInstructions);
    hash.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hash.hexDigest();
}

}  // namespace StableDiffusion::import
