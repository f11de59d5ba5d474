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
        "base64 text (152 characters) of its minisign public-key file, e.g. "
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
string(LENGTH "${PELLIX_UPDATER_PUBKEY}" key_length)
if(NOT key_length EQUAL 152)
  message(FATAL_ERROR "PELLIX_UPDATER_PUBKEY has ${key_length} characters; a minisign public-key file in base64 has 152")
endif()
