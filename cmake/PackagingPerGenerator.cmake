# Read by cpack once per generator: which components each package holds.
# A build with test hooks (a dev or test build) ships nothing: its packages
# would let an environment variable replace bubblewrap or the elevator.
if(CPACK_PELLIX_TEST_HOOKS)
  message(FATAL_ERROR "this build has test hooks (PELLIX_TEST_HOOKS): packages come from a build without them "
                      "(in a test build, ctest -R packages_make makes them in <build>/shipped)")
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program debian)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL program rpm)
  # CPack's RPM generator asks `${RPM_EXECUTABLE} --suggests` whether rpm takes
  # weak dependencies but never sets that variable itself, so the empty command
  # fails and the Suggests line is dropped without a word.
  find_program(RPM_EXECUTABLE rpm)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_COMPONENTS_ALL program updater bundle)
  # The archive's one top-level folder: the bundle.
  set(CPACK_PACKAGE_FILE_NAME pellix-studio)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
