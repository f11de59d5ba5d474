# cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DOUT=<folder> -P make_packages.cmake
# Makes the packages afresh in OUT, so that only this build's packages are there.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${OUT} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${OUT}/_CPack_Packages)
