# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS), on the -dbgsym package
# it has made and not yet copied out. Mends it to what Debian's own debug packages are: CMake
# 3.25 lists its files in md5sums by the staging folder's absolute paths (dpkg expects them
# relative to the root) and keeps the .debug files executable; and its documentation folder is
# a link to the program package's, so that the copyright file and changelog cover it too. Put
# together again with dpkg-deb, the contents otherwise unchanged.
cmake_policy(VERSION 3.25)
file(GLOB_RECURSE packages "${CPACK_TOPLEVEL_DIRECTORY}/*-dbgsym_*.ddeb")
foreach(package IN LISTS packages)
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-mended")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${tree}/DEBIAN/md5sums" sums)
    string(REGEX REPLACE "  /[^\n]*/usr/lib/debug/" "  usr/lib/debug/" sums "${sums}")
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*.debug")
    file(CHMOD ${debug_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK ${CPACK_PACKAGE_NAME} "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
         SYMBOLIC)
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
