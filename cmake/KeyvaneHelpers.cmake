# Small helpers shared by every folder's CMakeLists.

function(keyvane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # g++ 12 at -O3 warns about overlapping copies inside std::string that cannot happen (GCC bug 105329).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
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

# The environment of every test (and fuzz replay) of a sanitizer build: the suppressions for libraries outside
# ours (tests/sanitizers/*.supp, each entry says which library and why), and every report fails the test.
# Empty without KEYVANE_SANITIZE.
function(keyvane_sanitizer_env out)
    set(env "")
    if(KEYVANE_SANITIZE)
        set(supp ${CMAKE_SOURCE_DIR}/tests/sanitizers)
        list(APPEND env
            "ASAN_OPTIONS=detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
            "LSAN_OPTIONS=suppressions=${supp}/lsan.supp"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
            "TSAN_OPTIONS=suppressions=${supp}/tsan.supp:second_deadlock_stack=1")
    endif()
    set(${out} "${env}" PARENT_SCOPE)
endfunction()
