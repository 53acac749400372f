# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS), on the packages it has
# made and not yet copied out. Mends what CMake 3.25 gets wrong for Debian:
# - Installed-Size counts each link as the size of what it leads to (the three commands in
#   /usr/bin as the programs again): counted as dpkg-gencontrol does, a file or link by its
#   own size in KiB rounded up, anything else as 1 KiB;
# - the -dbgsym package lists its files in md5sums by the staging folder's absolute paths
#   (dpkg expects them relative to the root) and keeps the .debug files executable, and its
#   documentation folder becomes a link to the program package's, as in Debian's own debug
#   packages, so that the copyright file and changelog cover it too.
# Each package is put together again with dpkg-deb, its contents otherwise unchanged.
cmake_policy(VERSION 3.25)

function(installed_size tree out)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
    set(kib 1)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^${tree}/DEBIAN(/|$)")
            continue()
        endif()
        if(IS_SYMLINK "${entry}")
            file(READ_SYMLINK "${entry}" target)
            string(LENGTH "${target}" bytes)
        elseif(IS_DIRECTORY "${entry}")
            set(bytes 1024)
        else()
            file(SIZE "${entry}" bytes)
        endif()
        math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endforeach()
    set(${out} ${kib} PARENT_SCOPE)
endfunction()

file(GLOB packages "${CPACK_TOPLEVEL_DIRECTORY}/*.deb" "${CPACK_TOPLEVEL_DIRECTORY}/*.ddeb")
foreach(package IN LISTS packages)
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/mended")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                    COMMAND_ERROR_IS_FATAL ANY)
    if(package MATCHES "-dbgsym_[^/]*\\.ddeb$")
        file(READ "${tree}/DEBIAN/md5sums" sums)
        string(REGEX REPLACE "  /[^\n]*/usr/lib/debug/" "  usr/lib/debug/" sums "${sums}")
        file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
        file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*.debug")
        file(CHMOD ${debug_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MAKE_DIRECTORY "${tree}/usr/share/doc")
        file(CREATE_LINK ${CPACK_PACKAGE_NAME} "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
             SYMBOLIC)
    endif()
    installed_size("${tree}" kib)
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
