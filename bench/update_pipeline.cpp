// One run of the update pipeline alone, for bench/update_bench.py: download a
// package into a file with no name, verify its minisign signature, unpack it and swap it in
// place of a bundle. Prints the seconds of each stage as one JSON line,
// {"download": .., "verify": .., "install": .., "sync": ..} (the sync is part
// of the installation: the unpacked tree written to disk before the swap). Exit status 0 on success;
// failures on stderr.
//
// usage: pellix-update-pipeline URL SIGNATURE_FILE PUBLIC_KEY_FILE CERT_FILE BUNDLE VERSION
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "update/download.h"
#include "update/install.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64_of_file(const char* path) {
  std::string text = read_file(path);
  return base::base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr
        << "usage: pellix-update-pipeline URL SIGNATURE_FILE PUBLIC_KEY_FILE CERT_FILE BUNDLE VERSION\n";
    return 2;
  }
  update::PendingUpdate pending;
  pending.download_url = argv[1];
  pending.signature = base64_of_file(argv[2]);
  pending.version = argv[6];
  pending.settings.public_key = base64_of_file(argv[3]);
  pending.settings.pinned_cert_pem = read_file(argv[4]);
  pending.settings.current_version = base::Semver{0, 0, 1, {}, {}};
  pending.settings.extract_path = update::ExtractPath{argv[5], true};

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto downloaded = start;
  // The end of the body; verification follows inside download().
  update::DownloadHooks hooks{nullptr, [&] { downloaded = Clock::now(); }};
  auto package = update::download(pending, update::package_folder(pending.settings.extract_path), hooks);
  if (!package) {
    std::cerr << "download: " << package.error().message() << "\n";
    return 1;
  }
  const auto verified = Clock::now();
  // The sync's share of the installation: from the checked tree to the tree on disk.
  auto checked = verified;
  auto synced = verified;
  update::InstallHooks install_hooks;
  install_hooks.between_steps = [&](std::string_view step) {
    if (step == "checked") checked = Clock::now();
    if (step == "synced") synced = Clock::now();
  };
  auto installed =
      update::install(pending.settings.extract_path,
                      update::NewVersion{*package, pending.version, pending.signature}, {}, install_hooks);
  if (!installed) {
    std::cerr << "install: " << installed.error().message() << "\n";
    return 1;
  }
  const auto done = Clock::now();
  auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  std::cout << "{\"download\": " << seconds(start, downloaded)
            << ", \"verify\": " << seconds(downloaded, verified)
            << ", \"install\": " << seconds(verified, done) << ", \"sync\": " << seconds(checked, synced)
            << "}\n";
  return 0;
}
