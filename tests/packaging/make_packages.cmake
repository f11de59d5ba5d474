# cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DOUT=<folder> -P make_packages.cmake
#   makes the packages afresh in OUT from the build that CONFIG belongs to.
# cmake -DCPACK=<cpack> -DOUT=<folder> -DSOURCE=<tree> -DSHIPPED=<folder> -DSETTINGS=<cache script>
#       [-DCERT=<pem>] -DGENERATOR=<name> -P make_packages.cmake
#   first brings a build of SOURCE without test hooks in SHIPPED up to date
#   (configured from the SETTINGS script, trusting the test build's local
#   certificate CERT), building only what the packages hold, then makes the
#   packages from it.
# Either way only this build's packages are left in OUT.
if(DEFINED SHIPPED)
  # The configure makes a certificate of its own only where none is.
  if(CERT)
    file(MAKE_DIRECTORY ${SHIPPED}/dev-cloud)
    file(COPY_FILE ${CERT} ${SHIPPED}/dev-cloud/cert.pem ONLY_IF_DIFFERENT)
  endif()
  # The compiler cache is keyed on paths relative to the source tree and not
  # on the build folder, so a fresh checkout (CI clones into a new folder every
  # run) finds what an earlier one compiled. That would leave another folder's
  # name in the debugging information; the packages are stripped of it.
  set(cache_env CCACHE_BASEDIR=${SOURCE} CCACHE_NOHASHDIR=1)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${cache_env}
                          ${CMAKE_COMMAND} -S ${SOURCE} -B ${SHIPPED} -G ${GENERATOR} -C ${SETTINGS}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${cache_env} ${CMAKE_COMMAND} --build ${SHIPPED} --parallel 2
                  COMMAND_ERROR_IS_FATAL ANY)
  set(CONFIG ${SHIPPED}/CPackConfig.cmake)
endif()
# cpack writes to <its build>/packages (cmake/Packaging.cmake).
cmake_path(GET CONFIG PARENT_PATH made)
set(made ${made}/packages)
file(REMOVE_RECURSE ${OUT} ${made})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${made} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${made}/_CPack_Packages)
if(NOT made STREQUAL OUT)
  file(RENAME ${made} ${OUT})
endif()
