// The block transform of password-protected Paradox tables and the checksum
// that a table's master password leaves in its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::paradox {

// The 32-bit key a master password gives (0 for an empty password). Tables
// store it in their header; a typed password is right when it gives the same.
uint32_t PasswordChecksum(std::string_view password);

// In-place transforms of one data block (a multiple of 256 bytes) of a .DB
// file, block numbers counted from 1.
void DecryptDbBlock(uint8_t* data, size_t size, uint32_t key, uint32_t blockNumber);
void EncryptDbBlock(uint8_t* data, size_t size, uint32_t key, uint32_t blockNumber);
// In-place transforms of 256-byte-aligned pieces of a .MB file.
void DecryptMbBytes(uint8_t* data, size_t size, uint32_t key);
void EncryptMbBytes(uint8_t* data, size_t size, uint32_t key);

}  // namespace engine::paradox
