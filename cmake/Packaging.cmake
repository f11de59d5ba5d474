# Two ways to ship, both made by one `cpack` run from the same build:
#   a .deb for a system install under /usr, owned by the package manager (the
#     program, its desktop files and the Debian documents; no updater, no
#     bundle marker: such a program never updates itself), and
#   a .tar.gz bundle, one folder named pellix-studio for /opt or the home
#     folder: the program, the updater and the bundle marker. It is also the
#     package an update installs.
# With PELLIX_UPDATER=OFF only the .deb is made.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(debian_files ${CMAKE_BINARY_DIR}/generated/debian)
set(PELLIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/pellix-studio)
# The Debian changelog (of a native package: changelog.gz): one entry, the
# release, dated the release date.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c
          "import datetime, email.utils, sys; d = datetime.datetime.strptime(sys.argv[1], '%Y-%m-%d'); print(email.utils.format_datetime(d.replace(tzinfo=datetime.timezone.utc)))"
          ${PELLIX_RELEASE_DATE}
  OUTPUT_VARIABLE release_date_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${debian_files}/changelog
     "pellix-studio (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- Pellix <${PELLIX_SUPPORT_MAIL}>  ${release_date_rfc2822}\n")
# gzip -n: no name or time stamp inside, so the same text gives the same bytes.
execute_process(COMMAND gzip -n -9 -f -k ${debian_files}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/copyright ${debian_files}/changelog.gz
        DESTINATION ${PELLIX_DOC_DIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME pellix-studio)
set(CPACK_PACKAGE_VENDOR Pellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pellix <${PELLIX_SUPPORT_MAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pellix cloud studio in a window of its own")
set(CPACK_PACKAGE_DESCRIPTION
    "Pellix Studio Desktop opens the Pellix cloud studio in a window of its own\n"
    "and adds what a browser tab cannot: a window that stays at hand in the tray,\n"
    "sign-in through the system browser, the studio's notifications on the\n"
    "desktop and downloads straight into the Downloads folder.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pellix.app/")
set(CPACK_STRIP_FILES ON)
# Wherever cpack runs, the packages go to <build>/packages.
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
if(PELLIX_UPDATER)
  set(CPACK_GENERATOR DEB TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
# Components, put together per generator (see PackagingPerGenerator.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME pellix-studio)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies: the libraries the program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_ARCHIVE_FILE_NAME pellix-studio-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
