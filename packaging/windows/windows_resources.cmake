# The Windows executable's resources: the application icon (app_icon.ico, drawn at build time by tools/make_icons,
# the same drawing as the Linux PNG sizes) and the version information that Explorer shows. keyvane.exe is a
# program of the Windows subsystem: no console window opens when it starts.

# make_icons is a program of the build machine: it is built with the host's compiler and Qt in a tree of its own
# (the cross toolchain is not handed to it), then run to draw the icons into the build tree.
set(KEYVANE_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(KEYVANE_ICON ${KEYVANE_ICON_DIR}/windows/app_icon.ico)
file(GLOB KEYVANE_MAKE_ICONS_SOURCES ${CMAKE_SOURCE_DIR}/tools/make_icons/*)
add_custom_command(
    OUTPUT ${KEYVANE_ICON}
    COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH
            ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}/tools/make_icons -B ${CMAKE_BINARY_DIR}/host-make-icons -G Ninja
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ > ${CMAKE_BINARY_DIR}/host-make-icons.log
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/host-make-icons >> ${CMAKE_BINARY_DIR}/host-make-icons.log
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KEYVANE_ICON_DIR}/linux ${KEYVANE_ICON_DIR}/windows
            ${KEYVANE_ICON_DIR}/macos
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${CMAKE_BINARY_DIR}/host-make-icons/make_icons
            ${KEYVANE_ICON_DIR}
    DEPENDS ${KEYVANE_MAKE_ICONS_SOURCES}
    COMMENT "Drawing the application icon"
    VERBATIM)
add_custom_target(keyvane_windows_icon DEPENDS ${KEYVANE_ICON})

function(keyvane_windows_resources target)
    string(REPLACE "." "," KEYVANE_VERSION_COMMAS "${PROJECT_VERSION}.0")
    set(KEYVANE_ICON_FILE ${KEYVANE_ICON})
    set(KEYVANE_EXE_NAME ${target})
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/keyvane.rc.in ${CMAKE_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.rc)
    set_source_files_properties(${CMAKE_BINARY_DIR}/${target}.rc PROPERTIES OBJECT_DEPENDS ${KEYVANE_ICON})
    add_dependencies(${target} keyvane_windows_icon)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
endfunction()
