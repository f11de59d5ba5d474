# Three ways to ship, all made by one `cpack` run from the same build:
#   a .deb and an .rpm for a system install under /usr, owned by the package
#     manager (the program, its desktop files and the distribution's documents;
#     no updater, no bundle marker: such a program never updates itself), and
#   a .tar.gz bundle, one folder named pellix-studio for /opt or the home
#     folder: the program, the updater and the bundle marker. It is also the
#     package an update installs.
# With PELLIX_UPDATER=OFF only the .deb and the .rpm are made.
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
# The .rpm keeps its changelog in the package header, and the licence where
# rpm-based systems look for it (marked %license below).
set(PELLIX_LICENSE_DIR ${CMAKE_INSTALL_DATADIR}/licenses/pellix-studio)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/copyright DESTINATION ${PELLIX_LICENSE_DIR} COMPONENT rpm
        EXCLUDE_FROM_ALL)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c
          "import datetime, sys; print(datetime.datetime.strptime(sys.argv[1], '%Y-%m-%d').strftime('%a %b %d %Y'))"
          ${PELLIX_RELEASE_DATE}
  OUTPUT_VARIABLE release_date_rpm OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(rpm_files ${CMAKE_BINARY_DIR}/generated/rpm)
file(WRITE ${rpm_files}/changelog
     "* ${release_date_rpm} Pellix <${PELLIX_SUPPORT_MAIL}> - ${PROJECT_VERSION}-1\n"
     "- Release ${PROJECT_VERSION}.\n")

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
  set(CPACK_GENERATOR DEB RPM TGZ)
else()
  set(CPACK_GENERATOR DEB RPM)
endif()
# Components, put together per generator (see PackagingPerGenerator.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake)
# Read there: cpack makes no package of a build with test hooks.
set(CPACK_PELLIX_TEST_HOOKS ${PELLIX_TEST_HOOKS})

set(CPACK_DEBIAN_PACKAGE_NAME pellix-studio)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies: the libraries the program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# What the program needs at run time that no library it links pulls in:
#   xdg-utils (Depends): xdg-open hands the support mail link to the user's
#     mail client. (Web addresses and the sign-in go to the browser through
#     GIO, which needs nothing more.)
# The engine's own helpers (bubblewrap, xdg-dbus-proxy), GIO's TLS backend and
# a session bus (one instance, notifications and the tray meet on it) come
# with the libraries that use them. The clean-root install test proves the
# list complete.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# Spell checking needs a dictionary of the user's language; the program runs
# without one (no underlines), so it is a weak dependency: apt brings the
# American English one by default, any other hunspell dictionary will do.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hunspell-en-us | hunspell-dictionary")

set(CPACK_RPM_PACKAGE_NAME pellix-studio)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL ${CPACK_PACKAGE_HOMEPAGE_URL})
# Dependencies: the libraries the program links, found by rpmbuild itself,
# and xdg-open, as for the .deb (the same name on rpm-based distributions;
# a session bus is part of every desktop there).
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "xdg-utils")
# The spelling dictionary, as for the .deb: weak (this CPack writes Suggests).
set(CPACK_RPM_PACKAGE_SUGGESTS "hunspell-en-US")
set(CPACK_RPM_CHANGELOG_FILE ${rpm_files}/changelog)
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# No /usr/lib/.build-id links: debugging symbols are not shipped, and those
# links would clash with another package of the same build id.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\n%define packager ${CPACK_PACKAGE_CONTACT}")
set(CPACK_RPM_USER_FILELIST "%license /usr/${PELLIX_LICENSE_DIR}/copyright")
# The package owns its own files and folders, not the system's shared ones.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1 /usr/share/licenses
    /usr/share/icons /usr/share/icons/hicolor)
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor/${size}x${size}
       /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

# Maintainer scripts: the AppArmor profile goes into place where AppArmor wants it.
foreach(script IN ITEMS postinst postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/${script}.in ${debian_files}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_files}/postinst ${debian_files}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The .rpm carries the same AppArmor profile, and its own scriptlets put it
# into place where AppArmor wants one (rpm passes counts, not dpkg's actions).
install(FILES ${CMAKE_BINARY_DIR}/generated/packaging/apparmor/${PELLIX_IDENTIFIER}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pellix-studio/apparmor COMPONENT rpm EXCLUDE_FROM_ALL)
foreach(script IN ITEMS post postun)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/rpm-${script}.in ${rpm_files}/${script} @ONLY)
endforeach()
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${rpm_files}/post)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${rpm_files}/postun)

set(CPACK_ARCHIVE_FILE_NAME pellix-studio-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
