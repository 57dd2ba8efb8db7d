# Small helpers shared by every folder's CMakeLists.

function(keyvane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(KEYVANE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# The .cpp files of a folder, picked up as they are added.
function(keyvane_sources out dir)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# A static library from a folder's sources; headers are included as "folder/file.h".
function(keyvane_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
    if(ARG_SOURCES)
        add_library(${target} STATIC ${ARG_SOURCES})
        target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
        target_link_libraries(${target} PUBLIC ${ARG_LINK})
        keyvane_warnings(${target})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${ARG_LINK})
    endif()
endfunction()
