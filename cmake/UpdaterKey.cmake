# The updater's public key, compiled into the program. A release build
# (CMAKE_BUILD_TYPE Release, as the release preset) with the updater must be
# given the real one. Any other build without one is built without the
# updater, so that a plain configure works: such a program could verify no
# update anyway. A dev/test build without one makes its own minisign key pair
# in the build tree, so the local update feed can sign packages; the secret
# key stays there and is never committed. A build without the updater needs
# no key.
if(NOT PELLIX_UPDATER)
  set(PELLIX_UPDATER_PUBKEY "")
  return()
endif()
if(PELLIX_UPDATER_PUBKEY STREQUAL "")
  if(NOT PELLIX_DEV_CLOUD)
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
      message(FATAL_ERROR
        "PELLIX_UPDATER_PUBKEY is empty. A release build with the updater needs the updater's public key: the "
        "base64 text of its minisign public-key file, e.g. "
        "-DPELLIX_UPDATER_PUBKEY=$(base64 -w0 updater.pub); or configure with -DPELLIX_UPDATER=OFF for a build "
        "that never updates itself (a distribution's package)")
    endif()
    message(STATUS "No PELLIX_UPDATER_PUBKEY: building without the self-updater")
    set(PELLIX_UPDATER OFF)
    set(PELLIX_UPDATER_PUBKEY "")
    return()
  endif()
  find_program(PELLIX_MINISIGN minisign REQUIRED)
  set(PELLIX_UPDATER_PUBLIC_KEY_FILE ${PELLIX_DEV_DIR}/updater.pub)
  set(PELLIX_UPDATER_SECRET_KEY_FILE ${PELLIX_DEV_DIR}/updater.key)
  if(NOT EXISTS ${PELLIX_UPDATER_PUBLIC_KEY_FILE} OR NOT EXISTS ${PELLIX_UPDATER_SECRET_KEY_FILE})
    execute_process(
      COMMAND ${PELLIX_MINISIGN} -G -W -f -p ${PELLIX_UPDATER_PUBLIC_KEY_FILE} -s ${PELLIX_UPDATER_SECRET_KEY_FILE}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make the dev updater key pair with minisign")
    endif()
  endif()
  execute_process(
    COMMAND openssl base64 -A -in ${PELLIX_UPDATER_PUBLIC_KEY_FILE}
    OUTPUT_VARIABLE PELLIX_UPDATER_PUBKEY RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not encode the dev updater public key")
  endif()
endif()

if(NOT PELLIX_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "PELLIX_UPDATER_PUBKEY is not base64 text")
endif()
# The file's comment line names the key id, which minisign writes without
# leading zeros, so the file's length varies; what must hold is its second
# line: the key itself, 42 bytes in 56 base64 characters.
file(WRITE ${CMAKE_BINARY_DIR}/updater-pubkey.b64 "${PELLIX_UPDATER_PUBKEY}")
execute_process(
  COMMAND openssl base64 -d -A -in ${CMAKE_BINARY_DIR}/updater-pubkey.b64
  OUTPUT_VARIABLE key_file_text RESULT_VARIABLE rc)
string(REGEX MATCH "^[^\n]*\n[A-Za-z0-9+/]+=*\n?$" key_file_shape "${key_file_text}")
string(REGEX REPLACE "^[^\n]*\n([A-Za-z0-9+/]+=*)\n?$" "\\1" key_line "${key_file_text}")
string(LENGTH "${key_line}" key_line_length)
if(NOT rc EQUAL 0 OR key_file_shape STREQUAL "" OR NOT key_line_length EQUAL 56)
  message(FATAL_ERROR "PELLIX_UPDATER_PUBKEY is not the base64 text of a minisign public-key file "
                      "(a comment line, then the key in 56 base64 characters)")
endif()
