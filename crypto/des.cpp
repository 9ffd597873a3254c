/*
 * Implements single-block DES, the whitened variant and the chain of triple-DES stages on top of
 * tables built at compile time. make_sp folds each S-box and the permutation P into 32-bit lookup
 * words. make_key_bits records which round-key bits each key bit feeds, so des_initialize builds a
 * schedule by OR-ing the masks of the set key bits. A block passes through initial_permutation,
 * sixteen Feistel rounds that each read two round-key words, and final_permutation. Decryption
 * runs the same rounds with the keys taken from the end, and the triple-DES functions chain
 * rounds_forward and rounds_backward while the halves stay in round form.
 */
#include "des.h"
#include "des_ede.h"

#include <cstddef>

// Both halves are kept rotated right by one bit during the rounds: the
// expansion E then reads S-boxes 1, 3, 5, 7 as contiguous six-bit fields of
// the half and S-boxes 8, 2, 4, 6 as fields of the half rotated right by
// four more bits, so E costs one rotation per round.

namespace {

// Eight S-boxes of 64 entries each; make_sp reads box b at index row * 16 + col, so each run of 16
// entries is one row.
constexpr unsigned char kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Permutation P as 1-based bit positions counted from the most significant bit: make_sp sets
// output bit i + 1 from input bit kP[i].
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Key bit numbers, 1-based from the top bit of key byte 0; make_key_bits treats the first 28
// entries as register C and the last 28 as register D.
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks the 48 round-key bits from C||D by 1-based position, where values up to 28 fall in C and
// the rest in D. Each consecutive group of six feeds one S-box.
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotation of C and D for each round; make_key_bits accumulates them, so round r uses the sum
// of the first r + 1 entries.
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// n must be from 1 to 31, because n = 0 would shift by 32, which is undefined. The callers here
// pass only 1 and 4.
constexpr uint32_t rotr(uint32_t v, unsigned n) { return (v >> n) | (v << (32 - n)); }
constexpr uint32_t rotl(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// Position of the six-bit field of S-box `box` (0-based) inside its round-key
// word: boxes 1, 3, 5, 7 in word 0, boxes 8, 2, 4, 6 in word 1.
constexpr unsigned field_shift(unsigned box) {
    // Even boxes (S1, S3, S5, S7) go into word 0 at 26, 18, 10 and 2, matching the shifts feistel
    // applies to u.
    if (box % 2 == 0) return 26 - 8 * (box / 2);
    // S2, S4 and S6 land at 18, 10 and 2, and S8 at 26, all in word 1, matching the shifts feistel
    // applies to t.
    return box == 7 ? 26 : 18 - 8 * (box / 2);
}

// S-box combined with P, for each six-bit input, already rotated into the
// form the rounds keep the halves in.
struct SpTables {
    // t[box][v] is the P-permuted, rotated output of that box for six-bit input v, with every
    // other box's bits zero, so a round is the XOR of eight lookups.
    uint32_t t[8][64];
};

constexpr SpTables make_sp() {
    SpTables sp{};
    for (unsigned box = 0; box < 8; ++box) {
        for (unsigned v = 0; v < 64; ++v) {
            // The outer bits of the six-bit input pick the row and the middle four pick the
            // column: v = 33 (100001) gives row 3, column 0.
            const unsigned row = ((v >> 4) & 2) | (v & 1);
            const unsigned col = (v >> 1) & 15;
            // Places the four output bits where this box sits in the 32-bit S output: box 0 in the
            // top nibble, box 7 in the bottom one.
            const uint32_t s = static_cast<uint32_t>(kSBox[box][row * 16 + col]) << (28 - 4 * box);
            uint32_t out = 0;
            // Output bit i (counted from the top) copies input bit kP[i], both 1-based from the
            // most significant end, which applies P.
            for (unsigned i = 0; i < 32; ++i)
                if ((s >> (32 - kP[i])) & 1) out |= 1u << (31 - i);
            // Rotating by one puts the P output into the round form the halves are kept in, so
            // feistel's result XORs straight into a half.
            sp.t[box][v] = rotr(out, 1);
        }
    }
    return sp;
}

// For each key bit, the bits it sets in the 32 words of the key schedule.
struct KeyBitTables {
    // t[k][w] holds the round-key bits that key bit k + 1 sets in schedule word w; each schedule
    // is the OR of the rows of its set key bits.
    uint32_t t[64][32];
};

constexpr KeyBitTables make_key_bits() {
    KeyBitTables kb{};
    unsigned shift = 0;
    for (unsigned round = 0; round < 16; ++round) {
        // shift is the total rotation of C and D up to and including this round.
        shift += kShifts[round];
        for (unsigned m = 0; m < 48; ++m) {
            const unsigned q = kPC2[m]; // bit of C||D, 1-based
            // Once C is rotated left by shift, its 1-based position q holds original bit (q - 1 +
            // shift) % 28 + 1 of C, and D works the same way for positions 29 to 56; kPC1 then
            // maps that to a key bit. For round 0, shift 1 and q 1 give kPC1[1].
            const unsigned key_bit = q <= 28 ? kPC1[(q - 1 + shift) % 28] : kPC1[28 + (q - 29 + shift) % 28];
            const unsigned box = m / 6;
            // Each round fills two words: even boxes go in word 2 * round and odd boxes in 2 *
            // round + 1.
            const unsigned word = 2 * round + (box % 2);
            // The first of a box's six bits (m % 6 == 0) is its most significant bit: m = 0 lands
            // at 26 + 5 = 31.
            const unsigned pos = field_shift(box) + 5 - m % 6;
            kb.t[key_bit - 1][word] |= 1u << pos;
        }
    }
    return kb;
}

// Both tables are evaluated at compile time, so nothing has to be set up before the first call.
constexpr SpTables kSp = make_sp();
constexpr KeyBitTables kKeyBits = make_key_bits();

inline uint32_t load_be(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

template <unsigned N>
inline void swap_bits(uint32_t& a, uint32_t& b, uint32_t mask) {
    // Delta swap: exchanges the bits of b selected by mask with the bits of a that sit N places
    // higher, in three operations.
    const uint32_t t = ((a >> N) ^ b) & mask;
    b ^= t;
    a ^= t << N;
}

// Initial permutation, leaving both halves in round form.
inline void initial_permutation(const unsigned char* block, uint32_t& l, uint32_t& r) {
    l = load_be(block);
    r = load_be(block + 4);
    // Together, these five delta swaps move the bits as the initial permutation requires, with l
    // and r as the two halves.
    swap_bits<4>(l, r, 0x0f0f0f0fu);
    swap_bits<16>(l, r, 0x0000ffffu);
    swap_bits<2>(r, l, 0x33333333u);
    swap_bits<8>(r, l, 0x00ff00ffu);
    swap_bits<1>(l, r, 0x55555555u);
    // Enters round form; final_permutation undoes this with rotl before its swaps.
    l = rotr(l, 1);
    r = rotr(r, 1);
}

// Final permutation of the pre-output R16 || L16 given in round form.
inline void final_permutation(uint32_t l, uint32_t r, unsigned char* block) {
    // Leaves round form, then replays the initial permutation's swaps in reverse order. This
    // inverts them, because each delta swap is its own inverse.
    l = rotl(l, 1);
    r = rotl(r, 1);
    swap_bits<1>(l, r, 0x55555555u);
    swap_bits<8>(r, l, 0x00ff00ffu);
    swap_bits<2>(r, l, 0x33333333u);
    swap_bits<16>(l, r, 0x0000ffffu);
    swap_bits<4>(l, r, 0x0f0f0f0fu);
    store_be(block, l);
    store_be(block + 4, r);
}

inline uint32_t feistel(uint32_t x, const uint32_t* k) {
    // u lines up the expanded bits of S1, S3, S5 and S7 as six-bit fields of the rotated half. t,
    // four bits further right, does the same for S8, S2, S4 and S6. Each field is XORed with its
    // round-key bits at the positions field_shift gave.
    const uint32_t u = x ^ k[0];
    const uint32_t t = rotr(x, 4) ^ k[1];
    return kSp.t[0][(u >> 26) & 63] ^ kSp.t[2][(u >> 18) & 63] ^ kSp.t[4][(u >> 10) & 63] ^
           kSp.t[6][(u >> 2) & 63] ^ kSp.t[7][(t >> 26) & 63] ^ kSp.t[1][(t >> 18) & 63] ^
           kSp.t[3][(t >> 10) & 63] ^ kSp.t[5][(t >> 2) & 63];
}

// Sixteen rounds on (l, r); afterwards l holds R16 and r holds L16.
inline void rounds_forward(uint32_t& l, uint32_t& r, const des_schedule& ks) {
    const uint32_t* k = ks.round_key;
    // Each pass runs two rounds, so l and r trade roles instead of being swapped; a pass consumes
    // four words, two per round.
    for (int i = 0; i < 8; ++i, k += 4) {
        l ^= feistel(r, k);
        r ^= feistel(l, k + 2);
    }
    // The loop leaves L16 in l and R16 in r; this swap gives the order that final_permutation and
    // the next stage of ede_encrypt expect.
    const uint32_t t = l;
    l = r;
    r = t;
}

inline void rounds_backward(uint32_t& l, uint32_t& r, const des_schedule& ks) {
    // Starts at the last round's two words (30 and 31) and steps back two words per round, so k -
    // 2 is the preceding round's key.
    const uint32_t* k = ks.round_key + 30;
    for (int i = 0; i < 8; ++i, k -= 4) {
        l ^= feistel(r, k);
        r ^= feistel(l, k - 2);
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

} // namespace

extern "C" {

int des_initialize(const unsigned char key[8], des_schedule* schedule) {
    // Cleared first, since the loop below only sets bits.
    for (uint32_t& w : schedule->round_key) w = 0;
    for (unsigned byte = 0; byte < 8; ++byte) {
        // Key bit 8 * byte + bit, numbered from the top bit of byte 0, is kPC1's 1-based numbering
        // offset by one.
        for (unsigned bit = 0; bit < 7; ++bit) { // the eighth bit is parity
            // set is all ones when the key bit is 1 and zero otherwise, so the masks are OR-ed in
            // without a branch.
            const uint32_t set = 0u - ((key[byte] >> (7 - bit)) & 1u);
            const uint32_t* masks = kKeyBits.t[8 * byte + bit];
            for (unsigned w = 0; w < 32; ++w) schedule->round_key[w] |= masks[w] & set;
        }
    }
    // Always 0; any key is accepted.
    return 0;
}

int des_encrypt(const des_schedule* schedule, unsigned char block[8]) {
    uint32_t l, r;
    initial_permutation(block, l, r);
    rounds_forward(l, r, *schedule);
    final_permutation(l, r, block);
    return 0;
}

int des_decrypt(const des_schedule* schedule, unsigned char block[8]) {
    uint32_t l, r;
    initial_permutation(block, l, r);
    rounds_backward(l, r, *schedule);
    final_permutation(l, r, block);
    return 0;
}

// The schedule is plain words with nothing to release.
int des_finalize(des_schedule*) { return 0; }

int desx_initialize(const unsigned char key[16], desx_schedule* schedule) {
    des_initialize(key, &schedule->schedule);
    // Bytes 0 to 7 went to the DES key schedule; the remaining eight are kept as they are for
    // whitening.
    for (int i = 0; i < 8; ++i) schedule->whitening[i] = key[8 + i];
    return 0;
}

int desx_encrypt(const desx_schedule* schedule, unsigned char block[8]) {
    // The same whitening bytes are XORed in before and after the DES step.
    for (int i = 0; i < 8; ++i) block[i] ^= schedule->whitening[i];
    des_encrypt(&schedule->schedule, block);
    for (int i = 0; i < 8; ++i) block[i] ^= schedule->whitening[i];
    return 0;
}

int desx_decrypt(const desx_schedule* schedule, unsigned char block[8]) {
    // XOR is its own inverse, so applying the same value before and after des_decrypt undoes
    // desx_encrypt.
    for (int i = 0; i < 8; ++i) block[i] ^= schedule->whitening[i];
    des_decrypt(&schedule->schedule, block);
    for (int i = 0; i < 8; ++i) block[i] ^= schedule->whitening[i];
    return 0;
}

int desx_finalize(desx_schedule*) { return 0; }

} // extern "C"

namespace vkdes {

// The final permutation of one stage followed by the initial permutation of
// the next is the identity, so the three stages share one pair of them. Each
// stage's output is (R16, L16); the next stage takes it as its (L0, R0).
void ede_encrypt(const des_schedule& k1, const des_schedule& k2, const des_schedule& k3,
                 unsigned char block[8]) {
    uint32_t l, r;
    initial_permutation(block, l, r);
    rounds_forward(l, r, k1);
    rounds_backward(l, r, k2);
    rounds_forward(l, r, k3);
    final_permutation(l, r, block);
}

void ede_decrypt(const des_schedule& k1, const des_schedule& k2, const des_schedule& k3,
                 unsigned char block[8]) {
    uint32_t l, r;
    initial_permutation(block, l, r);
    // Each step inverts one of ede_encrypt's steps, in reverse order: rounds_backward undoes a
    // forward stage under the same schedule, and rounds_forward undoes a backward one.
    rounds_backward(l, r, k3);
    rounds_forward(l, r, k2);
    rounds_backward(l, r, k1);
    final_permutation(l, r, block);
}

} // namespace vkdes
