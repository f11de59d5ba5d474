#include "update/minisign.h"

#include <sodium.h>
#include <sys/types.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/semver.h"

namespace update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// Splits at line feeds and drops one carriage return before each, so files
// written with either line ending read alike.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Decodes a base64 line that must hold exactly N bytes.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_exact(std::string_view line) {
  auto bytes = base::base64_decode(line);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t lead = bytes[i];
    size_t length = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    uint32_t code = lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Both the key and the signature reach us as base64 of a whole file.
base::Result<std::string> decode_file_text(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_valid_utf8(*bytes)) {
    return base::fail(
        "The signature " + std::string(text) +
        " could not be decoded, please check if it is a valid base64 string. The signature must be "
        "the contents of the `.sig` file produced by the packaging tool, given as a string, not a "
        "path to it.");
  }
  return std::string(bytes->begin(), bytes->end());
}

bool ed25519_verify(std::span<const uint8_t> message, const std::array<uint8_t, 64>& signature,
                    const std::array<uint8_t, 32>& key) {
  // libsodium rejects a non-canonical scalar and small-order keys, the
  // neutral element among them.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

// The first tab-separated field of the trusted comment that starts with
// "version:", without that prefix.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kPrefix = "version:";
  while (true) {
    size_t tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kPrefix)) return field.substr(kPrefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

std::string_view drop_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

bool same_version(std::string_view signed_text, std::string_view announced) {
  auto a = base::Semver::parse(drop_leading_v(signed_text));
  auto b = base::Semver::parse(drop_leading_v(announced));
  if (a && b) {
    // Every part, build metadata included, must match.
    return a->major == b->major && a->minor == b->minor && a->patch == b->patch && a->pre == b->pre &&
           a->build == b->build;
  }
  return signed_text == announced;
}

base::Result<void> check_version_binding(std::string_view trusted_comment, std::string_view announced) {
  auto field = signed_version(trusted_comment);
  if (!field || same_version(*field, announced)) return {};
  return base::fail(
      "The update was signed for version " + std::string(*field) +
      " but the update endpoint announced version " + std::string(announced) +
      ". The endpoint response may have been tampered with to force installing a different release.");
}

}  // namespace

base::Result<MinisignPublicKey> read_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2) return base::fail(std::string(kInvalidEncoding));
  auto raw = decode_exact<42>(lines[1]);
  if (!raw) return base::fail(std::string(kInvalidEncoding));
  MinisignPublicKey key;
  std::copy_n(raw->begin(), 2, key.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  if (key.algorithm[0] != 'E' || (key.algorithm[1] != 'd' && key.algorithm[1] != 'D')) {
    return base::fail(std::string(kUnsupportedAlgorithm));
  }
  return key;
}

base::Result<MinisignSignature> read_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4) return base::fail(std::string(kInvalidEncoding));
  auto raw = decode_exact<74>(lines[1]);
  if (!raw || !lines[2].starts_with(kTrustedCommentPrefix)) return base::fail(std::string(kInvalidEncoding));
  auto global = decode_exact<64>(lines[3]);
  if (!global) return base::fail(std::string(kInvalidEncoding));
  MinisignSignature signature;
  std::copy_n(raw->begin(), 2, signature.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  signature.global_signature = *global;
  if (signature.algorithm[0] != 'E' || (signature.algorithm[1] != 'd' && signature.algorithm[1] != 'D')) {
    return base::fail(std::string(kUnsupportedAlgorithm));
  }
  return signature;
}

namespace {

struct KeyAndSignature {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// Steps 1 to 3: the key and the signature read, and made by that key.
base::Result<KeyAndSignature> read_key_and_signature(std::string_view signature_text,
                                                     std::string_view public_key_text) {
  // Picks libsodium's implementations once; safe to call from any thread, again and again.
  if (sodium_init() < 0) return base::fail("update_crypto_unavailable");
  auto key_file = decode_file_text(public_key_text);
  if (!key_file) return std::unexpected(key_file.error());
  auto key = read_public_key(*key_file);
  if (!key) return std::unexpected(key.error());

  auto signature_file = decode_file_text(signature_text);
  if (!signature_file) return std::unexpected(signature_file.error());
  auto signature = read_signature(*signature_file);
  if (!signature) return std::unexpected(signature.error());

  if (signature->key_id != key->key_id) {
    return base::fail("The signature was created with a different key than the one provided");
  }
  return KeyAndSignature{*key, std::move(*signature)};
}

// Steps 5 and 6, once the package itself has been found signed.
base::Result<void> check_global_signature(const KeyAndSignature& read, std::string_view announced_version) {
  const MinisignSignature& signature = read.signature;
  std::vector<uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(global_message, signature.global_signature, read.key.key)) {
    return base::fail(std::string(kVerificationFailed));
  }
  return check_version_binding(signature.trusted_comment, announced_version);
}

bool is_prehashed(const MinisignSignature& signature) {
  return signature.algorithm[1] == 'D';
}

// An unkeyed BLAKE2b-512 digest, fed piece by piece.
class Digest {
 public:
  Digest() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void add(std::span<const uint8_t> bytes) { crypto_generichash_update(&state_, bytes.data(), bytes.size()); }
  std::array<uint8_t, 64> finish() {
    static_assert(crypto_generichash_BYTES_MAX == 64);
    std::array<uint8_t, 64> digest{};
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
  }

 private:
  crypto_generichash_state state_{};
};

// What every package goes through: the key and the signature read, the
// package's bytes (or their digest) found signed by `signs_package`, then the
// global signature and the version it binds.
template <typename SignsPackage>
base::Result<void> verify_with(std::string_view signature_text, std::string_view public_key_text,
                               std::string_view announced_version, SignsPackage signs_package) {
  auto read = read_key_and_signature(signature_text, public_key_text);
  if (!read) return std::unexpected(read.error());
  base::Result<bool> signed_data = signs_package(*read);
  if (!signed_data) return std::unexpected(signed_data.error());
  if (!*signed_data) return base::fail(std::string(kVerificationFailed));
  return check_global_signature(*read, announced_version);
}

// Hands `use` the package's bytes a block at a time: exactly size() of
// them, whatever was written to the file after the download ended.
template <typename Use>
base::Result<void> for_each_block(const PackageFile& package, Use use) {
  std::vector<uint8_t> block(256 * 1024);
  uint64_t offset = 0;
  while (offset < package.size()) {
    const auto wanted = static_cast<size_t>(std::min<uint64_t>(block.size(), package.size() - offset));
    const ssize_t n = package.read_at(block.data(), wanted, offset);
    if (n <= 0) return base::fail("could not read the package");
    use(std::span<const uint8_t>(block.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// The package's bytes in memory, exactly size() of them.
base::Result<std::vector<uint8_t>> package_bytes(const PackageFile& package) {
  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(static_cast<size_t>(package.size()));
  } catch (const std::bad_alloc&) {
    return base::fail("could not read the package: not enough memory");
  }
  auto each = for_each_block(package, [&](std::span<const uint8_t> block) {
    bytes.insert(bytes.end(), block.begin(), block.end());
  });
  if (!each) return std::unexpected(each.error());
  return bytes;
}

}  // namespace

base::Result<void> verify_package(std::span<const uint8_t> data, std::string_view signature_text,
                                  std::string_view public_key_text, std::string_view announced_version) {
  return verify_with(signature_text, public_key_text, announced_version,
                     [&](const KeyAndSignature& read) -> base::Result<bool> {
                       if (!is_prehashed(read.signature)) {
                         return ed25519_verify(data, read.signature.signature, read.key.key);
                       }
                       Digest digest;
                       digest.add(data);
                       return ed25519_verify(digest.finish(), read.signature.signature, read.key.key);
                     });
}

base::Result<void> verify_package_file(const PackageFile& package, std::string_view signature_text,
                                       std::string_view public_key_text, std::string_view announced_version) {
  return verify_with(signature_text, public_key_text, announced_version,
                     [&](const KeyAndSignature& read) -> base::Result<bool> {
                       if (is_prehashed(read.signature)) {
                         // The digest is made as the file is read, a block at a time.
                         Digest digest;
                         auto each = for_each_block(
                             package, [&](std::span<const uint8_t> block) { digest.add(block); });
                         if (!each) return std::unexpected(each.error());
                         return ed25519_verify(digest.finish(), read.signature.signature, read.key.key);
                       }
                       // A plain signature covers the bytes themselves, which Ed25519
                       // reads whole: they are copied, never mapped (a file cut short
                       // while mapped would end the process).
                       auto bytes = package_bytes(package);
                       if (!bytes) return std::unexpected(bytes.error());
                       return ed25519_verify(*bytes, read.signature.signature, read.key.key);
                     });
}

}  // namespace update
