# cmake -DFROM=<folder> -DTO=<folder> [-DEXCLUDE=a,b] -P CopyTree.cmake
# Copies the files of FROM that are newer into TO, leaving out the top-level entries named
# in EXCLUDE. A missing FROM leaves TO missing too, as a bundle without that resource.
cmake_policy(VERSION 3.25)
if(NOT IS_DIRECTORY "${FROM}")
    return()
endif()
file(MAKE_DIRECTORY "${TO}")
string(REPLACE "," ";" EXCLUDE "${EXCLUDE}")
file(GLOB entries RELATIVE "${FROM}" "${FROM}/*")
foreach(entry IN LISTS entries)
    if(NOT entry IN_LIST EXCLUDE)
        file(COPY "${FROM}/${entry}" DESTINATION "${TO}")
    endif()
endforeach()
