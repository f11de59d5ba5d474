// The updater's macOS decisions, checked here although the Linux program
// never calls them: platform words, the bundle rule and its Info.plist, and
// the administrator prompt's script.
#include "update/macos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "update/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace update::macos;
using update::testing::read_text;
using update::testing::TempDir;
using update::testing::write_text;

// PELLIX_TESTDATA has to be a macro for a string literal, because the compiler joins it to the
// literal beside it. File names are appended directly, so the closing slash has to stay.
const std::string kData = PELLIX_TESTDATA "/plist/";

// The body goes into the dict as it is, without escaping, so callers write the markup themselves.
// That lets a case pass a character reference or an element of the wrong type; an empty body gives
// a well-formed plist with an empty dict.
std::string info_plist(const std::string& dict_body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dict_body + "</dict>\n</plist>\n";
}

// An application bundle at `app` whose Info.plist names `name` and whose
// executable is a file with `mode`.
void make_bundle(const fs::path& app, const std::string& name, fs::perms mode = fs::perms(0755)) {
  // The name is not escaped for XML, so it must not hold `&` or `<`. A second call with another
  // name rewrites the plist but leaves the first executable in place.
  write_text(app / "Contents/Info.plist",
             info_plist("<key>CFBundleExecutable</key><string>" + name + "</string>\n"));
  write_text(app / "Contents/MacOS" / name, "#!/bin/sh\n");
  // Setting the mode after the file exists gives exactly these bits, whatever umask the test runs
  // under.
  fs::permissions(app / "Contents/MacOS" / name, mode);
}

TEST(MacPlatform, WordsAndKeysOfAnArmBuild) {
  const auto words = platform_words();
  EXPECT_EQ(words, (update::PlatformWords{"darwin", "aarch64", "app"}));
  // The order is part of the contract: the key with the bundle type comes before the plain one, so
  // a package made for that type is preferred.
  EXPECT_EQ(update::fallback_platform_keys(words),
            (std::vector<std::string>{"darwin-aarch64-app", "darwin-aarch64"}));
}

TEST(MacInfoPlist, TheExecutableNameIsAPlainFileName) {
  EXPECT_EQ(bundle_executable_name(read_text(kData + "xcode.plist")).value(), "Pellix Studio");
  // The expected name holds characters that XML reserves and UTF-8 sequences of two and four
  // bytes, so the reader has to return decoded text, not the markup.
  EXPECT_EQ(bundle_executable_name(read_text(kData + "entities.plist")).value(),
            "P\xC3\xA9llix <Studio> \"'\xF0\x9F\x98\x80");

  struct Case {
    std::string document;
    std::string error;
  };
  // A key that is absent or not a string counts as missing, while an empty string is present and
  // therefore invalid. `a&#x2F;b` becomes `a/b` once decoded, so the check for slashes has to look
  // at the decoded name.
  const Case cases[] = {
      {info_plist("<key>CFBundleName</key><string>Pellix</string>"), "info_plist_executable_missing"},
      {info_plist("<key>CFBundleExecutable</key><array/>"), "info_plist_executable_missing"},
      {info_plist("<key>CFBundleExecutable</key><string></string>"), "info_plist_executable_invalid"},
      {info_plist("<key>CFBundleExecutable</key><string>.</string>"), "info_plist_executable_invalid"},
      {info_plist("<key>CFBundleExecutable</key><string>..</string>"), "info_plist_executable_invalid"},
      {info_plist("<key>CFBundleExecutable</key><string>../../bin/sh</string>"),
       "info_plist_executable_invalid"},
      {info_plist("<key>CFBundleExecutable</key><string>/bin/sh</string>"), "info_plist_executable_invalid"},
      {info_plist("<key>CFBundleExecutable</key><string>a&#x2F;b</string>"), "info_plist_executable_invalid"},
      {"<plist><array><string>Pellix</string></array></plist>", "plist_invalid: the top level is not a dict"},
      {read_text(kData + "binary.plist"), "plist_binary_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto name = bundle_executable_name(c.document);
    // Ends the test at a document that is wrongly accepted, since the next line reads an error
    // that a successful result does not hold.
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message(), c.error);
  }
}

TEST(MacBundle, TheRestartFollowsTheBundlesOwnInfoPlist) {
  TempDir dir;
  const fs::path app = dir / "Pellix Studio.app";
  const fs::path running = app / "Contents/MacOS/Pellix Studio";
  make_bundle(app, "Pellix Studio");
  EXPECT_EQ(bundle_executable(app).value(), running);
  EXPECT_EQ(restart_executable(app, running), running);

  // An update whose bundle names another executable: the restart starts that one.
  make_bundle(app, "Pellix Studio 2");
  // Both executables exist at this point, so only the name in Info.plist can decide between them.
  EXPECT_EQ(restart_executable(app, running), app / "Contents/MacOS/Pellix Studio 2");

  // Unreadable, unnamed or oversized: the running executable's path.
  write_text(app / "Contents/Info.plist", info_plist(""));
  EXPECT_EQ(restart_executable(app, running), running);
  // The padding alone is kMaxInfoPlistSize characters, so the markup around it takes the file over
  // the limit. The name comes first and is valid, which leaves the size as the only ground for
  // refusal.
  write_text(app / "Contents/Info.plist",
             info_plist("<key>CFBundleExecutable</key><string>Pellix Studio</string><key>Pad</key><string>" +
                        std::string(kMaxInfoPlistSize, 'x') + "</string>"));
  EXPECT_EQ(bundle_executable(app).error().message(), "info_plist_too_large");
  EXPECT_EQ(restart_executable(app, running), running);
  fs::remove(app / "Contents/Info.plist");
  EXPECT_FALSE(bundle_executable(app).has_value());
  // The running path need not lie inside the bundle asked about; it comes back unchanged when that
  // bundle cannot be read.
  EXPECT_EQ(restart_executable(dir / "Missing.app", running), running);
}

TEST(MacBundle, OnlyAFolderWithItsNamedExecutableIsABundle) {
  TempDir dir;
  make_bundle(dir / "Good.app", "Pellix Studio");
  EXPECT_TRUE(is_bundle(dir / "Good.app"));
  // The rule is the bundle's contents, not its name.
  make_bundle(dir / "no-suffix", "run", fs::perms(0700));
  EXPECT_TRUE(is_bundle(dir / "no-suffix"));

  // Name and file agree here, so the missing execute bits alone make the difference.
  make_bundle(dir / "NotExecutable.app", "Pellix Studio", fs::perms(0644));
  EXPECT_FALSE(is_bundle(dir / "NotExecutable.app"));

  make_bundle(dir / "Unnamed.app", "Pellix Studio");
  write_text(dir / "Unnamed.app/Contents/Info.plist", info_plist(""));
  EXPECT_FALSE(is_bundle(dir / "Unnamed.app"));

  make_bundle(dir / "Missing.app", "Pellix Studio");
  fs::remove(dir / "Missing.app/Contents/MacOS/Pellix Studio");
  EXPECT_FALSE(is_bundle(dir / "Missing.app"));

  // A link to the executable could point anywhere; a link to the bundle too.
  make_bundle(dir / "Linked.app", "Pellix Studio");
  // The old file has to go first, because a symlink cannot be created over an existing name.
  // /bin/sh is itself executable, so a check that followed the link would accept this bundle.
  fs::remove(dir / "Linked.app/Contents/MacOS/Pellix Studio");
  fs::create_symlink("/bin/sh", dir / "Linked.app/Contents/MacOS/Pellix Studio");
  EXPECT_FALSE(is_bundle(dir / "Linked.app"));
  // Good.app was accepted above, so the link is the only thing that can cause the refusal.
  fs::create_directory_symlink(dir / "Good.app", dir / "Alias.app");
  EXPECT_FALSE(is_bundle(dir / "Alias.app"));

  // Creates a directory where the executable should be. Directories normally carry execute bits,
  // so looking at permissions alone would not be enough. The plist is written by hand because
  // make_bundle would put a regular file at that path.
  fs::create_directories(dir / "Folder.app/Contents/MacOS/Pellix Studio");
  write_text(dir / "Folder.app/Contents/Info.plist",
             info_plist("<key>CFBundleExecutable</key><string>Pellix Studio</string>"));
  EXPECT_FALSE(is_bundle(dir / "Folder.app"));

  EXPECT_FALSE(is_bundle(dir / "Nothing.app"));
}

// Reads the AppleScript back as AppleScript would: the one string literal
// between `do shell script ` and ` with administrator privileges`, with its
// escapes. Fails the test on anything AppleScript would read differently.
std::string shell_command_of(const std::string& script) {
  const std::string head = "do shell script \"";
  const std::string tail = "\" with administrator privileges";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(tail)) << script;
  // EXPECT lets the function go on, and ASSERT cannot be used in a function that returns a value,
  // so this return keeps the substr below from cutting a script of another shape.
  if (!script.starts_with(head) || !script.ends_with(tail)) return {};
  const std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string out;
  for (size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    // An escaped quote is consumed together with its backslash further down, so a quote seen here
    // is a bare one.
    EXPECT_NE(c, '"') << "an unescaped quote ends the literal early: " << script;
    EXPECT_NE(c, '\n') << "a raw line break in the literal: " << script;
    if (c != '\\') {
      out += c;
      continue;
    }
    EXPECT_LT(i + 1, literal.size()) << script;
    if (i + 1 >= literal.size()) return {};
    // Moving past the escaped character keeps it from being read twice: two backslashes followed
    // by `n` give one backslash and the letter n, not a line break.
    switch (literal[++i]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        ADD_FAILURE() << "an escape AppleScript does not know: " << script;
    }
  }
  return out;
}

TEST(MacAdministratorPrompt, TheScriptIsTheHelperOnBothPaths) {
  // The bundle's own helper, beside its program in Contents/MacOS.
  const fs::path app = "/Applications/Pellix Studio.app";
  EXPECT_EQ(replace_script(update_helper(app), "/private/tmp/pellix-update-1/new", app).value(),
            "do shell script \"'/Applications/Pellix Studio.app/Contents/MacOS/pellix-studio-update-helper' "
            "'/private/tmp/pellix-update-1/new' '/Applications/Pellix Studio.app'\" with administrator "
            "privileges");
  // Each row has exactly one path that is not absolute, in the helper's, the source's and the
  // bundle's place in turn; the last row shows that an empty path is refused the same way.
  for (const auto& [helper, source, bundle] : std::vector<std::tuple<fs::path, fs::path, fs::path>>{
           {"helper", "/s", "/b"}, {"/h", "-rf", "/b"}, {"/h", "/s", "b.app"}, {"/h", "/s", ""}}) {
    EXPECT_EQ(replace_script(helper, source, bundle).error().message(), "update_path_not_absolute");
  }
}

TEST(MacAdministratorPrompt, EveryCharacterOfEveryPathReachesTheHelperLiterally) {
  TempDir dir;
  const fs::path marker = dir / "pwned";
  // The helper's own path is as awkward as the others; it writes each of its
  // arguments followed by a NUL byte.
  const fs::path helper = dir / "it's a \"helper\" $(touch pwned) \\ \xC3\xBC" / "print-args";
  // An argument can hold a line break but never a NUL, so the NUL marks where each one ends
  // without doubt.
  write_text(helper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
  fs::permissions(helper, fs::perms(0755));

  const std::string inject = "$(touch " + marker.string() + ")";
  const std::vector<std::string> paths = {
      "/Applications/Pellix Studio.app",
      "/Users/o'brien/Apps/It's \"quoted\".app",
      "/tmp/back\\slash\\\\/end\\",
      "/tmp/" + inject + "/`touch " + marker.string() + "`/${HOME}/$HOME;rm -rf ~ &&|<>*?[a]",
      "/Users/zo\xC3\xAB/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xF0\x9F\x98\x80 ok.app",
      "/tmp/line\nbreak\rreturn\ttab",
      "/tmp/'",
      "/tmp/''\\''\"\\\"",
      "/tmp/ leading and trailing blanks ",
      "/tmp/-n -e",
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& source = paths[i];
    // Pairs each path with the next, the last of the ten with the first, so each one is tried in
    // both positions and swapped arguments would show.
    const std::string& bundle = paths[(i + 1) % paths.size()];
    SCOPED_TRACE(source);
    auto script = replace_script(helper, source, bundle);
    ASSERT_TRUE(script.has_value());
    const std::string command = shell_command_of(*script);
    const fs::path command_file = dir / "command.sh";
    const fs::path out = dir / "out";
    // Running the command from a file keeps its text out of the string given to std::system, which
    // would otherwise need another layer of quoting.
    write_text(command_file, command);
    const std::string run =
        "/bin/sh " + shell_quote(command_file.string()) + " > " + shell_quote(out.string());
    ASSERT_EQ(std::system(run.c_str()), 0) << command;
    // The NULs are added as characters; as the string literal "\0" they would add nothing.
    EXPECT_EQ(read_text(out), source + '\0' + bundle + '\0');
    EXPECT_FALSE(fs::exists(marker)) << "the shell ran text from a path";
  }
}

TEST(MacAdministratorPrompt, QuotingOfEachKind) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an escaped
  // quote and opens again: `it's` becomes `'it'\''s'`.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(x) \"y\" \\z"), "'$(x) \"y\" \\z'");
  EXPECT_EQ(applescript_string("a \"b\" \\c\n\r\t\xC3\xA9"), "\"a \\\"b\\\" \\\\c\\n\\r\\t\xC3\xA9\"");
  // Shell quoting comes first and AppleScript escaping second, so the single backslash in
  // `'it'\''s'` is doubled in the script.
  EXPECT_EQ(administrator_script({"/bin/echo", "it's"}),
            "do shell script \"'/bin/echo' 'it'\\\\''s'\" with administrator privileges");
}

}  // namespace
