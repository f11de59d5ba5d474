# The bare GTK + WebKitGTK window: reference for bench/launch_bench.py and the
# program the end-to-end harness proves itself with.
if(NOT TARGET pellix-bare-window)
  add_executable(pellix-bare-window ${CMAKE_SOURCE_DIR}/bench/bare_window.c)
  target_compile_options(pellix-bare-window PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(pellix-bare-window PRIVATE PkgConfig::GTK)
endif()
