// How web views draw on this machine, decided once when the program starts.
// Any thread.
#pragma once

#include <filesystem>

namespace shell::gtk {

// True when a GPU renders for this process: a DRM render node under `dri`
// that it may open. The engine's compositing renders through such a node;
// without one it falls back to software GL (llvmpipe, as in virtual machines,
// remote desktops and Xvfb).
bool gpu_renders(const std::filesystem::path& dri = "/dev/dri");

// Whether web views should use the engine's compositing: only where a GPU
// renders. With software GL it costs ~75 MiB and a slower first paint, and
// animation frames and smooth scrolling fall to a few per second, while
// drawing without it keeps WebGL, video and smooth scrolling working. On a
// heavy editor page under real input, compositing through software GL drew a
// quarter to a sixth of the frames, and with the engine's CPU painting
// threads and damage tracking at most 60 %, using up to 250 MiB more
// (docs/performance.md).
// Asked once per process; the answer never changes while it runs.
bool use_compositing();

// Where views draw without compositing, tells the engine so for the whole
// process and the engine's processes it starts, before it starts: the
// engine then skips setting up GL for compositing at all (tens of
// milliseconds with software GL, before its network process could start).
// A value the user has set is kept. Call before any thread reads the
// environment, ahead of the toolkit.
void choose_rendering();

}  // namespace shell::gtk
