// Triple-DES (encrypt-decrypt-encrypt with three independent 8-byte keys,
// each 8-byte block on its own) with which the program keeps its banner texts
// enciphered. The block function uses combined S-box-and-permutation tables
// so that a round is eight table lookups; the tables are computed at compile
// time from the DES S-boxes and the permutation P, which keeps the source
// checkable against the standard tables instead of 512 opaque constants.
#include "des3.h"

#include <array>
#include <cstring>

namespace {

// Bit positions the key schedule reads from the 8-byte key, counted from the most significant bit
// of byte 0 and starting at 0. There are 56 of the 64, and no entry is 7 mod 8, so the low bit of
// every key byte is never read.
constexpr unsigned char pc1[56] = {
    56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42,
    34, 26, 18, 10, 2,  59, 51, 43, 35, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53,
    45, 37, 29, 21, 13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};

// Picks 48 of the 56 rotated key bits: the first 24 entries all lie in the left half (below 28),
// the last 24 in the right half (28 to 55).
constexpr unsigned char pc2[48] = {
    13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
    25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
    50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};

// How far each 28-bit half is rotated left before round i's subkey is taken, counted from the
// unrotated start. Round 15's 28 is a whole turn, so its halves are the unrotated ones.
constexpr unsigned char totrot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Mask of bit l & 7 within a byte, counting from the most significant bit (octal 0200 is 0x80).
constexpr unsigned short bytebit[8] = {0200, 0100, 040, 020, 010, 04, 02, 01};

// Entry i is bit 23 − i, so a raw subkey half fills from the top: entry 0 is 0x800000 and entry 23
// is 1.
constexpr std::array<uint64_t, 24> makeBigbyte() {
  std::array<uint64_t, 24> b{};
  for (int i = 0; i < 24; i++) b[i] = 0x800000ULL >> i;
  return b;
}
constexpr std::array<uint64_t, 24> bigbyte = makeBigbyte();

// The eight S-boxes, row by row (row = outer input bits, column = inner four).
constexpr unsigned char sbox[8][64] = {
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
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The permutation P: output bit i (1-based, from the most significant) is
// input bit perm[i].
constexpr unsigned char perm[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Entry k of table n: S-box n on the 6-bit input k, placed at the box's four
// output bits, permuted by P and rotated left by one bit (the block function
// keeps both halves rotated by one bit).
constexpr std::array<std::array<uint64_t, 64>, 8> makeSP() {
  // Builds one table per S-box: the 64 inputs of each box, already passed through P, so a round
  // ORs eight lookups instead of permuting bits.
  std::array<std::array<uint64_t, 64>, 8> sp{};
  for (int n = 0; n < 8; n++) {
    for (int k = 0; k < 64; k++) {
      // For input k, bits 5 and 0 choose the row and bits 4 to 1 the column. For k = 33 (100001),
      // row = 2 | 1 = 3 and col = 0, giving sbox[n][48].
      int row = ((k >> 4) & 2) | (k & 1);
      int col = (k >> 1) & 0xf;
      // Box n's 4-bit output goes to bits 31−4n down to 28−4n, so box 0 fills the top nibble.
      uint32_t s = uint32_t(sbox[n][row * 16 + col]) << (28 - 4 * n);
      uint32_t p = 0;
      // perm is 1-based, so input bit perm[i] sits at mask 0x80000000 >> (perm[i] − 1).
      for (int i = 0; i < 32; i++)
        if (s & (0x80000000u >> (perm[i] - 1))) p |= 0x80000000u >> i;
      // The one-bit left rotation matches desfunc, which keeps both halves rotated left by one for
      // all of the rounds.
      sp[n][k] = ((p << 1) | (p >> 31)) & 0xffffffffu;
    }
  }
  return sp;
}
// The entries are held as uint64_t but only their low 32 bits are ever set; desfunc narrows each
// OR of lookups back to 32 bits.
constexpr std::array<std::array<uint64_t, 64>, 8> SP = makeSP();
constexpr const uint64_t* SP1 = SP[0].data();
constexpr const uint64_t* SP2 = SP[1].data();
constexpr const uint64_t* SP3 = SP[2].data();
constexpr const uint64_t* SP4 = SP[3].data();
constexpr const uint64_t* SP5 = SP[4].data();
constexpr const uint64_t* SP6 = SP[5].data();
constexpr const uint64_t* SP7 = SP[6].data();
constexpr const uint64_t* SP8 = SP[7].data();

// The two built-in keys come from the build settings as 48 hex digits each;
// a malformed setting stops the build here.
#if !defined(TIDELOAD_DESKEY1) || !defined(TIDELOAD_DESKEY2)
#error "TIDELOAD_DESKEY1 and TIDELOAD_DESKEY2 must be defined by the build (48 hex digits each)"
#endif

// Returns −1 for any byte that is not a hex digit, which validKey turns into a failed build.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// N counts the terminating NUL of the string literal, so 49 means exactly 48 characters. A shorter
// or longer setting makes the static_assert below fail.
template <size_t N>
constexpr bool validKey(const char (&hex)[N]) {
  if (N != 49) return false;
  for (size_t i = 0; i < 48; i++)
    if (hexDigit(hex[i]) < 0) return false;
  return true;
}

// Two hex digits per byte, the first one high ("0a" gives 10). The 2*i+1 < N bound keeps the reads
// inside the literal.
template <size_t N>
constexpr std::array<unsigned char, 24> parseKey(const char (&hex)[N]) {
  std::array<unsigned char, 24> key{};
  for (size_t i = 0; i < 24 && 2 * i + 1 < N; i++)
    key[i] = static_cast<unsigned char>(hexDigit(hex[2 * i]) * 16 + hexDigit(hex[2 * i + 1]));
  return key;
}

static_assert(validKey(TIDELOAD_DESKEY1), "TIDELOAD_DESKEY1 must be exactly 48 hex digits");
static_assert(validKey(TIDELOAD_DESKEY2), "TIDELOAD_DESKEY2 must be exactly 48 hex digits");

// Each 24-byte key is three 8-byte DES keys, used in turn by the key setup functions.
constexpr std::array<unsigned char, 24> orcadeskey1 = parseKey(TIDELOAD_DESKEY1);
constexpr std::array<unsigned char, 24> orcadeskey2 = parseKey(TIDELOAD_DESKEY2);

// Called here only with n of 1 and 4, so both shifts stay below 32.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

}  // namespace

// Expands one 8-byte key into 16 round subkeys. Each round gets two raw 24-bit words, from pc2's
// first and second halves, and orca_cookey then packs them into 32 words in ks. With edf == 1 the
// rounds are stored last first, which gives the decryption schedule.
void orca_deskey(const unsigned char* key, uint64_t* ks, int edf) {
  unsigned char pc1m[56], pcr[56];
  uint64_t kn[32];

  for (int j = 0; j < 56; j++) {
    int l = pc1[j];
    pc1m[j] = (key[l >> 3] & bytebit[l & 7]) ? 1 : 0;
  }
  for (int i = 0; i < 16; i++) {
    // Round i is stored at slot 2i, or at slot 2(15 − i) for decryption.
    int m = (edf == 1) ? (15 - i) << 1 : i << 1;
    int n = m + 1;
    kn[m] = kn[n] = 0;
    // Each half wraps within itself. For round 0, j = 27 gives l = 28, which reads pc1m[0]; in the
    // right half, l = 56 would read pc1m[28].
    for (int j = 0; j < 28; j++) {
      int l = j + totrot[i];
      pcr[j] = pc1m[l < 28 ? l : l - 28];
    }
    for (int j = 28; j < 56; j++) {
      int l = j + totrot[i];
      pcr[j] = pc1m[l < 56 ? l : l - 28];
    }
    for (int j = 0; j < 24; j++) {
      if (pcr[pc2[j]]) kn[m] |= bigbyte[j];
      if (pcr[pc2[j + 24]]) kn[n] |= bigbyte[j];
    }
  }
  orca_cookey(kn, ks);
}

// Regroups each raw 24-bit subkey pair into two words. Each holds four 6-bit groups in the low six
// bits of its four bytes, so desfunc can pick them with shifts of 24, 16, 8 and 0. The first word
// carries the groups for the odd-numbered tables, the second those for the even ones.
void orca_cookey(const uint64_t* raw1, uint64_t* dough) {
  for (int i = 0; i < 16; i++, raw1 += 2) {
    uint64_t r0 = raw1[0], r1 = raw1[1];
    *dough++ = ((r0 & 0x00fc0000) << 6) | ((r0 & 0x00000fc0) << 10) | ((r1 & 0x00fc0000) >> 10) |
               ((r1 & 0x00000fc0) >> 6);
    *dough++ = ((r0 & 0x0003f000) << 12) | ((r0 & 0x0000003f) << 16) | ((r1 & 0x0003f000) >> 4) |
               (r1 & 0x0000003f);
  }
}

// Reads 8 bytes as two big-endian 32-bit halves; orca_unscrun writes them back the same way.
void orca_scrunch(const unsigned char* outof, uint32_t* into) {
  into[0] = uint32_t(outof[0]) << 24 | uint32_t(outof[1]) << 16 | uint32_t(outof[2]) << 8 | outof[3];
  into[1] = uint32_t(outof[4]) << 24 | uint32_t(outof[5]) << 16 | uint32_t(outof[6]) << 8 | outof[7];
}

void orca_unscrun(const uint32_t* outof, unsigned char* into) {
  for (int w = 0; w < 2; w++)
    for (int b = 0; b < 4; b++) into[4 * w + b] = static_cast<unsigned char>(outof[w] >> (24 - 8 * b));
}

// Runs 16 rounds as 8 passes of two, each pass reading four key words, so `keys` must hold 32
// cooked entries. The block is changed in place.
void orca_desfunc(uint32_t* block, const uint64_t* keys) {
  uint32_t leftt = block[0], right = block[1], work, fval;

  // Initial permutation as bit exchanges, then both halves rotated left by one.
  work = ((leftt >> 4) ^ right) & 0x0f0f0f0f;
  right ^= work;
  leftt ^= work << 4;
  work = ((leftt >> 16) ^ right) & 0x0000ffff;
  right ^= work;
  leftt ^= work << 16;
  work = ((right >> 2) ^ leftt) & 0x33333333;
  leftt ^= work;
  right ^= work << 2;
  work = ((right >> 8) ^ leftt) & 0x00ff00ff;
  leftt ^= work;
  right ^= work << 8;
  right = rotl(right, 1);
  work = (leftt ^ right) & 0xaaaaaaaa;
  leftt ^= work;
  right ^= work;
  leftt = rotl(leftt, 1);

  for (int round = 0; round < 8; round++) {
    work = rotr(right, 4) ^ uint32_t(*keys++);
    fval = uint32_t(SP7[work & 0x3f] | SP5[(work >> 8) & 0x3f] | SP3[(work >> 16) & 0x3f] |
                    SP1[(work >> 24) & 0x3f]);
    work = right ^ uint32_t(*keys++);
    fval |= uint32_t(SP8[work & 0x3f] | SP6[(work >> 8) & 0x3f] | SP4[(work >> 16) & 0x3f] |
                     SP2[(work >> 24) & 0x3f]);
    // The halves swap roles from one half-round to the next instead of being exchanged.
    leftt ^= fval;
    work = rotr(leftt, 4) ^ uint32_t(*keys++);
    fval = uint32_t(SP7[work & 0x3f] | SP5[(work >> 8) & 0x3f] | SP3[(work >> 16) & 0x3f] |
                    SP1[(work >> 24) & 0x3f]);
    work = leftt ^ uint32_t(*keys++);
    fval |= uint32_t(SP8[work & 0x3f] | SP6[(work >> 8) & 0x3f] | SP4[(work >> 16) & 0x3f] |
                     SP2[(work >> 24) & 0x3f]);
    right ^= fval;
  }

  // Undo the rotations, then the final permutation; the halves come out swapped.
  right = rotr(right, 1);
  work = (leftt ^ right) & 0xaaaaaaaa;
  leftt ^= work;
  right ^= work;
  leftt = rotr(leftt, 1);
  work = ((leftt >> 8) ^ right) & 0x00ff00ff;
  right ^= work;
  leftt ^= work << 8;
  work = ((leftt >> 2) ^ right) & 0x33333333;
  right ^= work;
  leftt ^= work << 2;
  work = ((right >> 16) ^ leftt) & 0x0000ffff;
  leftt ^= work;
  right ^= work << 16;
  work = ((right >> 4) ^ leftt) & 0x0f0f0f0f;
  leftt ^= work;
  right ^= work << 4;
  // Writing right before leftt undoes the swap left by the last round.
  block[0] = right;
  block[1] = leftt;
}

// Encrypts or decrypts one 8-byte block with the three schedules in order. The block is read into
// `work` before any output is written, so `from` and `into` may be the same buffer.
void orca_Ddes(const unsigned char* from, unsigned char* into, const DES3_KEYSCHED* ks) {
  uint32_t work[2];
  orca_scrunch(from, work);
  orca_desfunc(work, ks->KnL);
  orca_desfunc(work, ks->KnR);
  orca_desfunc(work, ks->Kn3);
  orca_unscrun(work, into);
}

// Reads 24 bytes from keyin whatever keybytes says. Key 1 encrypts, key 2 decrypts and key 3
// encrypts.
void orca_DES3_Key_Setup(const unsigned char* keyin, int /*keybytes*/, DES3_KEYSCHED* ks) {
  orca_deskey(keyin, ks->KnL, 0);
  orca_deskey(keyin + 8, ks->KnR, 1);
  orca_deskey(keyin + 16, ks->Kn3, 0);
}

// Undoes orca_DES3_Key_Setup with the same key: key 3 decrypts first, then key 2 encrypts and key
// 1 decrypts.
void orca_DES3_Key_Unsetup(const unsigned char* keyin, int /*keybytes*/, DES3_KEYSCHED* ks) {
  orca_deskey(keyin + 16, ks->KnL, 1);
  orca_deskey(keyin + 8, ks->KnR, 0);
  orca_deskey(keyin, ks->Kn3, 1);
}

namespace {

// Even 8-byte blocks go through schedule `a`, odd ones through `b`.
void cipher128(unsigned char* pwd, const DES3_KEYSCHED& a, const DES3_KEYSCHED& b) {
  // Treats the 128 bytes as 8 pairs of blocks, each enciphered on its own with no chaining. Equal
  // plaintext blocks at the same parity therefore give equal output.
  for (int off = 0; off < 128; off += 16) {
    orca_Ddes(pwd + off, pwd + off, &a);
    orca_Ddes(pwd + off + 8, pwd + off + 8, &b);
  }
}

}  // namespace

// Uses key 2 for even blocks and key 1 for odd ones, as orca_encrypt_char128 does, so decrypting
// an encrypted buffer restores it.
void orca_decrypt_char128(unsigned char* pwd) {
  DES3_KEYSCHED a, b;
  orca_DES3_Key_Unsetup(orcadeskey2.data(), 24, &a);
  orca_DES3_Key_Unsetup(orcadeskey1.data(), 24, &b);
  cipher128(pwd, a, b);
}

void orca_encrypt_char128(unsigned char* pwd) {
  DES3_KEYSCHED a, b;
  orca_DES3_Key_Setup(orcadeskey2.data(), 24, &a);
  orca_DES3_Key_Setup(orcadeskey1.data(), 24, &b);
  cipher128(pwd, a, b);
}
