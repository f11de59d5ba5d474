// Downloads started by a window's web view: the window's download handler
// picks the destination and hears when the download ends. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/types.h"

namespace shell::gtk {

// Follows `download` until it ends. The destination proposed to `handler` is
// `folder` joined with the name the server or the URL suggests.
void track_download(WebKitDownload* download, std::function<bool(DownloadEvent&)> handler,
                    std::filesystem::path folder);

// Ends a download the engine can no longer finish (its network process is
// gone) as failed for `why`: the handler hears so, and nothing more.
void abandon_download(WebKitDownload* download, const std::string& why);

}  // namespace shell::gtk
