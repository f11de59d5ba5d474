// Verification of minisign signatures (Ed25519), the format the update
// packages are signed in. Thread rules: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/package_file.h"

namespace update {

struct MinisignPublicKey {
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  // "Ed": the signature covers the data; "ED": its BLAKE2b-512 digest.
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// Reads the text of a public-key file (two lines: comment, base64 key).
base::Result<MinisignPublicKey> read_public_key(std::string_view file_text);
// Reads the text of a signature file (comment, base64 signature, trusted
// comment, base64 global signature).
base::Result<MinisignSignature> read_signature(std::string_view file_text);

// Verifies `data` against `signature_text` and `public_key_text`, each the
// base64 of the whole file, and checks that a "version:" field in the trusted
// comment, if any, names `announced_version`.
base::Result<void> verify_package(std::span<const uint8_t> data, std::string_view signature_text,
                                  std::string_view public_key_text, std::string_view announced_version);

// The same for a package on disk, read from its one open file: exactly its
// size() bytes (nothing written to the file after the download ended), block
// by block for a prehashed signature (the usual kind), copied whole into
// memory for a plain one. A file cut short fails with "could not read the
// package".
base::Result<void> verify_package_file(const PackageFile& package, std::string_view signature_text,
                                       std::string_view public_key_text, std::string_view announced_version);

}  // namespace update
