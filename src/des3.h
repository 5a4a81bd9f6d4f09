// Triple-DES (E-D-E, three independent keys, ECB) used to hold the banner
// texts enciphered in the program.
#pragma once

#include <cstdint>

struct DES3_KEYSCHED {
  uint64_t KnL[32];
  uint64_t KnR[32];
  uint64_t Kn3[32];
};

void orca_deskey(const unsigned char* key, uint64_t* ks, int edf);
void orca_cookey(const uint64_t* raw1, uint64_t* dough);
void orca_scrunch(const unsigned char* outof, uint32_t* into);
void orca_unscrun(const uint32_t* outof, unsigned char* into);
void orca_desfunc(uint32_t* block, const uint64_t* keys);
void orca_Ddes(const unsigned char* from, unsigned char* into, const DES3_KEYSCHED* ks);
void orca_DES3_Key_Setup(const unsigned char* keyin, int keybytes, DES3_KEYSCHED* ks);
void orca_DES3_Key_Unsetup(const unsigned char* keyin, int keybytes, DES3_KEYSCHED* ks);
void orca_decrypt_char128(unsigned char* pwd);
void orca_encrypt_char128(unsigned char* pwd);
