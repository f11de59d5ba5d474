// Keys and signatures here are made by the minisign tool itself, so these
// tests check that we read what the real signer writes.
#include "update/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/base64.h"
#include "test_util.h"

namespace update {
namespace {

using testing::read_bytes;
using testing::read_text;
using testing::run;
using testing::shell_quote;
using testing::TempDir;
using testing::write_bytes;

// verify_package takes the signature file and the key file each as one base64 text around the
// whole file. The key and signature lines inside are base64 themselves, which makes two layers;
// read_signature takes the text without the outer one.
std::string b64(const std::string& text) {
  return base::base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Each test gets its own fixture object, so SetUp makes a fresh folder, package and two key pairs
// for it, and nothing a test overwrites reaches the next one. The minisign program must be on the
// PATH.
class MinisignInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    package_.resize(100'000);
    // A fixed pattern, so that every run signs the same bytes: index 1 gives 7919 >> 3 = 989,
    // which the cast cuts to 221. The size matters as well, since later tests write at 5,000 and
    // 100,000 and cut the file at 60,000.
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<uint8_t>((i * 7919) >> 3);
    write_bytes(dir_ / "package.tar.gz", package_);
    make_key("key");
    make_key("other");
  }

  void make_key(const std::string& name) {
    run("minisign -G -W -f -p " + quoted(name + ".pub") + " -s " + quoted(name + ".key") + " >/dev/null");
  }

  std::string quoted(const std::string& name) const { return shell_quote((dir_ / name).string()); }

  // Signs the package and returns the signature file's text.
  std::string sign(const std::string& key, bool legacy, const std::string& trusted_comment) {
    std::string command = "minisign -S -s " + quoted(key + ".key") + " -m " + quoted("package.tar.gz") +
                          " -x " + quoted("package.minisig");
    if (legacy) command += " -l";
    // Without -t the tool writes a trusted comment of its own, which has no version field. Cases
    // that need a signature tied to no version pass an empty string for that reason.
    if (!trusted_comment.empty()) command += " -t " + shell_quote(trusted_comment);
    run(command + " >/dev/null");
    return read_text(dir_ / "package.minisig");
  }

  std::string public_key(const std::string& name) const { return read_text(dir_ / (name + ".pub")); }

  TempDir dir_;
  std::vector<uint8_t> package_;
};

// Replaces line `index` (0-based) of a minisign file.
std::string with_line(const std::string& file, size_t index,
                      const std::function<std::string(std::string)>& edit) {
  // Splits at newlines and puts one back after each line. After a final newline start equals the
  // size, so no empty last line appears. Without one, end is npos, substr stops at the end of the
  // text, and the result gains a newline.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end == std::string::npos ? file.size() : end + 1;
  }
  lines.at(index) = edit(lines.at(index));
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Decodes a base64 line, changes its bytes, encodes it again.
std::function<std::string(std::string)> edit_bytes(const std::function<void(base::Bytes&)>& change) {
  // The copy of change keeps the returned function usable after the caller's argument is gone.
  // Encoding again gives correct padding, so a case built this way tests the bytes and their
  // number, not the text form.
  return [change](std::string line) {
    auto bytes = base::base64_decode(line).value();
    change(bytes);
    return base::base64_encode(bytes);
  };
}

TEST_F(MinisignInterop, SignaturesOfTheRealToolVerify) {
  struct Case {
    const char* name;
    bool legacy;
    std::string trusted_comment;
    std::string announced;
    char algorithm;
  };
  // With no version field nothing ties the signature to a release, so even the unrelated 9.9.9
  // passes. Otherwise leading v's are dropped on both sides, the first field wins, and a field has
  // to begin with version: to count, so xversion:7.0.0 is ignored.
  const Case cases[] = {
      {"prehashed, no version field", false, "", "0.2.5809", 'D'},
      {"legacy, no version field", true, "", "9.9.9", 'd'},
      {"prehashed, version field", false, "timestamp:1\tfile:package.tar.gz\tversion:1.2.3", "1.2.3", 'D'},
      {"legacy, version field first", true, "version:1.2.3\tfile:x", "1.2.3", 'd'},
      {"version field with a leading v", false, "version:v1.2.3", "1.2.3", 'D'},
      {"announced with leading v", false, "version:1.2.3", "vv1.2.3", 'D'},
      {"first version field counts", false, "version:1.2.3\tversion:7.0.0", "1.2.3", 'D'},
      {"a field only containing version:", false, "xversion:7.0.0", "1.2.3", 'D'},
      {"non-semver version, same text", false, "version:nightly", "nightly", 'D'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signature = sign("key", c.legacy, c.trusted_comment);
    auto parsed = read_signature(signature);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->algorithm[1], c.algorithm);
    auto result = verify_package(package_, b64(signature), b64(public_key("key")), c.announced);
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
}

TEST_F(MinisignInterop, TamperingFailsWithItsMessage) {
  const std::string signature = sign("key", false, "timestamp:1\tversion:1.2.3");
  const std::string legacy = sign("key", true, "timestamp:1");
  const std::string key = public_key("key");
  // The key line is 42 bytes, hence 56 base64 characters without padding: two for the algorithm,
  // eight for the key id and 32 for the key itself. Bytes 2 to 9 are thus the id that a later case
  // copies into another key.
  const base::Bytes key_line = base::base64_decode(key.substr(key.find('\n') + 1, 56)).value();
  const std::vector<uint8_t> key_id(key_line.begin() + 2, key_line.begin() + 10);
  const std::string kFailed = "The signature verification failed";
  const std::string kDifferentKey = "The signature was created with a different key than the one provided";
  const std::string kEncoding = "Invalid encoding in minisign data";
  const std::string kAlgorithm = "This signature algorithm is not supported by this implementation";

  struct Case {
    const char* name;
    std::string signature_file;
    std::string key_file;
    std::string announced = "1.2.3";
    std::function<void(std::vector<uint8_t>&)> change_package = nullptr;
    std::optional<std::string> message;  // nullopt: verifies
  };
  const Case cases[] = {
      {"intact", signature, key, "1.2.3", nullptr, std::nullopt},
      {"altered package (prehashed)", signature, key, "1.2.3", [](auto& p) { p[5000] ^= 1; }, kFailed},
      {"altered package (legacy)", legacy, key, "1.2.3", [](auto& p) { p.back() ^= 0x80; }, kFailed},
      {"package cut short", legacy, key, "1.2.3", [](auto& p) { p.pop_back(); }, kFailed},
      {"altered trusted comment", with_line(signature, 2, [](std::string l) { return l + "x"; }), key,
       "1.2.3", nullptr, kFailed},
      {"altered global signature", with_line(signature, 3, edit_bytes([](auto& b) { b[10] ^= 1; })), key,
       "1.2.3", nullptr, kFailed},
      {"altered signature bytes", with_line(signature, 1, edit_bytes([](auto& b) { b[40] ^= 1; })), key,
       "1.2.3", nullptr, kFailed},
      {"legacy bytes claimed prehashed", with_line(legacy, 1, edit_bytes([](auto& b) { b[1] = 'D'; })), key,
       "1.2.3", nullptr, kFailed},
      {"altered key id in signature", with_line(signature, 1, edit_bytes([](auto& b) { b[3] ^= 1; })), key,
       "1.2.3", nullptr, kDifferentKey},
      {"another key", signature, public_key("other"), "1.2.3", nullptr, kDifferentKey},
      {"another key with the same id", signature, with_line(public_key("other"), 1, edit_bytes([&](auto& b) {
                                                              // The other key takes over the id of the right one,
                                                              // so the id comparison passes and the signature
                                                              // check is left to refuse it. An equal id alone must
                                                              // not be enough.
                                                              std::copy_n(key_id.begin(), 8, b.begin() + 2);
                                                            })),
       "1.2.3", nullptr, kFailed},
      {"unknown algorithm in signature", with_line(signature, 1, edit_bytes([](auto& b) { b[1] = 'X'; })),
       key, "1.2.3", nullptr, kAlgorithm},
      {"unknown algorithm in key", signature, with_line(key, 1, edit_bytes([](auto& b) { b[0] = 'e'; })),
       "1.2.3", nullptr, kAlgorithm},
      {"signature line without padding",
       with_line(signature, 1,
                 [](std::string l) { return std::string(l.begin(), std::find(l.begin(), l.end(), '=')); }),
       key, "1.2.3", nullptr, kEncoding},
      {"signature line too short", with_line(signature, 1, edit_bytes([](auto& b) { b.pop_back(); })), key,
       "1.2.3", nullptr, kEncoding},
      {"key line too long", signature, with_line(key, 1, edit_bytes([](auto& b) { b.push_back(0); })),
       "1.2.3", nullptr, kEncoding},
      {"trusted comment prefix missing",
       with_line(signature, 2, [](std::string l) { return l.substr(std::string("trusted ").size()); }), key,
       "1.2.3", nullptr, kEncoding},
      {"global signature missing", signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1), key,
       "1.2.3", nullptr, kEncoding},
      {"key without its second line", signature, key.substr(0, key.find('\n') + 1), "1.2.3", nullptr,
       kEncoding},
      {"signed for another version", signature, key, "1.2.4", nullptr,
       "The update was signed for version 1.2.3 but the update endpoint announced version 1.2.4. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signed without build metadata", signature, key, "1.2.3+7", nullptr,
       "The update was signed for version 1.2.3 but the update endpoint announced version 1.2.3+7. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = package_;
    if (c.change_package) c.change_package(package);
    auto result = verify_package(package, b64(c.signature_file), b64(c.key_file), c.announced);
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.message);
    }
  }
}

// What another program could do to the package's file once the download has
// ended, through a path of its own to that file.
void change_file_after_download(const PackageFile& file, const std::function<void(int)>& change) {
  // Opening through /proc gives a second open file with an offset and access mode of its own,
  // where a dup would share the first one's. It also works when the file has no name left in a
  // folder.
  const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  const int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A failed ASSERT returns from this helper only, not from the test that called it. The failure
  // is recorded, but the caller goes on to verify the file.
  ASSERT_GE(other, 0) << std::strerror(errno);
  change(other);
  ::close(other);
}

TEST_F(MinisignInterop, APackageFileIsVerifiedOverExactlyTheBytesDownloaded) {
  struct Change {
    const char* name;
    std::function<void(int)> change;     // on the file's other descriptor; null: none
    std::optional<std::string> message;  // nullopt: verifies
  };
  // The appended bytes were never given to append and must not count, so the length has to come
  // from the download, not from the file's current size. The pattern holds 127 at index 5,000, so
  // writing 1 there is a real change. A shortened file is a read error, not a bad signature.
  const Change changes[] = {
      {"exact bytes", nullptr, std::nullopt},
      {"bytes appended after the download ended",
       [](int fd) { ASSERT_EQ(::pwrite(fd, "appended", 8, 100'000), 8); }, std::nullopt},
      {"a byte changed", [](int fd) { ASSERT_EQ(::pwrite(fd, "\x01", 1, 5'000), 1); },
       "The signature verification failed"},
      {"the file cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 60'000), 0); },
       "could not read the package"},
  };
  const std::string key = b64(public_key("key"));
  // Both formats run because they sign different things: the prehashed one a hash of the package,
  // the legacy one the package itself.
  for (const bool legacy : {false, true}) {
    const std::string signature = b64(sign("key", legacy, "version:1.2.3"));
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(legacy ? "plain, " : "prehashed, ") + c.name);
      auto file = PackageFile::create(dir_.path());
      ASSERT_TRUE(file.has_value()) << file.error().message();
      ASSERT_TRUE(file->append(package_).has_value());
      if (c.change) change_file_after_download(*file, c.change);
      auto result = verify_package_file(*file, signature, key, "1.2.3");
      if (!c.message) {
        EXPECT_TRUE(result.has_value()) << result.error().message();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), *c.message);
      }
    }
  }
}

TEST_F(MinisignInterop, ReadsCarriageReturnLineEndings) {
  std::string signature = sign("key", false, "version:1.2.3");
  std::string crlf;
  // The tool signed the trusted comment without a carriage return. The reader must therefore drop
  // it before it checks the global signature and the version, or the comment would end in a byte
  // that was never signed.
  for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string key;
  for (char c : public_key("key")) key += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto result = verify_package(package_, b64(crlf), b64(key), "1.2.3");
  EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST_F(MinisignInterop, OuterTextErrorsCarryTheDecodersMessage) {
  const std::string signature = b64(sign("key", false, ""));
  const std::string key = b64(public_key("key"));
  // C0 80 is an overlong form that UTF-8 forbids, while the base64 around it is valid. Decoding
  // therefore succeeds and only the text check after it fails.
  const std::string not_utf8 = base::base64_encode(std::vector<uint8_t>{0xC0, 0x80, 'a'});
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    std::string message;
    bool prefix_only;
  };
  // The star has character code 42, the number in the first message. Each row spoils one input
  // only, so the result does not depend on which is decoded first. The message for a bad text says
  // "signature" even when the key is at fault.
  const Case cases[] = {
      {"symbol outside the alphabet in the key", signature, "*" + key.substr(1),
       "Invalid symbol 42, offset 0.", false},
      {"padding dropped from the key", signature, key.substr(0, key.find('=')), "Invalid padding", false},
      {"key decodes to non-UTF-8", signature, not_utf8,
       "The signature " + not_utf8 + " could not be decoded, please check if it is a valid base64 string.",
       true},
      {"signature decodes to non-UTF-8", not_utf8, key,
       "The signature " + not_utf8 + " could not be decoded, please check if it is a valid base64 string.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_package(package_, c.signature, c.key, "1.0.0");
    ASSERT_FALSE(result.has_value());
    if (c.prefix_only) {
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
      EXPECT_NE(result.error().message().find("`.sig` file"), std::string::npos);
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace update
