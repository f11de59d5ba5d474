# What `cmake --install` lays out, in GNUInstallDirs paths, as components:
#   program  the program and what a desktop needs to know it by: its launcher
#            (.desktop), icons in the hicolor theme and AppStream metainfo,
#            all named by the identifier;
#   updater  the update helper and the polkit action that gives its password
#            prompt a readable message (only with PELLIX_UPDATER);
#   bundle   the marker that makes an installed tree a bundle an update may
#            replace. Never installed unless asked for by name, so that an
#            ordinary install into a shared prefix such as /usr never becomes
#            something to replace:
#              cmake --install <build> --prefix <bundle>
#              cmake --install <build> --prefix <bundle> --component bundle
set(PELLIX_PRODUCT_NAME "Pellix Studio")
set(packaging_sources ${CMAKE_SOURCE_DIR}/packaging/linux)
set(packaging_files ${CMAKE_BINARY_DIR}/generated/packaging)

install(TARGETS pellix-studio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# Kept executable, as shared objects are: rpmbuild looks for the libraries an
# ELF file needs only in executable files.
install(TARGETS pellix-studio-gui LIBRARY DESTINATION ${PELLIX_GUI_DIR} COMPONENT program)

# The manual page, compressed as man expects it (gzip -n: the same bytes every time).
configure_file(${packaging_sources}/pellix-studio.1 ${packaging_files}/pellix-studio.1 @ONLY)
execute_process(COMMAND gzip -n -9 -f -k ${packaging_files}/pellix-studio.1 COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${packaging_files}/pellix-studio.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

configure_file(${packaging_sources}/app.desktop.in ${packaging_files}/${PELLIX_IDENTIFIER}.desktop @ONLY)
install(FILES ${packaging_files}/${PELLIX_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT program)
configure_file(${packaging_sources}/app.metainfo.xml.in ${packaging_files}/${PELLIX_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${packaging_files}/${PELLIX_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT program)
# The system package's AppArmor profile for the program where it puts it
# (its maintainer scripts put the profile into place where AppArmor wants one).
set(PELLIX_APPARMOR_PROGRAM /usr/${CMAKE_INSTALL_BINDIR}/pellix-studio)
configure_file(${packaging_sources}/apparmor.in ${packaging_files}/apparmor/${PELLIX_IDENTIFIER} @ONLY)
install(FILES ${packaging_files}/apparmor/${PELLIX_IDENTIFIER}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pellix-studio/apparmor COMPONENT debian EXCLUDE_FROM_ALL)
# Drawn by scripts/make-icons.
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/hicolor/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${PELLIX_IDENTIFIER}.png
          COMPONENT program)
endforeach()

if(PELLIX_UPDATER)
  install(TARGETS pellix-studio-update-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pellix-studio
          COMPONENT updater)
  # pkexec takes the action whose exec.path is the helper's path: the bundle's
  # place once unpacked where the README says (PELLIX_BUNDLE_DIR). Elsewhere
  # pkexec asks with its general message.
  set(PELLIX_UPDATE_HELPER_PATH
      ${PELLIX_BUNDLE_DIR}/${CMAKE_INSTALL_LIBEXECDIR}/pellix-studio/pellix-studio-update-helper)
  configure_file(${packaging_sources}/update.policy.in ${packaging_files}/${PELLIX_IDENTIFIER}.update.policy @ONLY)
  install(FILES ${packaging_files}/${PELLIX_IDENTIFIER}.update.policy
          DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions COMPONENT updater)

  file(WRITE ${CMAKE_BINARY_DIR}/generated/bundle-marker "Pellix Studio bundle\n")
  install(FILES ${CMAKE_BINARY_DIR}/generated/bundle-marker DESTINATION ${CMAKE_INSTALL_DATADIR}/pellix-studio
          RENAME bundle COMPONENT bundle EXCLUDE_FROM_ALL)
endif()
