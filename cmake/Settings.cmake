# Build-time settings compiled into the program. The program reads no file or
# environment variable of its own: everything it is configured with is here.
option(PELLIX_DEV_CLOUD "Point the build at the local cloud service in tools/ (dev and test builds)" OFF)
# Each source tree gets its own port (the foreign origin of the tests takes
# the next one), so builds in several checkouts can run their tests at once.
string(MD5 tree_hash "${CMAKE_SOURCE_DIR}")
string(SUBSTRING "${tree_hash}" 0 4 tree_hash)
math(EXPR tree_port "0x${tree_hash} % 4000 * 2 + 41000")
set(PELLIX_DEV_CLOUD_PORT ${tree_port} CACHE STRING "Port of the local cloud service on 127.0.0.1")

if(PELLIX_DEV_CLOUD)
  set(default_origin "https://127.0.0.1:${PELLIX_DEV_CLOUD_PORT}")
  set(default_feed "https://127.0.0.1:${PELLIX_DEV_CLOUD_PORT}/download/latest.json")
else()
  set(default_origin "https://studio.pellix.app")
  set(default_feed "https://pellix.app/download/latest.json")
endif()

set(PELLIX_CLOUD_ORIGIN "${default_origin}" CACHE STRING "The cloud origin (https, scheme and host only)")
set(PELLIX_UPDATE_FEED "${default_feed}" CACHE STRING "The update feed URL (https)")
set(PELLIX_SUPPORT_MAIL "support@pellix.app" CACHE STRING "The support mail address")
set(PELLIX_IDENTIFIER "com.pellixstudio.desktop.app" CACHE STRING
    "Reverse-DNS identifier of the program: its name on the desktop, bus and in its installed files")
set(PELLIX_BUNDLE_DIR "/opt/pellix-studio" CACHE PATH
    "Where the bundle is meant to be unpacked: the update helper's polkit action names the helper there")
option(PELLIX_UPDATER "Build the self-updater: a program run from a bundle replaces it with signed releases" ON)
set(PELLIX_UPDATER_PUBKEY "" CACHE STRING
    "Base64 text of the updater's minisign public-key file; dev builds make a test key pair when empty")

# Dev/test builds trust exactly one certificate for the local cloud host; it is
# made here, in the build tree, so nothing secret is ever committed. A release
# build pins nothing.
set(PELLIX_PINNED_CERT_PEM "")
if(PELLIX_DEV_CLOUD)
  set(PELLIX_DEV_DIR ${CMAKE_BINARY_DIR}/dev-cloud)
  file(MAKE_DIRECTORY ${PELLIX_DEV_DIR})
  if(NOT EXISTS ${PELLIX_DEV_DIR}/cert.pem)
    execute_process(
      COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
              -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
              -keyout ${PELLIX_DEV_DIR}/key.pem -out ${PELLIX_DEV_DIR}/cert.pem
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make the local cloud certificate with openssl")
    endif()
  endif()
  file(READ ${PELLIX_DEV_DIR}/cert.pem PELLIX_PINNED_CERT_PEM)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/UpdaterKey.cmake)
# After the key: a build without one may have left the updater out.
if(PELLIX_UPDATER)
  set(PELLIX_UPDATER_VALUE true)
else()
  set(PELLIX_UPDATER_VALUE false)
endif()
