/*
 * Finds the executable that an application folder's Info.plist names, decides from it whether the
 * folder counts as a bundle, and builds the script text for a replacement run as administrator.
 * bundle_executable reads the file and hands its text to bundle_executable_name; is_bundle and
 * restart_executable build on that result, one turning a failure into false, the other into a
 * fallback path. For the script, each word is quoted for the shell first, and the joined line is
 * then quoted for AppleScript. Nothing is kept between calls.
 */
#include "update/macos.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "update/plist.h"

namespace update::macos {

namespace fs = std::filesystem;

PlatformWords platform_words() {
  return {"darwin", "aarch64", "app"};
}

base::Result<std::string> bundle_executable_name(std::string_view info_plist) {
  auto document = plist::parse(info_plist);
  if (!document) return std::unexpected(document.error());
  if (document->kind != plist::Value::Kind::dict)
    return base::fail("plist_invalid: the top level is not a dict");
  const plist::Value* name = document->find("CFBundleExecutable");
  if (name == nullptr || name->kind != plist::Value::Kind::string) {
    return base::fail("info_plist_executable_missing");
  }
  const std::string& text = name->text;
  // The name is appended to the executables folder, so a slash or ".." could lead out of it, and
  // "." would name the folder itself.
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
      text.find('\0') != std::string::npos) {
    return base::fail("info_plist_executable_invalid");
  }
  return text;
}

base::Result<fs::path> bundle_executable(const fs::path& app) {
  const fs::path info = app / kInfoPlist;
  std::error_code ec;
  const auto size = fs::file_size(info, ec);
  if (ec) return base::fail(ec.message() + ": " + info.string());
  if (size > kMaxInfoPlistSize) return base::fail("info_plist_too_large");
  std::ifstream in(info, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return base::fail("could not read " + info.string());
  // file_size was asked before the read, so the limit is applied again to the bytes that arrived.
  if (text.size() > kMaxInfoPlistSize) return base::fail("info_plist_too_large");
  auto name = bundle_executable_name(text);
  if (!name) return std::unexpected(name.error());
  return app / kExecutableFolder / *name;
}

fs::path update_helper(const fs::path& app) {
  return app / kExecutableFolder / kUpdateHelperName;
}

fs::path restart_executable(const fs::path& app, const fs::path& running) {
  auto executable = bundle_executable(app);
  return executable ? *executable : running;
}

bool is_bundle(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is refused; on an error it yields
  // a type that is not a directory.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  auto executable = bundle_executable(folder);
  if (!executable) return false;
  const auto status = fs::symlink_status(*executable, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & exec_bits) != fs::perms::none;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string administrator_script(const std::vector<std::string>& command) {
  std::string shell;
  for (const auto& word : command) {
    if (!shell.empty()) shell += ' ';
    shell += shell_quote(word);
  }
  // The nesting order matters: AppleScript undoes its own escapes before the shell sees the line.
  // The word it's is 'it'\''s' for the shell and "'it'\\''s'" in the script.
  return "do shell script " + applescript_string(shell) + " with administrator privileges";
}

base::Result<std::string> replace_script(const fs::path& helper, const fs::path& source,
                                         const fs::path& bundle) {
  if (!helper.is_absolute() || !source.is_absolute() || !bundle.is_absolute()) {
    return base::fail("update_path_not_absolute");
  }
  return administrator_script({helper.string(), source.string(), bundle.string()});
}

}  // namespace update::macos
