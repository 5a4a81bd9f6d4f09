// The banner cipher: DES and three-key triple DES against published vectors,
// the properties the text helpers rely on, and the built-in banners.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "des3.h"
#include "worker.h"

namespace {

std::string hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

void unhex(const std::string& h, unsigned char* out) {
  for (size_t i = 0; i < h.size() / 2; i++) out[i] = (unsigned char)std::stoi(h.substr(2 * i, 2), nullptr, 16);
}

// Triple key made of three DES keys, schedule for enciphering or deciphering.
std::string des3(const std::string& keyhex, const std::string& block, bool encipher) {
  unsigned char key[24], in[8], out[8];
  unhex(keyhex, key);
  std::memcpy(in, block.data(), 8);
  DES3_KEYSCHED ks;
  if (encipher)
    orca_DES3_Key_Setup(key, 24, &ks);
  else
    orca_DES3_Key_Unsetup(key, 24, &ks);
  orca_Ddes(in, out, &ks);
  return std::string((char*)out, 8);
}

std::string bytes(const std::string& h) {
  std::string s(h.size() / 2, '\0');
  unhex(h, (unsigned char*)s.data());
  return s;
}

struct Vector {
  const char* key;    // 48 hex digits: three DES keys
  std::string plain;  // 8 bytes
  const char* cipher; // 16 hex digits
};

}  // namespace

TEST(Des3, PublishedVectors) {
  // Single DES is triple DES with three equal keys.
  const Vector vectors[] = {
      {"133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1", bytes("0123456789ABCDEF"), "85E813540F0AB405"},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", "Now is t", "3FA40E8A984D4815"},
      {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "The qufc", "A826FD8CE53B855F"},
      {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "ABCDEFGH", "704E6091BAD9072A"},
      // FIPS 81 / SP 800-17 variable-plaintext row: key 0101..01, plaintext 8000..00.
      {"010101010101010101010101010101010101010101010101", bytes("8000000000000000"), "95F8A5E5DD31D900"},
  };
  for (const auto& v : vectors) {
    std::string c = des3(v.key, v.plain, true);
    EXPECT_EQ(hex((const unsigned char*)c.data(), 8), v.cipher) << v.key;
    EXPECT_EQ(des3(v.key, c, false), v.plain) << v.key;
  }
}

TEST(Des3, SingleKeyScheduleAndBlockFunction) {
  // orca_deskey + orca_desfunc as plain DES: encipher, then decipher back.
  unsigned char key[8], in[8], out[8];
  unhex("133457799BBCDFF1", key);
  unhex("0123456789ABCDEF", in);
  uint64_t enc[32], dec[32];
  orca_deskey(key, enc, 0);
  orca_deskey(key, dec, 1);
  uint32_t block[2];
  orca_scrunch(in, block);
  orca_desfunc(block, enc);
  orca_unscrun(block, out);
  EXPECT_EQ(hex(out, 8), "85E813540F0AB405");
  orca_desfunc(block, dec);
  orca_unscrun(block, out);
  EXPECT_EQ(hex(out, 8), "0123456789ABCDEF");
  for (int i = 0; i < 32; i++) EXPECT_LT(enc[i], 1ULL << 30) << i;
}

TEST(Des3, ParityBitsDoNotMatter) {
  const std::string key = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
  const std::string ref = des3(key, "parity!!", true);
  unsigned char raw[24];
  unhex(key, raw);
  for (int i = 0; i < 24; i++) {
    unsigned char flipped[24];
    std::memcpy(flipped, raw, 24);
    flipped[i] ^= 1;
    EXPECT_EQ(des3(hex(flipped, 24), "parity!!", true), ref) << "byte " << i;
  }
}

TEST(Des3, Text128RoundTripAndBlockIndependence) {
  unsigned char plain[128], buf[128];
  for (int i = 0; i < 128; i++) plain[i] = (unsigned char)(i * 37 + 11);
  std::memcpy(buf, plain, 128);
  orca_encrypt_char128(buf);
  EXPECT_NE(std::memcmp(buf, plain, 128), 0);
  unsigned char enc[128];
  std::memcpy(enc, buf, 128);
  orca_decrypt_char128(buf);
  EXPECT_EQ(std::memcmp(buf, plain, 128), 0);

  // Equal plaintext blocks at even and odd positions use different keys.
  unsigned char zeros[128] = {0};
  orca_encrypt_char128(zeros);
  EXPECT_EQ(std::memcmp(zeros, zeros + 16, 8), 0);
  EXPECT_NE(std::memcmp(zeros, zeros + 8, 8), 0);

  // One changed byte changes only its own 8-byte block.
  for (int pos : {0, 9, 63, 127}) {
    std::memcpy(buf, plain, 128);
    buf[pos] ^= 0x40;
    orca_encrypt_char128(buf);
    for (int blk = 0; blk < 16; blk++) {
      bool same = std::memcmp(buf + 8 * blk, enc + 8 * blk, 8) == 0;
      EXPECT_EQ(same, blk != pos / 8) << "byte " << pos << " block " << blk;
    }
  }
}

// The banners decipher to the very texts the build enciphered, each ended
// within its 128 bytes.
TEST(Des3, BuiltInBannersDecipher) {
  char v1[128], v2[128];
  getBanners(v1, v2);
  EXPECT_EQ(std::string(v1, strnlen(v1, sizeof v1)),
            std::string("tideload ") + TIDELOAD_VERSION + " - scripted MySQL workload driver");
  EXPECT_EQ(std::string(v2, strnlen(v2, sizeof v2)), std::string("tideload ") + TIDELOAD_VERSION +
                                                         " - latency in microseconds, 512-bucket histograms");
}
