// STUB: replaced by the real implementation.
#include "db_des3.h"
void orca_decrypt_char128(unsigned char*) {}
void orca_encrypt_char128(unsigned char*) {}
