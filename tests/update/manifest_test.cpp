/*
 * Checks the path from a feed's text to an update decision: the JSON is parsed, read as a
 * manifest, and a package is chosen from it for a set of platform words. Most tests are tables of
 * documents with the expected value or error, run through a helper that joins parsing and reading.
 * Version ordering and date-time parsing are tested on their own, without a manifest. The two
 * memory tests do their parsing in a forked child with a capped address space, so the cap does not
 * touch the rest of the test program, and the child reports only through its exit status.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace update {
namespace {

using namespace std::chrono;

// Fixed words rather than those of the running build, so both platforms' choices are checked on
// any machine.
const PlatformWords kMac{"darwin", "aarch64", "app"};
const PlatformWords kLinux{"linux", "x86_64", "bundle"};
// The feed's size limit (kMaxFeedBody).
constexpr size_t kMaxFeedBodyForTest = 1024 * 1024;

// Either stage can fail, and both failures come out as the same kind of result. A case therefore
// cannot tell from the result alone which stage refused the document, only from the message.
base::Result<ReleaseManifest> read(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  return read_manifest(*document);
}

struct InvalidCase {
  const char* name;
  // Read as a C string up to its first NUL, so a case cannot contain one.
  const char* json;
  // The exact message when the system prescribes it, else a part of it.
  const char* message;
  bool exact;
};

TEST(Manifest, InvalidDocumentsFailWithTheirMessage) {
  // `name` is another spelling of `version`, so giving both counts as a repeat even though the
  // keys differ. The `url` and `signature` messages have two forms: `missing field` for an entry
  // under `platforms`, and `was not set` for the top level, where the field is needed only when
  // `platforms` is absent or null. With both absent, `url` is reported first.
  const InvalidCase cases[] = {
      {"missing version", R"({"url":"https://a.test/p.tgz","signature":"s"})", "missing field `version`",
       true},
      {"version twice", R"({"version":"1.0.0","version":"1.0.1","url":"https://a.test/p","signature":"s"})",
       "duplicate field `version`", true},
      {"version and name", R"({"version":"1.0.0","name":"1.0.1","url":"https://a.test/p","signature":"s"})",
       "duplicate field `version`", true},
      {"url twice",
       R"({"version":"1.0.0","url":"https://a.test/p","url":"https://a.test/q","signature":"s"})",
       "duplicate field `url`", true},
      {"entry signature twice",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a.test/p","signature":"a","signature":"b"}}})",
       "duplicate field `signature`", true},
      {"no platforms, no url", R"({"version":"1.0.0","signature":"s"})",
       "the `url` field was not set on the updater response", true},
      {"no platforms, no url nor signature", R"({"version":"1.0.0"})",
       "the `url` field was not set on the updater response", true},
      {"no platforms, no signature", R"({"version":"1.0.0","url":"https://a.test/p"})",
       "the `signature` field was not set on the updater response", true},
      {"null platforms, null signature", R"({"version":"1.0.0","platforms":null,"url":"https://a.test/p",
       "signature":null})",
       "the `signature` field was not set on the updater response", true},
      {"entry without url", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "missing field `url`", true},
      {"entry without signature",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a.test/p"}}})",
       "missing field `signature`", true},
      {"version two parts", R"({"version":"0.2","url":"https://a.test/p","signature":"s"})", "", false},
      {"version not a string", R"({"version":102,"url":"https://a.test/p","signature":"s"})", "invalid type",
       false},
      {"version null", R"({"version":null,"url":"https://a.test/p","signature":"s"})", "invalid type", false},
      {"pub_date not RFC 3339", R"({"version":"1.0.0","pub_date":"2024-05-01","url":"https://a.test/p",
       "signature":"s"})",
       "RFC 3339", false},
      {"relative url", R"({"version":"1.0.0","url":"/p.tgz","signature":"s"})", "invalid `url`", false},
      {"notes a number", R"({"version":"1.0.0","notes":3,"url":"https://a.test/p","signature":"s"})",
       "invalid type", false},
      {"platforms an array", R"({"version":"1.0.0","platforms":[]})", "invalid type", false},
      {"entry a string", R"({"version":"1.0.0","platforms":{"linux-x86_64":"x"}})", "invalid type", false},
      {"array of five", R"(["1.0.0",null,null,null,"https://a.test/p"])",
       "invalid length 5, expected an array of 6 elements", true},
      {"array of seven", R"(["1.0.0",null,null,null,"https://a.test/p","s",null])", "invalid length 7",
       false},
      {"array without url", R"(["1.0.0",null,null,null,null,"s"])",
       "the `url` field was not set on the updater response", true},
      {"a bare string", R"("1.0.0")", "invalid type", false},
      {"not JSON", "<html>", "error decoding response body", false},
      {"not UTF-8", "{\"version\":\"1.0.0\xff\"}", "error decoding response body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = read(c.json);
    ASSERT_FALSE(manifest.has_value());
    if (c.exact) {
      EXPECT_EQ(manifest.error().message(), c.message);
    } else {
      // An empty expected part is found in any message, so the two-part version case checks only
      // that reading fails.
      EXPECT_NE(manifest.error().message().find(c.message), std::string::npos) << manifest.error().message();
    }
  }
}

// Unknown keys are ignored, both at the top and inside an entry (`size`), and so is a repeat of an
// unknown key, although a repeated known field is an error.
TEST(Manifest, ReadsEveryFieldOfAnObject) {
  auto manifest = read(R"({
    "version": "v0.2.5809", "notes": "Faster start", "pub_date": "2024-05-01T12:30:00.5+02:00",
    "platforms": {"darwin-aarch64": {"url": "https://a.test/mac.tar.gz", "signature": "c2ln", "size": 3}},
    "unknown": {"anything": true}, "unknown": 1
  })");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->version.to_string(), "0.2.5809");
  EXPECT_EQ(manifest->notes, "Faster start");
  ASSERT_TRUE(manifest->pub_date.has_value());
  EXPECT_EQ(manifest->pub_date->offset_minutes, 120);
  // The time is stored in UTC with the offset kept beside it: 12:30:00.5 at +02:00 is 10:30:00.5
  // UTC and 120 minutes.
  EXPECT_EQ(manifest->pub_date->utc, sys_days(2024y / May / 1) + 10h + 30min + 500ms);
  ASSERT_TRUE(manifest->platforms.has_value());
  EXPECT_EQ(manifest->platforms->at("darwin-aarch64"), (PlatformEntry{"https://a.test/mac.tar.gz", "c2ln"}));
  EXPECT_FALSE(manifest->url.has_value());
}

TEST(Manifest, AcceptsNameForVersionAndTheArrayForm) {
  // More than one leading `v` is dropped, while the pre-release and build parts are kept.
  auto by_name = read(R"({"name":"vv1.2.3-rc.1+b.7","url":"https://a.test/p","signature":"s"})");
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
  EXPECT_EQ(by_name->version.to_string(), "1.2.3-rc.1+b.7");

  // The array form goes by position: version, notes, pub_date, platforms, url, signature. Null
  // stands for an optional field that is not given, and the places must still be filled. The
  // second 60 in the date is accepted as a leap second.
  auto array = read(R"(["1.2.3", null, "2024-02-29T23:59:60Z", null, "https://a.test/p", "c2ln"])");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  EXPECT_EQ(array->version.to_string(), "1.2.3");
  EXPECT_FALSE(array->notes.has_value());
  EXPECT_EQ(array->url, "https://a.test/p");
  EXPECT_EQ(array->signature, "c2ln");

  // With `platforms` given, the top-level url and signature may both be null.
  auto array_platforms = read(
      R"(["1.2.3", "n", null, {"linux-x86_64": {"url": "https://a.test/l", "signature": "x"}}, null, null])");
  ASSERT_TRUE(array_platforms.has_value()) << array_platforms.error().message();
  EXPECT_EQ(array_platforms->platforms->size(), 1u);

  // The repeat sits in an entry reached through an array position instead of a key, and must still
  // be found.
  auto array_duplicate = read(
      R"(["1.2.3", "n", null, {"linux-x86_64": {"url": "https://a.test/l", "url": "https://a.test/m", "signature": "x"}},
          null, null])");
  ASSERT_FALSE(array_duplicate.has_value());
  EXPECT_EQ(array_duplicate.error().message(), "duplicate field `url`");
}

TEST(Manifest, RepeatedKeysAreNamedByTheirPointer) {
  auto document = parse_json(
      R"({"a":[{"b":1},{"c":{"d":1,"e/~":[0,{"f":1,"f":2}],"d":2}}],"g":{"a":1},"a":0,"x":{"y":1,"y":2}})");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  // Repeats are listed in the order the text reaches them, so the inner `f` comes before the
  // second `d` and the second `a` after both. In a pointer `~` is written `~0` and `/` is written
  // `~1`, which turns the key `e/~` into `e~1~0`. The `a` inside `g` belongs to another object and
  // is no repeat.
  EXPECT_EQ(document->duplicate_pointers(),
            (std::vector<std::string>{"/a/1/c/e~1~0/1/f", "/a/1/c/d", "/a", "/x/y"}));
}

// Runs `work` in a child process whose address space may grow by `headroom`
// bytes at most; the child's exit status (128 + signal when one ended it).
int run_with_memory_headroom(size_t headroom, const std::function<int()>& work) {
  // The limit also lowers the hard maximum, which an ordinary process cannot raise again, so it is
  // set only in a child that ends afterwards.
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    // The first number in statm is the process's whole virtual size in pages. It stays 0 if the
    // file cannot be read, which the check below treats as a failed set-up.
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    // RLIMIT_AS covers what is already mapped, so the headroom is added to the present size:
    // 10,000 pages of 4,096 bytes and a headroom of 1 MiB give a limit of 42,008,576 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit rl{limit, limit};
    // Status 90 tells a failed set-up from the small codes that the callers' work returns. `_exit`
    // skips exit handlers and does not flush the stdio buffers copied from the parent, so pending
    // output is not written twice.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(90);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by signal 11 gives 139, so a crash cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Manifest, RepeatedKeysCostMemoryInProportionToTheDocument) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  // Under the feed's size limit: one 500 KB key holding 90,000 repeats of one
  // key, or 25,000 keys given twice each. Naming each repeat by its whole
  // path would take gigabytes.
  const std::string long_key(500'000, 'k');
  std::string same = "{\"" + long_key + "\":{";
  // Each repeat takes five bytes, so 90,000 of them add 450,000 to the 500,000 of the long key.
  // That leaves the text below the limit of 1,048,576.
  for (int i = 0; i < 90'000; ++i) same += R"("":0,)";
  same += R"("":0}})";
  std::string pairs = "{\"" + long_key + "\":{";
  for (int i = 0; i < 25'000; ++i)
    pairs += "\"" + std::to_string(i) + "\":0,\"" + std::to_string(i) + "\":0,";
  pairs += R"("":0}})";
  for (const std::string* text : {&same, &pairs}) {
    ASSERT_LT(text->size(), kMaxFeedBodyForTest);
    const int status = run_with_memory_headroom(256u << 20, [&] {
      auto document = parse_json(*text);
      if (!document) return 1;
      // One check serves both texts. The empty key is repeated only in the first; in the second it
      // occurs once, so the lookup of `0` decides.
      if (!document->has_duplicate({long_key, ""}) && !document->has_duplicate({long_key, "0"})) return 2;
      auto manifest = read_manifest(*document);
      // Neither text has a version, so that is the error a complete reading must end with. The
      // codes 1, 2 and 3 tell apart a failed parse, an unnoticed repeat and a wrong result from
      // the manifest reader.
      return !manifest && manifest.error().message() == "missing field `version`" ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(Manifest, RunningOutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  // 3,000,000 array elements take several times the text's size as values:
  // the array's growth past 1,000,000 elements fails. (Freeing what was
  // parsed takes a little memory of its own in the JSON library, so the
  // limit leaves room for that, as a real shortage after a failed large
  // allocation does.)
  std::string text = "[0";
  // The text is built before the fork, so its 6,000,003 bytes are part of the size measured there
  // and do not use up the headroom.
  for (int i = 0; i < 3'000'000; ++i) text += ",0";
  text += "]";
  const int status = run_with_memory_headroom(40u << 20, [&] {
    auto document = parse_json(text);
    return !document && document.error().message() == "error decoding response body: out of memory" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(Manifest, DeepNestingIsRefusedBeforeParsing) {
  // Left open after the key `x`, so that each case supplies the value and the closing brace.
  const std::string version = R"({"version":"1.0.0","url":"https://a.test/p","signature":"s","x":)";
  auto nested = [&](size_t levels, std::string_view open = "[", std::string_view close = "]") {
    // The manifest object is the first level.
    std::string text = version;
    // Counting starts at 1 because the manifest object is already open: nested(3) writes two
    // brackets and gives `"x":[[]]`.
    for (size_t i = 1; i < levels; ++i) text += open;
    for (size_t i = 1; i < levels; ++i) text += close;
    return text + "}";
  };
  const std::string refused =
      "error decoding response body: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  struct Case {
    const char* name;
    std::string json;
    bool accepted;
  };
  // The innermost object in the third case has no value and the unclosed case never ends, yet both
  // must report the depth and not a syntax error, so the depth check has to come before the
  // parser. The last case has an escaped quote between its brackets and braces; a scan that took
  // it for the end of the string would count the braces after it.
  const Case cases[] = {
      {"at the limit", nested(kMaxJsonDepth), true},
      {"one deeper", nested(kMaxJsonDepth + 1), false},
      {"objects one deeper", nested(kMaxJsonDepth + 1, R"({"k":)", "}"), false},
      {"a million levels", nested(1'000'000), false},
      {"unclosed, a million levels", version + std::string(1'000'000, '['), false},
      {"brackets in strings do not count",
       version + "\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.json);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), refused);
    }
  }
}

struct ChoiceCase {
  const char* name;
  const char* json;
  PlatformWords words;
  // Without a fixed key, the keys derived from `words` are tried in turn.
  std::optional<std::string> fixed_key;
  std::optional<std::string> url;  // nullopt: fails with `message`
  const char* message;
};

TEST(Manifest, ChoosesThePackageForThisMachine) {
  // Once `platforms` is present, the top-level url is no fallback: the mac case without an entry
  // offers one and still fails. The last case fails although the plain key is there, because a
  // fixed key switches off the list of fallbacks.
  const ChoiceCase cases[] = {
      {"both keys: the bundle-type key wins",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://a.test/plain","signature":"s"},
           "darwin-aarch64-app":{"url":"https://a.test/app","signature":"s"}}})",
       kMac, std::nullopt, "https://a.test/app", ""},
      {"plain key only",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://a.test/plain","signature":"s"}}})",
       kMac, std::nullopt, "https://a.test/plain", ""},
      {"platforms win over top-level url",
       R"({"version":"1.0.0","url":"https://a.test/top","signature":"t",
           "platforms":{"linux-x86_64-bundle":{"url":"https://a.test/linux","signature":"s"}}})",
       kLinux, std::nullopt, "https://a.test/linux", ""},
      {"no platforms: top-level url", R"({"version":"1.0.0","url":"https://a.test/top","signature":"t"})",
       kMac, std::nullopt, "https://a.test/top", ""},
      {"no entry for this machine (mac)",
       R"({"version":"1.0.0","url":"https://a.test/top","signature":"t",
           "platforms":{"linux-x86_64":{"url":"https://a.test/l","signature":"s"}}})",
       kMac, std::nullopt, std::nullopt,
       "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the "
       "response "
       "`platforms` object"},
      {"no entry for this machine (linux)",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://a.test/m","signature":"s"}}})",
       kLinux, std::nullopt, std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-bundle\", \"linux-x86_64\"]` were found in the "
       "response "
       "`platforms` object"},
      {"a fixed key is tried alone",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://a.test/m","signature":"s"}}})",
       kMac, "darwin-aarch64-app", std::nullopt,
       "the platform `darwin-aarch64-app` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = read(c.json);
    // Each document here is valid in itself, so a failure further down comes from the choice and
    // not from reading.
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    auto entry = choose_package(*manifest, c.words, c.fixed_key);
    if (c.url) {
      ASSERT_TRUE(entry.has_value()) << entry.error().message();
      EXPECT_EQ(entry->url, *c.url);
    } else {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().message(), c.message);
    }
  }
}

TEST(Manifest, NewerIsStrictPrecedence) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  // Build numbers count here, unlike in plain semantic-version precedence: `1.0.0+2` is newer than
  // `1.0.0+1`. Parts are compared as numbers, so 0.10.0 is above 0.9.0, and an equal version is
  // never newer.
  const Case cases[] = {
      {"1.0.0", "1.0.0-rc.1", true},   {"1.0.0-rc.1", "1.0.0", false},  {"1.0.0+2", "1.0.0+1", true},
      {"1.0.0+1", "1.0.0+2", false},   {"1.0.0", "1.0.0", false},       {"v0.2.5809", "0.2.5808", true},
      {"0.2.5808", "0.2.5808", false}, {"0.2.5807", "0.2.5808", false}, {"0.10.0", "0.9.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " vs " + c.current);
    auto offered = parse_version(c.offered);
    auto current = parse_version(c.current);
    ASSERT_TRUE(offered.has_value() && current.has_value());
    EXPECT_EQ(is_newer(*offered, *current), c.newer);
  }
}

TEST(Rfc3339, ReadsDateTimesWithOffsets) {
  struct Case {
    const char* text;
    // Without a value, the text must be refused and the offset of the case is not looked at.
    std::optional<sys_time<nanoseconds>> utc;
    int offset;
  };
  const auto may1 = sys_days(2024y / May / 1);
  // UTC is the written time minus the offset, so 12:30 at -05:30 becomes 18:00, and 00:30 at
  // +01:00 falls on the day before. Fraction digits past the ninth are cut off, and second 60 runs
  // into the next minute, here the new year. The refused texts include a missing offset, an offset
  // without its colon, hour 24 and 29 February in a year that has none.
  const Case cases[] = {
      {"2024-05-01T12:30:00Z", may1 + 12h + 30min, 0},
      {"2024-05-01t12:30:00z", may1 + 12h + 30min, 0},
      {"2024-05-01 12:30:00-05:30", may1 + 18h, -330},
      {"2024-05-01T00:00:00.123456789123+00:00", may1 + 123456789ns, 0},
      {"2024-05-01T00:30:00+01:00", may1 - 30min, 60},
      {"2023-12-31T23:59:60Z", sys_days(2024y / January / 1), 0},
      {"2024-05-01", std::nullopt, 0},
      {"2024-05-01T12:30:00", std::nullopt, 0},
      {"2023-02-29T12:30:00Z", std::nullopt, 0},
      {"2024-05-01T24:00:00Z", std::nullopt, 0},
      {"2024-05-01T12:30:00.Z", std::nullopt, 0},
      {"2024-05-01T12:30:00+0100", std::nullopt, 0},
      {"2024-05-01T12:30:00Z ", std::nullopt, 0},
      {"24-05-01T12:30:00Z", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    // Stops on a mismatch, so each branch below reads only the value or the error that the result
    // really holds.
    ASSERT_EQ(parsed.has_value(), c.utc.has_value());
    if (c.utc) {
      EXPECT_EQ(parsed->utc, *c.utc);
      EXPECT_EQ(parsed->offset_minutes, c.offset);
    } else {
      EXPECT_NE(parsed.error().message().find("invalid RFC 3339 date-time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace update
